import { create } from 'zustand';

export type UpdateState = 'idle' | 'checking' | 'up_to_date' | 'downloading' | 'ready' | 'installing' | 'failed';

export interface UpdatePhase {
  state: UpdateState;
  version?: string | null;
  notes?: string | null;
  downloaded?: number | null;
  total?: number | null;
  message?: string | null;
}

export interface UpdateSettings {
  automatic: boolean;
  install_in_background: boolean;
}

export interface UpdateView {
  current_version: string;
  last_checked: number | null;
  install_when_idle: boolean;
  manual: string | null;
  settings: UpdateSettings;
  phase: UpdatePhase;
  installed: { version: string; notes?: string | null } | null;
}

export interface BusyCounts {
  backups: number;
  transfers: number;
}

interface UpdateStoreState {
  view: UpdateView | null;
  laterFor: string | null;
  confirm: BusyCounts | null;
  setView(view: UpdateView | null): void;
  later(version: string | null): void;
  setConfirm(confirm: BusyCounts | null): void;
}

export const useUpdateStore = create<UpdateStoreState>((set) => ({
  view: null,
  laterFor: null,
  confirm: null,
  setView: (view) => set({ view }),
  later: (laterFor) => set({ laterFor }),
  setConfirm: (confirm) => set({ confirm }),
}));
