import { create } from 'zustand';
import type { Profile } from '../lib/types';
import { useClipboardStore } from './clipboardStore';

interface ProfileState {
  profiles: Profile[];
  lockedProfileIds: string[];
  activeProfileId: string | null;
  isLoading: boolean;
  error: string | null;
  setProfiles(profiles: Profile[]): void;
  setLockedProfileIds(ids: string[]): void;
  setActiveProfileId(id: string | null): void;
  addProfile(profile: Profile): void;
  updateProfile(id: string, profile: Profile): void;
  removeProfile(id: string): void;
  setLoading(loading: boolean): void;
  setError(error: string | null): void;
}

export const useProfileStore = create<ProfileState>((set, get) => ({
  profiles: [],
  lockedProfileIds: [],
  activeProfileId: null,
  isLoading: false,
  error: null,
  setProfiles: (profiles) => set({ profiles }),
  setLockedProfileIds: (lockedProfileIds) => set({ lockedProfileIds }),
  setActiveProfileId: (id) => {
    const clipboard = useClipboardStore.getState();
    // A pending move must not land in another profile's bucket.
    const foreignMove = clipboard.mode === 'move' && clipboard.items.some((item) => item.profileId !== id);
    if (!id || foreignMove) clipboard.clear();
    set({ activeProfileId: id || null });
  },
  addProfile: (profile) => set({ profiles: [...get().profiles, profile] }),
  updateProfile: (id, profile) => set({ profiles: get().profiles.map((p) => (p.id === id ? profile : p)) }),
  removeProfile: (id) => {
    const clipboard = useClipboardStore.getState();
    if (clipboard.items.some((item) => item.profileId === id)) clipboard.clear();
    set((s) => ({
      profiles: s.profiles.filter((p) => p.id !== id),
      activeProfileId: s.activeProfileId === id ? null : s.activeProfileId,
    }));
  },
  setLoading: (isLoading) => set({ isLoading }),
  setError: (error) => set({ error }),
}));

export function activeProfile(): Profile | null {
  const { profiles, activeProfileId } = useProfileStore.getState();
  return profiles.find((p) => p.id === activeProfileId) ?? null;
}

export function useActiveProfile(): Profile | null {
  return useProfileStore((s) => s.profiles.find((p) => p.id === s.activeProfileId) ?? null);
}
