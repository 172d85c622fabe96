import { describe, expect, it } from 'vitest';
import { clampPan, clampZoom, fitZoom, MAX_ZOOM, minZoom, wheelFactor, wheelPixels, zoomAbout, zoomPercent } from './zoom';

const view = { width: 800, height: 600 };

describe('image zoom', () => {
  it.each([
    [{ width: 1600, height: 600 }, 0.5],
    [{ width: 400, height: 300 }, 1],
    [{ width: 800, height: 2400 }, 0.25],
    [{ width: 0, height: 300 }, 1],
  ])('fits %o at %d', (image, zoom) => {
    expect(fitZoom(view, image)).toBe(zoom);
  });

  it('lets a tiny image shrink to a quarter of its fit or 1 %, whichever is smaller, and caps at 800 %', () => {
    expect(minZoom(1)).toBe(0.01);
    expect(minZoom(0.02)).toBe(0.005);
    expect(clampZoom(0.0001, 0.02)).toBe(0.005);
    expect(clampZoom(20, 1)).toBe(MAX_ZOOM);
  });

  it('keeps the point under the pointer fixed', () => {
    const offset = zoomAbout({ x: 100, y: -50 }, { x: 20, y: 10 }, 1, 2);
    expect(offset).toEqual({ x: -60, y: 70 });
    // The image point below the pointer before and after: (point - offset) / zoom.
    expect((100 - 20) / 1).toBe((100 - offset.x) / 2);
  });

  it('pans at most half the overflow, and not at all when the image fits', () => {
    expect(clampPan({ x: 1000, y: -1000 }, view, { width: 1000, height: 700 }, 1)).toEqual({ x: 100, y: -50 });
    expect(clampPan({ x: 30, y: 30 }, view, { width: 100, height: 100 }, 1)).toEqual({ x: 0, y: 0 });
  });

  it.each([
    [3, 0, 3],
    [3, 1, 48],
    [1, 2, 600],
  ])('a wheel delta %d in mode %d is %d pixels', (delta, mode, pixels) => {
    expect(wheelPixels(delta, mode, 600)).toBe(pixels);
  });

  it('zooms in on a wheel turned away and formats the level', () => {
    expect(wheelFactor(-100)).toBeCloseTo(Math.exp(0.18));
    expect(wheelFactor(100)).toBeLessThan(1);
    expect(zoomPercent(0.005)).toBe('0.5%');
    expect(zoomPercent(1.004)).toBe('100%');
  });
});
