import { create } from 'zustand';
import { collectorApi } from '../lib/api';

interface CollectorState {
  collectors: unknown[];
  load(): Promise<unknown[]>;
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
