import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { browserStorage } from '../lib/storage';

export interface ClipboardItem {
  profileId: string;
  bucket: string;
  region: string;
  key: string;
  isFolder: boolean;
}

interface ClipboardState {
  items: ClipboardItem[];
  mode: 'copy' | 'move';
  copy(items: ClipboardItem[]): void;
  cut(items: ClipboardItem[]): void;
  clear(): void;
}

export const useClipboardStore = create<ClipboardState>()(
  persist(
    (set) => ({
      items: [],
      mode: 'copy',
      copy: (items) => set({ items, mode: 'copy' }),
      cut: (items) => set({ items, mode: 'move' }),
      clear: () => set({ items: [], mode: 'copy' }),
    }),
    {
      name: 'kel-data-clipboard',
      storage: createJSONStorage(() => browserStorage),
      version: 1,
      // Records of another version may name items in an older form: start empty.
      migrate: () => ({ items: [], mode: 'copy' }) as Partial<ClipboardState> as ClipboardState,
      partialize: (s) => ({ items: s.items, mode: s.mode }),
    },
  ),
);
