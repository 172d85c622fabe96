import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../stores/appStore';
import { openLocation, routeOf } from './navigation';

beforeEach(() => useAppStore.getState().resetApp());

function activeTab() {
  const { tabs, activeTabId } = useAppStore.getState();
  return tabs.find((t) => t.id === activeTabId);
}

describe('opening a location from the search box', () => {
  it.each([
    ['from the home tab a new tab opens', null, 'search', 2],
    ['a search tab is reused by a search', 'search', 'search', 2],
    ['a bucket tab is not reused by a search', 'bucket', 'search', 3],
    ['any non-home tab is reused without a reuse icon', 'bucket', undefined, 2],
  ] as const)('%s', (_, startIcon, reuseIcon, tabCount) => {
    if (startIcon) useAppStore.getState().addTab({ title: 'start', path: `/${startIcon}?x=1`, icon: startIcon });
    const navigate = vi.fn();
    openLocation(navigate, '/search?q=report', 'report', 'search', reuseIcon);
    expect(useAppStore.getState().tabs).toHaveLength(tabCount);
    expect(activeTab()).toMatchObject({ path: '/search?q=report', title: 'report', icon: 'search' });
    expect(navigate).toHaveBeenCalledWith('/search?q=report');
  });

  it('activates a tab already open at that path', () => {
    useAppStore.getState().addTab({ title: 'b', path: '/bucket?name=b&region=r', icon: 'bucket' });
    useAppStore.getState().setActiveTab('home');
    openLocation(vi.fn(), '/bucket?name=b&region=r', 'b', 'bucket');
    expect(useAppStore.getState().tabs).toHaveLength(2);
    expect(activeTab()?.title).toBe('b');
  });
});

describe('the route of a served page path', () => {
  it.each([
    ['/', '/'],
    ['/index.html', '/'],
    ['/settings.html', '/settings'],
    ['/bucket/', '/bucket'],
    ['/bucket', '/bucket'],
    ['/no-such-page', '/no-such-page'],
    ['/bucket.html/', '/bucket'],
  ])('%s is %s', (pathname, route) => {
    expect(routeOf(pathname)).toBe(route);
  });
});
