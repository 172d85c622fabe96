import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { beforeEach, describe, expect, it } from 'vitest';
import { Toasts } from '../components/Toasts';
import { useClipboardStore } from '../stores/clipboardStore';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { installFakeShell } from '../test/fakeShell';
import BucketPage from './BucketPage';

const profile = (id: string, name: string) => ({
  id,
  name,
  is_default: false,
  region: 'r',
  credential_type: { type: 'CustomEndpoint' as const, endpoint_url: 'http://127.0.0.1:1', access_key_id: 'k' },
});

beforeEach(() => {
  useProfileStore.setState({ activeProfileId: 'A', profiles: [profile('A', 'Here'), profile('B', 'There')] });
  useToastStore.setState({ toasts: [] });
});

const listing = { objects: [{ key: 'a/f.txt', size: 3, last_modified: '2026-01-01T00:00:00Z' }], common_prefixes: ['a/sub/'] };

function showFolder(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const shell = installFakeShell({ list_objects: () => listing, ...handlers });
  render(
    <MemoryRouter initialEntries={['/bucket?name=b&region=r&prefix=a%2F']}>
      <Routes>
        <Route path="/bucket" element={<BucketPage />} />
      </Routes>
      <Toasts />
    </MemoryRouter>,
  );
  return shell;
}

// The table is virtualised and draws no rows without a real viewport; its footer counts them.
const listed = () => waitFor(() => expect(screen.getByTestId('listing-footer').textContent).toContain('2 items visible'));
const pressPaste = () => act(() => void fireEvent.keyDown(window, { key: 'v', ctrlKey: true }));
const item = (key: string, profileId = 'A') => ({ profileId, bucket: 'b', region: 'r', key, isFolder: key.endsWith('/') });

describe('BucketPage paste', () => {
  it('does nothing when a cut item is pasted back into its own folder', async () => {
    const shell = showFolder({ move_object: () => null });
    await listed();
    useClipboardStore.getState().cut([item('a/f.txt')]);
    await pressPaste();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(shell.calls.map((c) => c.command)).toEqual(['list_objects']);
    expect(useClipboardStore.getState().items).toHaveLength(1);
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  it('refuses a folder pasted into itself with a sentence', async () => {
    const shell = showFolder({ copy_object: () => null });
    await listed();
    useClipboardStore.getState().copy([item('a/')]);
    await pressPaste();
    await waitFor(() =>
      expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual([
        'Paste failed: A folder cannot be pasted into itself or into one of its own folders.',
      ]),
    );
    expect(shell.calls.some((c) => c.command === 'copy_object')).toBe(false);
  });

  it('offers the cross-profile copy for items copied in another profile, and clears a foreign cut', async () => {
    showFolder();
    await listed();
    useClipboardStore.getState().copy([item('x/g.txt', 'B')]);
    await pressPaste();
    expect(await screen.findByText('Copy between profiles')).toBeTruthy();
    expect(screen.getByText('From: There')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    useClipboardStore.setState({ items: [item('x/g.txt', 'B')], mode: 'move' });
    await pressPaste();
    await waitFor(() =>
      expect(useToastStore.getState().toasts.map((t) => t.message)).toContain(
        'The clipboard belongs to another profile. Copy the items again.',
      ),
    );
    expect(useClipboardStore.getState().items).toEqual([]);
  });
});

describe('BucketPage deep search', () => {
  it('shows only the objects found under the folder and says when the search stopped early', async () => {
    const shell = showFolder({
      search_objects: () => ({ objects: [{ key: 'a/sub/deep-f.txt', size: 1 }], is_truncated: true, scanned_objects: 5000 }),
    });
    await listed();
    const field = screen.getByLabelText('Search current folder...');
    fireEvent.change(field, { target: { value: 'f' } });
    fireEvent.click(screen.getByLabelText('Deep Search'));
    await waitFor(() => expect(screen.getByTestId('listing-footer').textContent).toContain('1 item visible'));
    expect(screen.getByTestId('listing-footer').textContent).toContain('0 folders');
    expect(shell.calls.find((c) => c.command === 'search_objects')?.args).toMatchObject({ query: 'f', prefix: 'a/' });
    expect(useToastStore.getState().toasts[0]).toMatchObject({
      message: 'Search Limit Reached',
      details: 'Scanned 5,000 objects and returned 1 matches. Narrow the prefix or query to continue.',
    });

    fireEvent.change(field, { target: { value: '' } });
    await listed();
  });
});

describe('BucketPage upload menu', () => {
  it('opens the URL import and folder sync dialogs for the current folder', async () => {
    showFolder();
    await listed();
    for (const [entry, title] of [
      ['Import from URLs', 'Import from URLs'],
      ['Sync local folder...', 'Sync local folder to S3'],
    ]) {
      fireEvent.click(screen.getByRole('button', { name: 'Upload' }));
      fireEvent.click(await screen.findByRole('menuitem', { name: entry }));
      const dialog = await screen.findByRole('dialog');
      expect(dialog.textContent).toContain(title);
      fireEvent.keyDown(dialog, { key: 'Escape' });
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    }
  });
});
