import { create } from 'zustand';

export interface RevealTarget {
  profileId: string;
  bucket: string;
  key: string;
  expiresAt: number;
}

interface RevealState {
  target: RevealTarget | null;
  reveal(target: Omit<RevealTarget, 'expiresAt'>): void;
  clear(): void;
}

/** A key another page wants selected once its folder is open; it is dropped after 30 seconds. */
export const useRevealStore = create<RevealState>((set) => ({
  target: null,
  reveal: (target) => set({ target: { ...target, expiresAt: Date.now() + 30_000 } }),
  clear: () => set({ target: null }),
}));
