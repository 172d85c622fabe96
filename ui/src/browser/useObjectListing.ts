import { useCallback, useEffect, useRef, useState } from 'react';
import { msg, t } from '../i18n';
import { objectApi } from '../lib/api';
import { subscribeCacheInvalidation } from '../lib/cacheBus';
import { errorMessage } from '../lib/shell';
import { useAppStore } from '../stores/appStore';
import { useProfileStore } from '../stores/profileStore';
import { type ListingResult, mergePages, type SortDirection, type SortField } from './listing';

export const REPEATED_CURSOR = msg('Listing repeated its cursor. Refresh the folder before continuing.');

export interface MoreResult {
  ok: boolean;
  repeated?: boolean;
  /** The merged listing after the page, when one came. */
  data?: ListingResult;
  hasMore?: boolean;
}

export interface ObjectListing {
  data: ListingResult | null;
  isLoading: boolean;
  error: string | null;
  hasMore: boolean;
  isLoadingMore: boolean;
  /** Loads the next page; answers whether it gave a page with the token it held. */
  loadMore(): Promise<MoreResult>;
  refresh(): void;
}

/** One folder level, loaded page by page; answers for an older key or request are dropped. */
export function useObjectListing(
  bucket: string,
  region: string,
  prefix: string,
  sortField: SortField,
  sortDirection: SortDirection,
): ObjectListing {
  const profileId = useProfileStore((s) => s.activeProfileId);
  const listingKey = JSON.stringify([profileId, bucket, region, prefix, sortField, sortDirection]);
  const [data, setData] = useState<ListingResult | null>(null);
  const [isLoading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [isLoadingMore, setLoadingMore] = useState(false);
  const [token, setToken] = useState<string | null>(null);
  const request = useRef(0);
  const current = useRef(listingKey);
  const busy = useRef({ load: false, more: false });
  const tokenRef = useRef<string | null>(null);
  const dataRef = useRef<ListingResult | null>(null);
  current.current = listingKey;

  const keep = (next: ListingResult | null) => {
    dataRef.current = next;
    setData(next);
  };
  const keepToken = (next: string | null) => {
    tokenRef.current = next;
    setToken(next);
  };

  const load = useCallback(
    async (bypassCache: boolean) => {
      if (!bucket || !profileId) return;
      const number = ++request.current;
      const key = listingKey;
      busy.current = { load: true, more: false };
      setLoadingMore(false);
      keep(null);
      if (bypassCache) keepToken(null);
      setLoading(true);
      const sentRegion = useAppStore.getState().discoveredRegions[bucket] || region;
      try {
        const answer = (await objectApi.listObjects(
          bucket,
          sentRegion,
          prefix,
          '/',
          null,
          bypassCache,
          sortField,
          sortDirection,
        )) as ListingResult;
        if (number !== request.current || key !== current.current) return;
        keep(answer);
        keepToken(answer.next_continuation_token || null);
        setError(null);
        if (answer.bucket_region) useAppStore.getState().setDiscoveredRegion(bucket, answer.bucket_region);
      } catch (failure) {
        if (number !== request.current || key !== current.current) return;
        setError(errorMessage(failure));
      } finally {
        if (number === request.current) {
          busy.current.load = false;
          setLoading(false);
        }
      }
    },
    [bucket, region, prefix, sortField, sortDirection, profileId, listingKey],
  );

  useEffect(() => {
    keepToken(null);
    setError(null);
    void load(false);
    return subscribeCacheInvalidation(() => void load(false));
  }, [load]);

  const loadMore = useCallback(async (): Promise<MoreResult> => {
    const sent = tokenRef.current;
    if (!sent || busy.current.load || busy.current.more || !dataRef.current) return { ok: false };
    const number = request.current;
    const key = listingKey;
    busy.current.more = true;
    setLoadingMore(true);
    try {
      const sentRegion = useAppStore.getState().discoveredRegions[bucket] || region;
      const answer = (await objectApi.listObjects(
        bucket,
        sentRegion,
        prefix,
        '/',
        sent,
        false,
        sortField,
        sortDirection,
      )) as ListingResult;
      if (number !== request.current || key !== current.current || !dataRef.current) return { ok: false };
      const merged = mergePages(dataRef.current, answer);
      keep(merged);
      const next = answer.next_continuation_token || null;
      if (next && next === sent) {
        keepToken(null);
        setError(t(REPEATED_CURSOR));
        return { ok: false, repeated: true, data: merged, hasMore: false };
      }
      keepToken(next);
      return { ok: true, data: merged, hasMore: next != null };
    } catch (failure) {
      if (number === request.current && key === current.current) setError(errorMessage(failure));
      return { ok: false };
    } finally {
      if (number === request.current) {
        busy.current.more = false;
        setLoadingMore(false);
      }
    }
  }, [bucket, region, prefix, sortField, sortDirection, listingKey]);

  const refresh = useCallback(() => void load(true), [load]);
  return { data, isLoading, error, hasMore: token != null, isLoadingMore, loadMore, refresh };
}
