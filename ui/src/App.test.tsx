import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { useLanguageStore } from './i18n';
import type { BucketInfo, Profile } from './lib/types';
import { useAppStore } from './stores/appStore';
import { useHistoryStore } from './stores/historyStore';
import { useProfileStore } from './stores/profileStore';
import { installFakeShell } from './test/fakeShell';

const lab: Profile = {
  id: 'p1',
  name: 'Lab',
  credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://127.0.0.1:8000', access_key_id: 'AK' },
  region: 'us-east-1',
  is_default: true,
};
const buckets: BucketInfo[] = [
  { name: 'alpha', region: 'us-east-1', creation_date: '2026-01-02T00:00:00Z', total_size_formatted: null },
  { name: 'beta', region: 'eu-west-1', creation_date: null },
];

function backEnd(profiles: Profile[]) {
  return installFakeShell({
    list_profiles: () => profiles,
    get_active_profile: () => profiles[0] ?? null,
    list_locked_profiles: () => [],
    list_buckets_with_regions: () => buckets,
    get_system_language: () => 'en',
    set_ui_language: () => null,
    refresh_s3_client: () => null,
  });
}

const renderAt = (path: string) =>
  render(
    <MemoryRouter initialEntries={[path]}>
      <App />
    </MemoryRouter>,
  );

beforeEach(() => {
  useProfileStore.setState({ profiles: [], lockedProfileIds: [], activeProfileId: null });
  useAppStore.getState().resetApp();
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
  useHistoryStore.setState({ recentPaths: [], recentPathEntries: [], recentItems: [], favorites: [] });
});

describe('the frame', () => {
  it('asks to connect a profile on pages that need one', async () => {
    backEnd([]);
    renderAt('/favorites');
    expect(await screen.findByRole('heading', { name: 'Connect to K-EL Object Storage' })).toBeTruthy();
    expect(screen.getByText('Select a profile to view buckets')).toBeTruthy();
    expect(screen.queryByLabelText('Search files in all buckets')).toBeNull();
  });

  it('forwards /jobs to the backup page, which needs no profile', async () => {
    const shell = backEnd([]);
    renderAt('/jobs');
    await waitFor(() => expect(shell.calls.some((c) => c.command === 'list_locked_profiles')).toBe(true));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Backup' }).className).toContain('Mui-selected'));
    expect(screen.queryByRole('heading', { name: 'Connect to K-EL Object Storage' })).toBeNull();
  });

  it('lists the buckets of the active profile and follows the language switch', async () => {
    const shell = backEnd([lab]);
    renderAt('/?view=discovery');
    const table = await screen.findByRole('table', { name: 'buckets table' });
    expect(within(table).getByText('alpha')).toBeTruthy();
    expect(screen.getByText('Buckets (2)')).toBeTruthy();
    // The sidebar and the page share one call.
    expect(shell.calls.filter((c) => c.command === 'list_buckets_with_regions')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'VI' }));
    expect(await screen.findByText('Tất cả bucket')).toBeTruthy();
    await waitFor(() =>
      expect(shell.calls.filter((c) => c.command === 'set_ui_language').at(-1)).toMatchObject({ args: { language: 'vi' } }),
    );
    expect(document.documentElement.lang).toBe('vi');
  });

  it('opens the dialogs whose code it loads on first use, and closes them', async () => {
    backEnd([]);
    renderAt('/');
    fireEvent.click(await screen.findByRole('button', { name: 'About' }));
    const about = await screen.findByRole('dialog', { name: 'About K-EL Secure Data' });
    fireEvent.keyDown(about, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Connect Account' }));
    fireEvent.keyDown(await screen.findByRole('dialog'), { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('opens a typed address once when Go is pressed twice', async () => {
    backEnd([lab]);
    renderAt('/');
    const field = await screen.findByLabelText('Bucket or folder address');
    fireEvent.change(field, { target: { value: 's3://alpha/reports' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Go' }));
      fireEvent.click(screen.getByRole('button', { name: 'Go' }));
    });
    expect(useHistoryStore.getState().recentPathEntries).toEqual([{ path: 's3://alpha/reports/', profileId: 'p1' }]);
    expect(useAppStore.getState().tabs.map((t) => t.path)).toEqual(['/', '/bucket?name=alpha&region=us-east-1&prefix=reports%2F']);
  });

  it('shows the first toast, whose stack loads with it', async () => {
    backEnd([lab]);
    renderAt('/');
    await screen.findByLabelText('Bucket or folder address');
    fireEvent.click(screen.getByRole('button', { name: 'Go' }));
    expect(await screen.findByText('Enter S3 URI')).toBeTruthy();
  });

  it('opens the navigation of a narrow window from its menu button', async () => {
    const narrow = (query: string) =>
      ({ matches: query.includes('max-width'), media: query, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList;
    vi.stubGlobal('matchMedia', narrow);
    try {
      backEnd([]);
      renderAt('/');
      expect(screen.queryByRole('button', { name: 'Settings' })).toBeNull();
      fireEvent.click(await screen.findByRole('button', { name: 'Toggle navigation' }));
      expect(await screen.findByRole('button', { name: 'Settings' })).toBeTruthy();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('opens the guide with F1, also from a text field, but not with Control-F1', async () => {
    backEnd([lab]);
    renderAt('/');
    const field = await screen.findByLabelText('Bucket or folder address');
    fireEvent.keyDown(field, { key: 'F1', ctrlKey: true });
    expect(useAppStore.getState().tabs.map((t) => t.path)).toEqual(['/']);
    fireEvent.keyDown(field, { key: 'F1' });
    expect(useAppStore.getState().tabs.map((t) => t.path)).toEqual(['/', '/guide']);
  });
});

describe('the frame at rest', () => {
  afterEach(() => vi.useRealTimers());

  it('calls only commands the back end registers', async () => {
    const table = readFileSync(join(process.cwd(), '..', 'src', 'app', 'registry.cpp'), 'utf8');
    const registered = new Set([...table.matchAll(/Command\{"(\w+)"/g)].map((m) => m[1]));
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const shell = backEnd([lab]);
    renderAt('/');
    await screen.findByText('Buckets (2)');
    await act(async () => vi.advanceTimersByTime(60_000));
    // The updater's status is asked once; a back end built without the updater answers "not found" and the frame stays quiet.
    const unknown = shell.calls
      .map((c) => c.command)
      .filter((command) => !registered.has(command) && command !== 'update_status');
    expect(unknown).toEqual([]);
  });

  it('ages the cached time of the bucket list while idle', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    backEnd([lab]);
    renderAt('/');
    await screen.findByText('Buckets (2)');
    await act(async () => vi.advanceTimersByTime(61_000));
    expect(screen.getByText('Cached 1m ago')).toBeTruthy();
  });

  it.each([
    ['Mở Yêu thích', 'Yêu thích', 'StarIcon', '/favorites'],
    ['Mở Sao lưu', 'Sao lưu', 'SyncIcon', '/sync'],
  ])('the home page link %s opens the tab %s with its page icon', async (link, title, icon, path) => {
    useLanguageStore.setState({ preference: 'vi', system: 'en', language: 'vi' });
    backEnd([lab]);
    renderAt('/');
    fireEvent.click(await screen.findByRole('button', { name: link }));
    // The frame's tab, named by its title: the page it opens may have tabs of its own.
    const tab = (await screen.findByTitle(title)).closest<HTMLElement>('[role="tab"]')!;
    expect(tab.getAttribute('aria-selected')).toBe('true');
    expect(within(tab).getByTestId(icon)).toBeTruthy();
    expect(useAppStore.getState().tabs.at(-1)).toMatchObject({ path });
  });

  it('scrolls the active tab into view when it changes and when the window shrinks', async () => {
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    backEnd([lab]);
    renderAt('/');
    fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
    await waitFor(() => expect(scrolled.mock.contexts.at(-1)).toBe(screen.getByRole('tab', { selected: true })));
    scrolled.mockClear();
    fireEvent(window, new Event('resize'));
    expect(scrolled.mock.contexts).toEqual([screen.getByRole('tab', { selected: true })]);
  });
});
