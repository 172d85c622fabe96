import { describe, expect, it } from 'vitest';
import { formatSize, formatTransferSpeed } from './format';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1, '1.0 B'],
    [1023, '1023.0 B'],
    [1536, '1.5 KB'],
    [1_048_576, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [2 ** 60, '1048576.0 TB'],
  ])('%d bytes is %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('formatTransferSpeed', () => {
  it.each([
    [0, '0 B/s'],
    [-5, '0 B/s'],
    [Number.NaN, '0 B/s'],
    [Number.POSITIVE_INFINITY, '0 B/s'],
    [0.5, '1 B/s'],
    [512, '512 B/s'],
    [1536, '1.5 KB/s'],
    [3 * 1024 ** 2, '3.0 MB/s'],
    [2 ** 60, '1048576.0 TB/s'],
  ])('%d bytes per second is %s', (value, text) => {
    expect(formatTransferSpeed(value)).toBe(text);
  });
});
