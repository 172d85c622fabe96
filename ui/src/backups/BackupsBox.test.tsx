import { act, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { deferred, installFakeShell } from '../test/fakeShell';
import { BackupsBox } from './BackupsBox';
import { jobView } from './fixtures';
import type { JobView } from './types';

const show = () =>
  render(
    <MemoryRouter>
      <BackupsBox />
    </MemoryRouter>,
  );

beforeEach(() => useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' }));

describe('the home backup box', () => {
  it('says where backups run outside the desktop app', () => {
    show();
    expect(screen.getByText('Available in the desktop app')).toBeTruthy();
  });

  it('applies only the latest load and counts a bucket it could not read as unread', async () => {
    const loads = [deferred<JobView[]>(), deferred<JobView[]>()];
    let load = 0;
    let protectionCalls = 0;
    const shell = installFakeShell({
      sync_list_jobs: () => loads[load++].promise,
      sync_bucket_protection: () => {
        protectionCalls++;
        throw 'Access denied.';
      },
    });
    show();
    expect(screen.getByRole('status', { name: 'Loading backup status' })).toBeTruthy();
    await waitFor(() => expect(load).toBe(1));
    act(() => shell.emit('sync-changed'));
    await waitFor(() => expect(load).toBe(2));
    const storage = { kind: 'storage' as const, profile_id: 'p1', bucket: 'b', prefix: 'x/' };
    await act(async () => loads[1].resolve([jobView('a', 'A', [storage]), jobView('b', 'B', [storage])]));
    expect(await screen.findByText('sources backed up')).toBeTruthy();
    expect(screen.getByText('Bucket settings for 2 of 2 could not be read yet.')).toBeTruthy();
    await act(async () => loads[0].resolve([]));
    expect(screen.queryByText('No backups yet')).toBeNull();
    expect(protectionCalls).toBe(1);
  });
});
