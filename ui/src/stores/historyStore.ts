import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { browserStorage } from '../lib/storage';

export interface RecentPathEntry {
  path: string;
  profileId?: string | null;
}

export interface HistoryItem {
  key: string;
  name: string;
  bucket: string;
  region: string;
  profileId: string;
  isFolder: boolean;
}

export interface RecentItem extends HistoryItem {
  timestamp: number;
}

const MAX_PATHS = 20;
const MAX_RECENT = 50;

interface HistoryState {
  recentPaths: string[];
  recentPathEntries: RecentPathEntry[];
  recentItems: RecentItem[];
  favorites: HistoryItem[];
  addPath(path: string, profileId: string | null): void;
  addRecent(item: HistoryItem): void;
  addFavorite(item: HistoryItem): void;
  removeFavorite(key: string, bucket?: string, profileId?: string): void;
  isFavorite(key: string, bucket?: string, profileId?: string): boolean;
  clearFavorites(profileId?: string): void;
  clearRecent(profileId?: string): void;
  clearHistory(profileId?: string): void;
}

const sameItem = (a: HistoryItem, b: HistoryItem) =>
  a.key === b.key && a.bucket === b.bucket && a.region === b.region && a.profileId === b.profileId;

const matches = (item: HistoryItem, key: string, bucket?: string, profileId?: string) =>
  item.key === key &&
  (bucket === undefined || item.bucket === bucket) &&
  (profileId === undefined || item.profileId === profileId);

type Persisted = Pick<HistoryState, 'recentPaths' | 'recentPathEntries' | 'recentItems' | 'favorites'>;

/** Older records kept only recentPaths; rebuild the entries from it. */
export function mergeHistory(stored: unknown, current: HistoryState): HistoryState {
  const record = (stored && typeof stored === 'object' ? stored : {}) as Partial<Record<keyof Persisted, unknown>>;
  const recentPaths = Array.isArray(record.recentPaths) ? (record.recentPaths as string[]) : [];
  const recentPathEntries = Array.isArray(record.recentPathEntries)
    ? (record.recentPathEntries as RecentPathEntry[])
    : recentPaths.map((path) => ({ path }));
  return {
    ...current,
    ...(record as Partial<Persisted>),
    recentPaths,
    recentPathEntries,
    recentItems: Array.isArray(record.recentItems) ? (record.recentItems as RecentItem[]) : current.recentItems,
    favorites: Array.isArray(record.favorites) ? (record.favorites as HistoryItem[]) : current.favorites,
  };
}

export const useHistoryStore = create<HistoryState>()(
  persist(
    (set, get) => ({
      recentPaths: [],
      recentPathEntries: [],
      recentItems: [],
      favorites: [],
      addPath: (path, profileId) =>
        set((s) => ({
          recentPaths: [path, ...s.recentPaths.filter((p) => p !== path)].slice(0, MAX_PATHS),
          recentPathEntries: [
            { path, profileId },
            ...s.recentPathEntries.filter((e) => !(e.path === path && (e.profileId ?? null) === profileId)),
          ].slice(0, MAX_PATHS),
        })),
      addRecent: (item) =>
        set((s) => ({
          recentItems: [{ ...item, timestamp: Date.now() }, ...s.recentItems.filter((r) => !sameItem(r, item))].slice(
            0,
            MAX_RECENT,
          ),
        })),
      addFavorite: (item) =>
        set((s) => (s.favorites.some((f) => sameItem(f, item)) ? s : { favorites: [...s.favorites, item] })),
      removeFavorite: (key, bucket, profileId) =>
        set((s) => ({ favorites: s.favorites.filter((f) => !matches(f, key, bucket, profileId)) })),
      isFavorite: (key, bucket, profileId) => get().favorites.some((f) => matches(f, key, bucket, profileId)),
      clearFavorites: (profileId) =>
        set((s) => ({ favorites: profileId ? s.favorites.filter((f) => f.profileId !== profileId) : [] })),
      clearRecent: (profileId) =>
        set((s) => ({ recentItems: profileId ? s.recentItems.filter((r) => r.profileId !== profileId) : [] })),
      clearHistory: (profileId) =>
        set((s) =>
          profileId
            ? {
                recentPathEntries: s.recentPathEntries.filter((e) => e.profileId !== profileId),
                recentItems: s.recentItems.filter((r) => r.profileId !== profileId),
              }
            : { recentPaths: [], recentPathEntries: [], recentItems: [] },
        ),
    }),
    {
      name: 'kel-data-history',
      storage: createJSONStorage(() => browserStorage),
      partialize: (s) => ({
        recentPaths: s.recentPaths,
        recentPathEntries: s.recentPathEntries,
        recentItems: s.recentItems,
        favorites: s.favorites,
      }),
      merge: (stored, current) => mergeHistory(stored, current),
    },
  ),
);
