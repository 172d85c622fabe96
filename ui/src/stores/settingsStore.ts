import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { browserStorage } from '../lib/storage';

export const MIN_TEXT_PREVIEW_SIZE_MB = 1;
export const MAX_TEXT_PREVIEW_SIZE_MB = 100;

interface SettingsState {
  defaultRegion: string;
  maxConcurrentTransfers: number;
  transferBandwidthKiB: number;
  partsPerUpload: number;
  maxTextPreviewSizeMb: number;
  autoRefreshOnFocus: boolean;
  setDefaultRegion(region: string): void;
  setMaxConcurrentTransfers(value: number): void;
  setTransferBandwidthKiB(value: number): void;
  setPartsPerUpload(value: number): void;
  setMaxTextPreviewSizeMb(value: number): void;
  setAutoRefreshOnFocus(value: boolean): void;
}

export const useSettingsStore = create<SettingsState>()(
  persist(
    (set) => ({
      defaultRegion: 'us-east-1',
      maxConcurrentTransfers: 5,
      transferBandwidthKiB: 0,
      partsPerUpload: 4,
      maxTextPreviewSizeMb: 2,
      autoRefreshOnFocus: false,
      setDefaultRegion: (defaultRegion) => set({ defaultRegion }),
      setMaxConcurrentTransfers: (maxConcurrentTransfers) => set({ maxConcurrentTransfers }),
      setTransferBandwidthKiB: (value) => {
        // 0 is unlimited; below 64 KiB/s a limit would stall transfers.
        if (Number.isInteger(value) && (value === 0 || (value >= 64 && value <= 1_048_576))) {
          set({ transferBandwidthKiB: value });
        }
      },
      setPartsPerUpload: (value) => {
        if (Number.isInteger(value) && value >= 1 && value <= 16) set({ partsPerUpload: value });
      },
      setMaxTextPreviewSizeMb: (value) =>
        set({
          maxTextPreviewSizeMb: Math.min(
            MAX_TEXT_PREVIEW_SIZE_MB,
            Math.max(MIN_TEXT_PREVIEW_SIZE_MB, Math.round(value)),
          ),
        }),
      setAutoRefreshOnFocus: (autoRefreshOnFocus) => set({ autoRefreshOnFocus }),
    }),
    {
      name: 'kel-data-settings',
      storage: createJSONStorage(() => browserStorage),
      partialize: (s) => ({
        defaultRegion: s.defaultRegion,
        maxConcurrentTransfers: s.maxConcurrentTransfers,
        transferBandwidthKiB: s.transferBandwidthKiB,
        partsPerUpload: s.partsPerUpload,
        maxTextPreviewSizeMb: s.maxTextPreviewSizeMb,
        autoRefreshOnFocus: s.autoRefreshOnFocus,
      }),
    },
  ),
);
