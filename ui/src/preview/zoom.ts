// The image viewer's zoom and pan arithmetic, in viewport pixels about the viewport centre.

export const MAX_ZOOM = 8;
export const ZOOM_STEP = 1.4;

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export function fitZoom(viewport: Size, image: Size): number {
  if (viewport.width <= 0 || viewport.height <= 0 || image.width <= 0 || image.height <= 0) return 1;
  return Math.min(1, viewport.width / image.width, viewport.height / image.height);
}

export function minZoom(fit: number): number {
  return Math.min(0.01, fit / 4);
}

export function clampZoom(zoom: number, fit: number): number {
  return Math.min(MAX_ZOOM, Math.max(minZoom(fit), zoom));
}

/** The offset that keeps `point` where it is when the zoom changes from `from` to `to`. */
export function zoomAbout(point: Point, offset: Point, from: number, to: number): Point {
  const ratio = to / from;
  return { x: point.x - ratio * (point.x - offset.x), y: point.y - ratio * (point.y - offset.y) };
}

/** The image moves at most half of its overflow each way; one that fits stays centred. */
export function clampPan(offset: Point, viewport: Size, image: Size, zoom: number): Point {
  const limit = (view: number, length: number) => Math.max(0, (length * zoom - view) / 2);
  const x = limit(viewport.width, image.width);
  const y = limit(viewport.height, image.height);
  return { x: Math.min(x, Math.max(-x, offset.x)) + 0, y: Math.min(y, Math.max(-y, offset.y)) + 0 };
}

/** Wheel movement in pixels: lines count 16, pages one viewport height. */
export function wheelPixels(deltaY: number, deltaMode: number, viewportHeight: number): number {
  if (deltaMode === 1) return deltaY * 16;
  if (deltaMode === 2) return deltaY * viewportHeight;
  return deltaY;
}

export function wheelFactor(pixels: number): number {
  return Math.exp(-0.0018 * pixels);
}

/** The zoom as a percentage: one decimal below 1 %, whole otherwise. */
export function zoomPercent(zoom: number): string {
  const percent = zoom * 100;
  return percent < 1 ? `${percent.toFixed(1)}%` : `${Math.round(percent)}%`;
}
