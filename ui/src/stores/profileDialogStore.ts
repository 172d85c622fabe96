import { create } from 'zustand';

interface ProfileDialogState {
  open: boolean;
  show(): void;
  hide(): void;
}

/** Lets the frame open the profile manager ("Connect Account"). */
export const useProfileDialogStore = create<ProfileDialogState>((set) => ({
  open: false,
  show: () => set({ open: true }),
  hide: () => set({ open: false }),
}));
