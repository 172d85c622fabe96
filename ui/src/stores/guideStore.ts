import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { browserStorage } from '../lib/storage';

interface GuideState {
  section: string | null;
  setSection(section: string | null): void;
}

export const useGuideStore = create<GuideState>()(
  persist((set) => ({ section: null, setSection: (section) => set({ section }) }), {
    name: 'kel-data-guide',
    storage: createJSONStorage(() => browserStorage),
    partialize: (s) => ({ section: s.section }),
  }),
);
