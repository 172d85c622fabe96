import { act, renderHook, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { invalidateCache } from '../lib/cacheBus';
import { useAppStore } from '../stores/appStore';
import { useProfileStore } from '../stores/profileStore';
import { deferred, installFakeShell } from '../test/fakeShell';
import { mergePages } from './listing';
import { useObjectListing } from './useObjectListing';

beforeEach(() => {
  useProfileStore.setState({ activeProfileId: 'A' });
  useAppStore.setState({ discoveredRegions: {} });
});

const page = (keys: string[], token?: string, prefixes: string[] = []) => ({
  objects: keys.map((key) => ({ key, size: 1 })),
  common_prefixes: prefixes,
  next_continuation_token: token,
});

describe('useObjectListing', () => {
  it('loads more pages and stops with a sentence when the cursor repeats', async () => {
    const shell = installFakeShell({
      list_objects: (args) =>
        args.continuationToken ? page(['b'], 'same') : { ...page(['a'], 'same'), bucket_region: 'eu-1' },
    });
    const { result } = renderHook(() => useObjectListing('bkt', 'us-east-1', '', 'name', 'asc'));
    await waitFor(() => expect(result.current.hasMore).toBe(true));
    expect(useAppStore.getState().discoveredRegions.bkt).toBe('eu-1');
    await act(async () => void (await result.current.loadMore()));
    expect(result.current.data?.objects.map((o) => o.key)).toEqual(['a', 'b']);
    expect(result.current.hasMore).toBe(false);
    expect(result.current.error).toBe('Listing repeated its cursor. Refresh the folder before continuing.');
    expect(shell.calls[1].args).toMatchObject({ bucketRegion: 'eu-1', continuationToken: 'same', bypassCache: false });
  });

  it('drops an answer that arrives after the folder changed', async () => {
    const slow = deferred<unknown>();
    installFakeShell({ list_objects: (args) => (args.prefix === 'old/' ? slow.promise : page(['new/x'])) });
    const { result, rerender } = renderHook(({ prefix }) => useObjectListing('bkt', 'r', prefix, 'name', 'asc'), {
      initialProps: { prefix: 'old/' },
    });
    rerender({ prefix: 'new/' });
    await waitFor(() => expect(result.current.data?.objects[0]?.key).toBe('new/x'));
    await act(async () => slow.resolve(page(['old/x'])));
    expect(result.current.data?.objects.map((o) => o.key)).toEqual(['new/x']);
  });

  it('reloads when a write fires the cache bus', async () => {
    let calls = 0;
    installFakeShell({ list_objects: () => page([`k${++calls}`]) });
    const { result } = renderHook(() => useObjectListing('bkt', 'r', '', 'name', 'asc'));
    await waitFor(() => expect(result.current.data?.objects[0]?.key).toBe('k1'));
    act(() => invalidateCache('objects'));
    await waitFor(() => expect(result.current.data?.objects[0]?.key).toBe('k2'));
  });
});

describe('mergePages', () => {
  it('keeps folders in order once and replaces a repeated key in place', () => {
    const first = { ...page(['a', 'b'], 't', ['p/']), prefix: 'x/' };
    const merged = mergePages(first, { ...page(['b', 'c'], undefined, ['p/', 'q/']), prefix: 'other' });
    expect(merged.common_prefixes).toEqual(['p/', 'q/']);
    expect(merged.objects.map((o) => o.key)).toEqual(['a', 'b', 'c']);
    expect(merged.prefix).toBe('x/');
  });
});
