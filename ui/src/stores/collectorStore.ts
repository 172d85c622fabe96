import { create } from 'zustand';
import type { CollectorView } from '../backups/types';
import { collectorApi } from '../lib/api';

interface CollectorState {
  collectors: CollectorView[];
  load(): Promise<CollectorView[]>;
}

export const useCollectorStore = create<CollectorState>((set) => ({
  collectors: [],
  load: async () => {
    try {
      const collectors = await collectorApi.list();
      set({ collectors });
      return collectors;
    } catch {
      return [];
    }
  },
}));
