import { create } from 'zustand';
import type { MachineReport } from './rules';

/** The overview last read and the folder it was read from: it is still there when the user comes back to the tab. */
export interface KeptOverview {
  folder: string | null;
  machines: MachineReport[] | null;
  unread: string[];
  cut: boolean;
}

export const useKeptOverview = create<KeptOverview>(() => ({ folder: null, machines: null, unread: [], cut: false }));
