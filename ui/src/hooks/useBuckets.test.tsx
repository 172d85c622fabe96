import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLanguageStore } from '../i18n';
import { invalidateCache } from '../lib/cacheBus';
import type { BucketInfo } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { deferred, installFakeShell } from '../test/fakeShell';
import { BUCKET_CACHE_TTL_MS, invalidateBucketCache, useBuckets } from './useBuckets';

const list = (...names: string[]): BucketInfo[] => names.map((name) => ({ name, region: 'r', creation_date: null }));

beforeEach(() => {
  invalidateBucketCache();
  useProfileStore.setState({ activeProfileId: 'A' });
});
afterEach(() => vi.useRealTimers());

const listCalls = (shell: ReturnType<typeof installFakeShell>) =>
  shell.calls.filter((c) => c.command === 'list_buckets_with_regions').length;

describe('useBuckets', () => {
  it('serves a list younger than 30 minutes from the cache; refresh always asks the back end', async () => {
    const shell = installFakeShell({ list_buckets_with_regions: () => list('a'), refresh_s3_client: () => null });
    const first = renderHook(() => useBuckets());
    await waitFor(() => expect(first.result.current.buckets).toHaveLength(1));
    first.unmount();
    const second = renderHook(() => useBuckets());
    await waitFor(() => expect(second.result.current.buckets).toHaveLength(1));
    expect(listCalls(shell)).toBe(1);
    await act(() => second.result.current.refresh());
    expect(shell.calls.map((c) => c.command)).toEqual([
      'list_buckets_with_regions',
      'refresh_s3_client',
      'list_buckets_with_regions',
    ]);
  });

  it('shows a refresh made on one page in every other user of the list', async () => {
    let names = ['a'];
    installFakeShell({ list_buckets_with_regions: () => list(...names), refresh_s3_client: () => null });
    const sidebar = renderHook(() => useBuckets());
    const page = renderHook(() => useBuckets());
    await waitFor(() => expect(sidebar.result.current.buckets).toHaveLength(1));
    names = ['a', 'b'];
    await act(() => page.result.current.refresh());
    expect(sidebar.result.current.buckets.map((b) => b.name)).toEqual(['a', 'b']);
  });

  it('reads again once the cached list is older than 30 minutes', async () => {
    const shell = installFakeShell({ list_buckets_with_regions: () => list('a') });
    const now = Date.now();
    const clock = vi.spyOn(Date, 'now').mockReturnValue(now);
    const first = renderHook(() => useBuckets());
    await waitFor(() => expect(first.result.current.buckets).toHaveLength(1));
    first.unmount();
    clock.mockReturnValue(now + BUCKET_CACHE_TTL_MS + 1);
    const second = renderHook(() => useBuckets());
    await waitFor(() => expect(listCalls(shell)).toBe(2));
    second.unmount();
    clock.mockRestore();
  });

  it('drops an answer for the profile that was active before the switch', async () => {
    const slow = deferred<BucketInfo[]>();
    installFakeShell({
      list_buckets_with_regions: (args) => (args.expectedProfileId === 'A' ? slow.promise : list('b1', 'b2')),
    });
    const hook = renderHook(() => useBuckets());
    // Let the call for A leave the page before the switch.
    await act(async () => undefined);
    act(() => useProfileStore.setState({ activeProfileId: 'B' }));
    await waitFor(() => expect(hook.result.current.buckets.map((b) => b.name)).toEqual(['b1', 'b2']));
    await act(async () => slow.resolve(list('from-A')));
    expect(hook.result.current.buckets.map((b) => b.name)).toEqual(['b1', 'b2']);
  });

  it('reloads after a bucket change and shows a failure as an empty list', async () => {
    let fail = false;
    installFakeShell({
      list_buckets_with_regions: () => (fail ? Promise.reject('S3 error: dispatch failure') : list('a')),
    });
    const hook = renderHook(() => useBuckets());
    await waitFor(() => expect(hook.result.current.buckets).toHaveLength(1));
    fail = true;
    act(() => invalidateCache('buckets'));
    await waitFor(() => expect(hook.result.current.error).toBe('S3 error: dispatch failure'));
    expect(hook.result.current.buckets).toEqual([]);
    expect(hook.result.current.isCached).toBe(false);
  });

  it('words a failure without text in the interface language', async () => {
    useLanguageStore.setState({ preference: 'vi', system: 'en', language: 'vi' });
    installFakeShell({ list_buckets_with_regions: () => Promise.reject('') });
    const hook = renderHook(() => useBuckets());
    await waitFor(() => expect(hook.result.current.error).toBe('Không tải được danh sách bucket'));
    useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
  });
});
