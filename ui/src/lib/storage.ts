import type { StateStorage } from 'zustand/middleware';

const PREFIX = 'kel-data-';
const LEGACY_PREFIX = 'kel-s3-client-';

/** Earlier versions kept the same records under "kel-s3-client-*". */
export function legacyKey(key: string): string | null {
  return key.startsWith(PREFIX) ? LEGACY_PREFIX + key.slice(PREFIX.length) : null;
}

function local(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

/** The only storage the persisted stores use: reads fall back to the legacy key, writes retire it. */
export const browserStorage: StateStorage = {
  getItem(key) {
    const storage = local();
    if (!storage) return null;
    const value = storage.getItem(key);
    if (value !== null) return value;
    const legacy = legacyKey(key);
    return legacy ? storage.getItem(legacy) : null;
  },
  setItem(key, value) {
    const storage = local();
    if (!storage) return;
    storage.setItem(key, value);
    const legacy = legacyKey(key);
    if (legacy) storage.removeItem(legacy);
  },
  removeItem(key) {
    const storage = local();
    if (!storage) return;
    storage.removeItem(key);
    const legacy = legacyKey(key);
    if (legacy) storage.removeItem(legacy);
  },
};
