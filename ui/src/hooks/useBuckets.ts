import { useCallback, useEffect } from 'react';
import { create } from 'zustand';
import { bucketApi } from '../lib/api';
import { subscribeCacheInvalidation } from '../lib/cacheBus';
import { msg, t } from '../i18n';
import { errorMessage } from '../lib/shell';
import type { BucketInfo } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { useSettingsStore } from '../stores/settingsStore';

export const BUCKET_CACHE_TTL_MS = 1_800_000;
const FOCUS_REFRESH_AGE_MS = 60_000;

/** The bucket list of the active profile, one for the whole page: the sidebar, the status bar and the pages show the same. */
interface BucketListState {
  profileId: string | null;
  buckets: BucketInfo[];
  isLoading: boolean;
  error: string | null;
  listTime: number | null;
}

const useBucketList = create<BucketListState>(() => ({
  profileId: null,
  buckets: [],
  isLoading: false,
  error: null,
  listTime: null,
}));

let requestNumber = 0;
let inFlight: { profileId: string; call: Promise<void> } | null = null;
// How many mounted users want the list loaded; with none, invalidations only mark it stale.
let users = 0;

function bucketError(error: unknown): string {
  return errorMessage(error, t(msg('Failed to load buckets')));
}

/** Starts over for another profile: nothing of the old one's list is shown. */
function followProfile(profileId: string | null) {
  if (useBucketList.getState().profileId === profileId) return;
  requestNumber++;
  inFlight = null;
  useBucketList.setState({ profileId, buckets: [], isLoading: false, error: null, listTime: null });
}

function fetchBuckets(profileId: string, force: boolean): Promise<void> {
  followProfile(profileId);
  const state = useBucketList.getState();
  if (!force && state.listTime !== null && Date.now() - state.listTime < BUCKET_CACHE_TTL_MS) return Promise.resolve();
  if (!force && inFlight?.profileId === profileId) return inFlight.call;
  const number = ++requestNumber;
  useBucketList.setState({ isLoading: true });
  const call = bucketApi
    .listBucketsWithRegions()
    .then(
      (buckets) => {
        if (number !== requestNumber || useProfileStore.getState().activeProfileId !== profileId) return;
        useBucketList.setState({ buckets, listTime: Date.now(), error: null, isLoading: false });
      },
      (failure) => {
        if (number !== requestNumber) return;
        useBucketList.setState({ buckets: [], listTime: null, error: bucketError(failure), isLoading: false });
      },
    )
    .finally(() => {
      if (inFlight?.call === call) inFlight = null;
    });
  inFlight = { profileId, call };
  return call;
}

subscribeCacheInvalidation((scope) => {
  useBucketList.setState({ listTime: null });
  if (scope !== 'buckets') return;
  const profileId = useProfileStore.getState().activeProfileId;
  if (profileId && users > 0) void fetchBuckets(profileId, true);
});

export function invalidateBucketCache(profileId?: string): void {
  if (!profileId || useBucketList.getState().profileId === profileId) useBucketList.setState({ listTime: null });
}

export function useBuckets({ enabled = true }: { enabled?: boolean } = {}) {
  const profileId = useProfileStore((s) => s.activeProfileId);
  const autoRefreshOnFocus = useSettingsStore((s) => s.autoRefreshOnFocus);
  const state = useBucketList();

  useEffect(() => {
    if (!enabled) return undefined;
    users++;
    return () => {
      users--;
    };
  }, [enabled]);

  useEffect(() => {
    if (profileId && enabled) void fetchBuckets(profileId, false);
    else followProfile(profileId);
  }, [profileId, enabled]);

  useEffect(() => {
    if (!autoRefreshOnFocus || !enabled) return undefined;
    const onVisible = () => {
      if (document.visibilityState !== 'visible' || !profileId) return;
      const { listTime } = useBucketList.getState();
      if (listTime === null || Date.now() - listTime > FOCUS_REFRESH_AGE_MS) void fetchBuckets(profileId, true);
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [autoRefreshOnFocus, enabled, profileId]);

  const refresh = useCallback(async () => {
    if (!profileId) return;
    try {
      await bucketApi.refreshS3Client();
    } catch (failure) {
      console.error('Could not refresh the storage clients:', failure);
    }
    await fetchBuckets(profileId, true);
  }, [profileId]);

  const load = useCallback(async (force: boolean) => {
    if (profileId) await fetchBuckets(profileId, force);
  }, [profileId]);

  const current = profileId !== null && state.profileId === profileId;
  return {
    buckets: current ? state.buckets : [],
    isLoading: current ? state.isLoading : false,
    error: current ? state.error : null,
    refresh,
    fetchBuckets: load,
    isCached: current && state.listTime !== null && !state.isLoading,
    cacheAge: current && state.listTime !== null ? Date.now() - state.listTime : null,
  };
}
