import { beforeEach, describe, expect, it } from 'vitest';
import { browserStorage } from '../lib/storage';
import { HOME_TAB, useAppStore } from './appStore';
import { useClipboardStore } from './clipboardStore';
import { type HistoryItem, mergeHistory, useHistoryStore } from './historyStore';
import { useProfileStore } from './profileStore';
import { useSettingsStore } from './settingsStore';

describe('browserStorage', () => {
  it('reads the earlier key until the first write, which removes it', () => {
    window.localStorage.setItem('kel-s3-client-settings', 'old');
    expect(browserStorage.getItem('kel-data-settings')).toBe('old');
    browserStorage.setItem('kel-data-settings', 'new');
    expect(window.localStorage.getItem('kel-data-settings')).toBe('new');
    expect(window.localStorage.getItem('kel-s3-client-settings')).toBeNull();
  });

  it('prefers the current key and removes both on removal', () => {
    window.localStorage.setItem('kel-s3-client-history', 'old');
    window.localStorage.setItem('kel-data-history', 'new');
    expect(browserStorage.getItem('kel-data-history')).toBe('new');
    browserStorage.removeItem('kel-data-history');
    expect(window.localStorage.length).toBe(0);
  });

  it('migrates stored settings on rehydration', async () => {
    window.localStorage.setItem(
      'kel-s3-client-settings',
      JSON.stringify({ state: { maxConcurrentTransfers: 9 }, version: 0 }),
    );
    await useSettingsStore.persist.rehydrate();
    expect(useSettingsStore.getState()).toMatchObject({ maxConcurrentTransfers: 9, partsPerUpload: 4 });
    useSettingsStore.getState().setPartsPerUpload(8);
    expect(JSON.parse(window.localStorage.getItem('kel-data-settings')!)).toEqual({
      state: {
        defaultRegion: 'us-east-1',
        maxConcurrentTransfers: 9,
        transferBandwidthKiB: 0,
        partsPerUpload: 8,
        maxTextPreviewSizeMb: 2,
        autoRefreshOnFocus: false,
      },
      version: 0,
    });
    expect(window.localStorage.getItem('kel-s3-client-settings')).toBeNull();
  });

  it('starts from the defaults when the stored record is not JSON', async () => {
    useSettingsStore.setState({ maxConcurrentTransfers: 5 });
    window.localStorage.setItem('kel-data-settings', '{broken');
    await useSettingsStore.persist.rehydrate();
    expect(useSettingsStore.getState().maxConcurrentTransfers).toBe(5);
  });
});

describe('settings setters', () => {
  it.each([
    ['setTransferBandwidthKiB', 32, 'transferBandwidthKiB', 0],
    ['setTransferBandwidthKiB', 64, 'transferBandwidthKiB', 64],
    ['setTransferBandwidthKiB', 1_048_577, 'transferBandwidthKiB', 0],
    ['setTransferBandwidthKiB', 100.5, 'transferBandwidthKiB', 0],
    ['setPartsPerUpload', 17, 'partsPerUpload', 4],
    ['setPartsPerUpload', 0, 'partsPerUpload', 4],
    ['setPartsPerUpload', 16, 'partsPerUpload', 16],
    ['setMaxTextPreviewSizeMb', 250, 'maxTextPreviewSizeMb', 100],
    ['setMaxTextPreviewSizeMb', 0.4, 'maxTextPreviewSizeMb', 1],
    ['setMaxTextPreviewSizeMb', 7.6, 'maxTextPreviewSizeMb', 8],
  ] as const)('%s(%d) leaves %s at %d', (setter, value, field, expected) => {
    useSettingsStore.setState({ transferBandwidthKiB: 0, partsPerUpload: 4, maxTextPreviewSizeMb: 2 });
    (useSettingsStore.getState()[setter] as (v: number) => void)(value);
    expect(useSettingsStore.getState()[field]).toBe(expected);
  });
});

describe('tabs', () => {
  beforeEach(() => useAppStore.getState().resetApp());

  it('activates an open tab instead of adding it again, and names the bucket list "Buckets"', () => {
    const app = useAppStore.getState();
    app.addTab({ title: 'x', path: '/?view=discovery', icon: 'cloud' });
    app.addTab({ title: 'y', path: '/?view=discovery', icon: 'cloud' });
    app.addTab({ title: 'Explorer', path: '/', icon: 'cloud' });
    const { tabs, activeTabId } = useAppStore.getState();
    expect(tabs.map((t) => t.title)).toEqual(['Explorer', 'Buckets']);
    expect(activeTabId).toBe('home');
  });

  it('closing the active tab activates the last remaining one', () => {
    const app = useAppStore.getState();
    app.addTab({ title: 'a', path: '/a', icon: 'cloud' });
    app.addTab({ title: 'b', path: '/b', icon: 'cloud' });
    const [, a, b] = useAppStore.getState().tabs;
    useAppStore.getState().setActiveTab(a.id);
    useAppStore.getState().removeTab(a.id);
    expect(useAppStore.getState().activeTabId).toBe(b.id);
    useAppStore.getState().resetApp();
    expect(useAppStore.getState().tabs).toEqual([HOME_TAB]);
  });
});

describe('clipboard and profile switches', () => {
  const item = (profileId: string) => ({ profileId, bucket: 'b', region: 'r', key: 'k', isFolder: false });

  it.each([
    ['move of another profile', 'move', 'A', 'B', 0],
    ['copy of another profile', 'copy', 'A', 'B', 1],
    ['move of the same profile', 'move', 'B', 'B', 1],
    ['no active profile', 'copy', 'A', null, 0],
  ] as const)('%s', (_, mode, owner, next, remaining) => {
    const clipboard = useClipboardStore.getState();
    if (mode === 'move') clipboard.cut([item(owner)]);
    else clipboard.copy([item(owner)]);
    useProfileStore.getState().setActiveProfileId(next);
    expect(useClipboardStore.getState().items).toHaveLength(remaining);
  });

  it('removing a profile empties a clipboard holding its items and drops it as active', () => {
    useProfileStore.setState({ profiles: [], activeProfileId: 'A' });
    useClipboardStore.getState().copy([item('A')]);
    useProfileStore.getState().removeProfile('A');
    expect(useClipboardStore.getState().items).toEqual([]);
    expect(useProfileStore.getState().activeProfileId).toBeNull();
  });

  it('reads a clipboard record of version 0 as empty', async () => {
    window.localStorage.setItem('kel-data-clipboard', JSON.stringify({ state: { items: [item('A')], mode: 'move' }, version: 0 }));
    await useClipboardStore.persist.rehydrate();
    expect(useClipboardStore.getState()).toMatchObject({ items: [], mode: 'copy' });
  });
});

describe('history', () => {
  const entry = (key: string, profileId = 'A', bucket = 'b'): HistoryItem => ({
    key,
    name: key,
    bucket,
    region: 'r',
    profileId,
    isFolder: true,
  });
  beforeEach(() =>
    useHistoryStore.setState({ recentPaths: [], recentPathEntries: [], recentItems: [], favorites: [] }),
  );

  it('keeps one entry per item, newest first, at most 50', () => {
    const history = useHistoryStore.getState();
    for (let i = 0; i < 51; i++) history.addRecent(entry(`k${i}`));
    history.addRecent(entry('k10'));
    const keys = useHistoryStore.getState().recentItems.map((r) => r.key);
    expect(keys).toHaveLength(50);
    expect(keys[0]).toBe('k10');
    expect(keys).not.toContain('k0');
    expect(keys.filter((k) => k === 'k10')).toHaveLength(1);
  });

  it('keeps paths per profile, at most 20', () => {
    const history = useHistoryStore.getState();
    for (let i = 0; i < 21; i++) history.addPath(`s3://b/${i}/`, 'A');
    history.addPath('s3://b/5/', 'B');
    history.addPath('s3://b/5/', 'A');
    const { recentPaths, recentPathEntries } = useHistoryStore.getState();
    expect(recentPaths[0]).toBe('s3://b/5/');
    expect(recentPaths.filter((p) => p === 's3://b/5/')).toHaveLength(1);
    expect(recentPathEntries.slice(0, 2)).toEqual([
      { path: 's3://b/5/', profileId: 'A' },
      { path: 's3://b/5/', profileId: 'B' },
    ]);
    expect(recentPathEntries).toHaveLength(20);
  });

  it('favorites: no duplicates, removal by bucket and profile', () => {
    const history = useHistoryStore.getState();
    history.addFavorite(entry('', 'A', 'x'));
    history.addFavorite(entry('', 'A', 'x'));
    history.addFavorite(entry('', 'B', 'x'));
    history.addFavorite(entry('', 'A', 'y'));
    history.removeFavorite('', 'x', 'A');
    expect(useHistoryStore.getState().favorites.map((f) => [f.bucket, f.profileId])).toEqual([
      ['x', 'B'],
      ['y', 'A'],
    ]);
    expect(useHistoryStore.getState().isFavorite('', 'x')).toBe(true);
    history.removeFavorite('');
    expect(useHistoryStore.getState().favorites).toEqual([]);
  });

  it('clears one profile or everything but the favorites', () => {
    const history = useHistoryStore.getState();
    history.addRecent(entry('a', 'A'));
    history.addRecent(entry('b', 'B'));
    history.addPath('s3://x/', 'A');
    history.addFavorite(entry('f', 'A'));
    history.clearRecent('A');
    expect(useHistoryStore.getState().recentItems.map((r) => r.key)).toEqual(['b']);
    history.clearHistory();
    expect(useHistoryStore.getState()).toMatchObject({ recentPaths: [], recentPathEntries: [], recentItems: [] });
    expect(useHistoryStore.getState().favorites).toHaveLength(1);
  });

  it('rebuilds path entries from an older record', () => {
    const current = useHistoryStore.getState();
    expect(mergeHistory({ recentPaths: ['s3://a/'] }, current).recentPathEntries).toEqual([{ path: 's3://a/' }]);
    expect(mergeHistory({ recentPaths: 'bad' }, current)).toMatchObject({ recentPaths: [], recentPathEntries: [] });
  });
});
