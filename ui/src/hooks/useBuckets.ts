import { useCallback, useEffect, useRef, useState } from 'react';
import { bucketApi } from '../lib/api';
import { subscribeCacheInvalidation } from '../lib/cacheBus';
import { msg, t } from '../i18n';
import { errorMessage } from '../lib/shell';
import type { BucketInfo } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { useSettingsStore } from '../stores/settingsStore';

export const BUCKET_CACHE_TTL_MS = 1_800_000;
const FOCUS_REFRESH_AGE_MS = 60_000;

interface CacheEntry {
  buckets: BucketInfo[];
  time: number;
}

// Shared by every user of the hook in this page.
const cache = new Map<string, CacheEntry>();
const inFlight = new Map<string, Promise<BucketInfo[]>>();

subscribeCacheInvalidation((scope) => {
  cache.clear();
  if (scope === 'buckets') inFlight.clear();
});

export function invalidateBucketCache(profileId?: string): void {
  if (profileId) cache.delete(profileId);
  else cache.clear();
}

function loadBuckets(profileId: string): Promise<BucketInfo[]> {
  const running = inFlight.get(profileId);
  if (running) return running;
  const call = bucketApi.listBucketsWithRegions().finally(() => {
    if (inFlight.get(profileId) === call) inFlight.delete(profileId);
  });
  inFlight.set(profileId, call);
  return call;
}

function bucketError(error: unknown): string {
  return errorMessage(error, t(msg('Failed to load buckets')));
}

export function useBuckets({ enabled = true }: { enabled?: boolean } = {}) {
  const profileId = useProfileStore((s) => s.activeProfileId);
  const autoRefreshOnFocus = useSettingsStore((s) => s.autoRefreshOnFocus);
  const [buckets, setBuckets] = useState<BucketInfo[]>([]);
  const [isLoading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [listTime, setListTime] = useState<number | null>(null);
  const counter = useRef(0);
  const mounted = useRef(true);

  const fetchBuckets = useCallback(
    async (force: boolean) => {
      if (!profileId) return;
      const cached = cache.get(profileId);
      if (!force && cached && Date.now() - cached.time < BUCKET_CACHE_TTL_MS) {
        setBuckets(cached.buckets);
        setListTime(cached.time);
        setError(null);
        return;
      }
      const number = ++counter.current;
      setLoading(true);
      try {
        const list = await loadBuckets(profileId);
        if (!mounted.current || number !== counter.current) return;
        if (useProfileStore.getState().activeProfileId !== profileId) return;
        const time = Date.now();
        cache.set(profileId, { buckets: list, time });
        setBuckets(list);
        setListTime(time);
        setError(null);
      } catch (failure) {
        if (!mounted.current || number !== counter.current) return;
        setBuckets([]);
        setListTime(null);
        setError(bucketError(failure));
      } finally {
        if (mounted.current && number === counter.current) setLoading(false);
      }
    },
    [profileId],
  );

  // A new profile starts from nothing; answers for the old one are dropped.
  useEffect(() => {
    counter.current++;
    setBuckets([]);
    setListTime(null);
    setError(null);
    setLoading(false);
    if (profileId && enabled) void fetchBuckets(false);
  }, [profileId, enabled, fetchBuckets]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(
    () =>
      subscribeCacheInvalidation((scope) => {
        setListTime(null);
        if (scope === 'buckets') {
          counter.current++;
          if (enabled) void fetchBuckets(true);
        }
      }),
    [enabled, fetchBuckets],
  );

  useEffect(() => {
    if (!autoRefreshOnFocus || !enabled) return undefined;
    const onVisible = () => {
      if (document.visibilityState !== 'visible' || !profileId) return;
      const cached = cache.get(profileId);
      if (!cached || Date.now() - cached.time > FOCUS_REFRESH_AGE_MS) void fetchBuckets(true);
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [autoRefreshOnFocus, enabled, profileId, fetchBuckets]);

  const refresh = useCallback(async () => {
    if (!profileId) return;
    cache.delete(profileId);
    try {
      await bucketApi.refreshS3Client();
    } catch (failure) {
      console.error('Could not refresh the storage clients:', failure);
    }
    await fetchBuckets(true);
  }, [profileId, fetchBuckets]);

  const visible = profileId ? buckets : [];
  return {
    buckets: visible,
    isLoading: profileId ? isLoading : false,
    error: profileId ? error : null,
    refresh,
    fetchBuckets,
    isCached: listTime !== null && !isLoading,
    cacheAge: listTime !== null ? Date.now() - listTime : null,
  };
}
