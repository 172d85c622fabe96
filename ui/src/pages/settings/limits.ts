export const MIN_BANDWIDTH_KIB = 64;
export const MAX_BANDWIDTH_KIB = 1_048_576;

/** The bandwidth a typed text stands for: digits only, 0 (unlimited) or 64 … 1,048,576 KiB/s; else null. */
export function parseBandwidthKiB(text: string): number | null {
  if (!/^\d+$/.test(text)) return null;
  const value = Number(text);
  if (!Number.isSafeInteger(value)) return null;
  return value === 0 || (value >= MIN_BANDWIDTH_KIB && value <= MAX_BANDWIDTH_KIB) ? value : null;
}
