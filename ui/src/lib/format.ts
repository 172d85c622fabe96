const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const SPEED_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s', 'TB/s'];

export function formatSize(bytes: number): string {
  if (bytes === 0) return '0 B';
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), SIZE_UNITS.length - 1);
  return `${(bytes / 1024 ** index).toFixed(1)} ${SIZE_UNITS[index]}`;
}

export function formatTransferSpeed(value: number): string {
  if (!Number.isFinite(value) || value <= 0) return '0 B/s';
  const index = Math.max(0, Math.min(Math.floor(Math.log(value) / Math.log(1024)), SPEED_UNITS.length - 1));
  const scaled = value / 1024 ** index;
  return `${index === 0 ? scaled.toFixed(0) : scaled.toFixed(1)} ${SPEED_UNITS[index]}`;
}

/** A random base-36 identifier for log entries and toasts. */
export function randomId(): string {
  return Math.random().toString(36).slice(2, 12);
}
