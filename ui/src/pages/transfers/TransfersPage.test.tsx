import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { VirtuosoMockContext } from 'react-virtuoso';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Profile, TransferJob } from '../../lib/types';
import { useProfileStore } from '../../stores/profileStore';
import { useToastStore } from '../../stores/toastStore';
import { flushTransferEvents, useTransferStore } from '../../stores/transferStore';
import { deferred, installFakeShell } from '../../test/fakeShell';
import { COLLAPSE_AFTER_MS, TransferPanel } from './TransferPanel';
import { DownloadsPage, UploadsPage } from './TransfersPage';

const lab: Profile = {
  id: 'p1',
  name: 'Lab',
  credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://127.0.0.1:8000', access_key_id: 'AK1' },
  region: 'us-east-1',
  path_style: true,
  is_default: true,
};
const other: Profile = { ...lab, id: 'p2', name: 'Archive' };

const job = (id: string, more: Partial<TransferJob>): TransferJob => ({
  id,
  profile_id: 'p1',
  bucket: 'photos',
  bucket_region: 'us-east-1',
  key: `docs/${id}.txt`,
  transfer_type: 'Upload',
  status: 'Completed',
  total_bytes: 1000,
  processed_bytes: 1000,
  bytes_per_second: 0,
  created_at: 1_700_000_000_000,
  finished_at: 1_700_000_065_000,
  ...more,
});

function renderWith(jobs: TransferJob[], handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}, page = <UploadsPage />) {
  const shell = installFakeShell({ list_transfers: () => jobs, ...handlers });
  render(
    <VirtuosoMockContext.Provider value={{ viewportHeight: 4000, itemHeight: 40 }}>
      <MemoryRouter>{page}</MemoryRouter>
    </VirtuosoMockContext.Provider>,
  );
  return shell;
}

const row = (id: string) => document.querySelector(`[data-job-id="${id}"]`) as HTMLElement;

beforeEach(() => {
  useProfileStore.setState({ profiles: [lab, other], lockedProfileIds: [], activeProfileId: 'p1' });
  useTransferStore.setState({ jobs: [], jobsMap: new Map(), isPanelOpen: false, isPanelHidden: false });
  useToastStore.getState().clearToasts();
});

describe('uploads page', () => {
  it('groups a folder upload, counts what failed and reads the elapsed time', async () => {
    renderWith([
      job('a', { parent_group_id: 'g', group_name: 's3://photos/docs/' }),
      job('b', { parent_group_id: 'g', group_name: 's3://photos/docs/' }),
      job('c', { parent_group_id: 'g', group_name: 's3://photos/docs/', status: { Failed: 'Access Denied: no.' } }),
      job('single', { key: 'notes.txt', status: 'Cancelled', created_at: 1_700_000_100_000, finished_at: 1_700_000_100_400 }),
      job('down', { transfer_type: 'Download' }),
    ]);
    expect(await screen.findByText('Folders (1)')).toBeTruthy();
    expect(screen.getByText('Files (1)')).toBeTruthy();
    expect(screen.getByText('Failed (1)')).toBeTruthy();
    expect(screen.getByText('4 total uploads')).toBeTruthy();
    expect(within(row('single')).getByText('400ms')).toBeTruthy();
    expect(screen.getByText('1m 5s')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'expand row' }));
    expect(within(row('c')).getAllByText('Access Denied: no.').length).toBeGreaterThan(0);
    expect(row('down')).toBeNull();
  });

  it('names the files of a folder upload by their path inside the uploaded folder', async () => {
    const inFolder = { parent_group_id: 'g', group_name: 's3://photos/docs/' };
    renderWith([
      job('a', { ...inFolder, key: 'docs/site/a/h-047.txt' }),
      job('b', { ...inFolder, key: 'docs/site/b/h-047.txt' }),
      job('c', { ...inFolder, key: 'docs/site/top.txt' }),
    ]);
    fireEvent.click(await screen.findByRole('button', { name: 'expand row' }));
    expect(within(row('a')).getAllByText('a/h-047.txt').length).toBeGreaterThan(0);
    expect(within(row('b')).getAllByText('b/h-047.txt').length).toBeGreaterThan(0);
    expect(within(row('c')).getAllByText('top.txt').length).toBeGreaterThan(0);
  });

  it('follows a running upload to Completed from the progress events', async () => {
    renderWith([job('run', { status: 'InProgress', processed_bytes: 250, bytes_per_second: 2048, finished_at: null })]);
    await screen.findByText('25%');
    expect(within(row('run')).getAllByText('2.0 KB/s').length).toBeGreaterThan(0);
    expect(screen.getByText('1 active • 250.0 B / 1000.0 B')).toBeTruthy();
    act(() => {
      useTransferStore.getState().updateJob({
        job_id: 'run',
        processed_bytes: 1000,
        total_bytes: 1000,
        status: 'Completed',
        finished_at: 1_700_000_002_000,
      });
      flushTransferEvents();
    });
    expect(within(row('run')).getByText('Completed')).toBeTruthy();
    expect(within(row('run')).getByText('100%')).toBeTruthy();
    expect(within(row('run')).getByText('2s')).toBeTruthy();
  });

  it('reports a failed retry in a toast', async () => {
    renderWith([job('bad', { status: { Failed: 'Network down.' } })], {
      retry_transfer: () => Promise.reject('The job cannot be retried.'),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Retry upload' }));
    await waitFor(() =>
      expect(useToastStore.getState().toasts[0]).toMatchObject({
        type: 'error',
        message: 'Could not retry transfer',
        details: 'The job cannot be retried.',
      }),
    );
  });

  it('does not cancel a job that finished while the confirmation was open', async () => {
    const shell = renderWith([job('run', { status: 'InProgress', processed_bytes: 10, finished_at: null })]);
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel upload' }));
    act(() => {
      useTransferStore.getState().updateJob({ job_id: 'run', processed_bytes: 1000, total_bytes: 1000, status: 'Completed' });
      flushTransferEvents();
    });
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Cancel upload' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(shell.calls.some((c) => c.command === 'cancel_transfer')).toBe(false);
  });

  it('shows the cancel failure inside the confirmation', async () => {
    const answer = deferred<unknown>();
    renderWith([job('run', { status: 'InProgress', processed_bytes: 10, finished_at: null })], {
      cancel_transfer: () => answer.promise,
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel upload' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Cancel upload' }));
    answer.reject('Job not found.');
    expect(await within(screen.getByRole('dialog')).findByText('Could not cancel the upload. Job not found.')).toBeTruthy();
  });

  it('opens an upload only with the connection that made it', async () => {
    renderWith([job('mine', {}), job('theirs', { profile_id: 'p2' }), job('lost', { profile_id: 'gone' })]);
    await screen.findByText('Files (3)');
    const open = (id: string) => within(row(id)).getByRole('button', { name: `Open ${id}.txt in bucket` }) as HTMLButtonElement;
    expect(open('mine').disabled).toBe(false);
    expect(open('theirs').disabled).toBe(true);
    expect(open('lost').disabled).toBe(true);
  });

  it('shows an import of unknown size as Unknown until it completes', async () => {
    renderWith([job('imp', { status: 'InProgress', total_bytes: 0, processed_bytes: 5000, url_import: { max_attempts: 3 }, finished_at: null })]);
    await screen.findByText('Files (1)');
    expect(within(row('imp')).getByText('Unknown')).toBeTruthy();
  });
});

/** The panel over the page at `page`, with these jobs in the store; answers the panel. */
function panelWith(jobs: TransferJob[], page = '/') {
  installFakeShell({});
  useTransferStore.setState({ jobs, jobsMap: new Map(jobs.map((j) => [j.id, j])), isPanelOpen: true });
  const view = render(
    <MemoryRouter initialEntries={[page]}>
      <TransferPanel dock="bottom" />
    </MemoryRouter>,
  );
  return { panel: screen.queryByRole('region', { name: 'Transfers' }), unmount: view.unmount };
}

describe('downloads page and panel', () => {
  it('reads the downloads duration format and lists nothing of the uploads', async () => {
    renderWith(
      [job('d', { transfer_type: 'Download', finished_at: 1_700_000_004_200 }), job('u', {})],
      {},
      <DownloadsPage />,
    );
    expect(await screen.findByText('4.2s')).toBeTruthy();
    expect(screen.getByText('1 total download')).toBeTruthy();
    expect(row('u')).toBeNull();
  });

  it('lists at most eight jobs in the panel and hides it on request', async () => {
    const panel = panelWith(Array.from({ length: 10 }, (_, i) => job(`j${i}`, {}))).panel!;
    expect(within(panel).getByText('10 finished')).toBeTruthy();
    expect(within(panel).getAllByText(/^j\d\.txt$/)).toHaveLength(8);
    fireEvent.click(within(panel).getByRole('button', { name: 'Hide transfers' }));
    expect(screen.queryByRole('region', { name: 'Transfers' })).toBeNull();
  });

  it('tells a refused overwrite in plain words and counts it as failed, not finished', () => {
    const refused = 'S3 error: service error: PreconditionFailed: At least one of the pre-conditions you specified did not hold (status 412)';
    const panel = panelWith([job('done', {}), job('again', { status: { Failed: refused } })]).panel!;
    expect(within(panel).getByText('1 finished · 1 failed')).toBeTruthy();
    expect(within(panel).getByText(/already exists, so it was not replaced/)).toBeTruthy();
    expect(within(panel).queryByText(/PreconditionFailed/)).toBeNull();
    expect(within(panel).getAllByText('100%')).toHaveLength(1);
  });

  it('sits in the frame rather than over the page, at most a third of the room below the tab bar, and leaves the transfer pages alone', () => {
    const { panel, unmount } = panelWith([job('a', { status: 'InProgress', finished_at: null })], '/bucket?name=photos');
    expect(getComputedStyle(panel!).position).not.toBe('fixed');
    // Below the page the open list runs the window's width, leaving no empty room beside it, and takes a third of the room below the tab bar.
    expect(getComputedStyle(panel!).width).not.toBe('320px');
    expect(getComputedStyle(panel!).alignSelf).not.toBe('flex-end');
    expect(getComputedStyle(panel!).maxHeight).toBe('calc(33.3333% - 12px)');
    unmount();
    for (const page of ['/uploads', '/downloads']) {
      const shown = panelWith([job('a', { status: 'InProgress', finished_at: null })], page);
      expect(shown.panel).toBeNull();
      shown.unmount();
    }
  });

  it('folds its list a while after everything has finished, not while a transfer runs', () => {
    vi.useFakeTimers();
    try {
      const running = job('a', { status: 'InProgress', finished_at: null });
      panelWith([running, job('b', {})]);
      act(() => vi.advanceTimersByTime(COLLAPSE_AFTER_MS * 3));
      expect(useTransferStore.getState().isPanelOpen).toBe(true);
      act(() => useTransferStore.setState({ jobs: [{ ...running, status: 'Completed' }, job('b', {})] }));
      act(() => vi.advanceTimersByTime(COLLAPSE_AFTER_MS - 100));
      expect(useTransferStore.getState().isPanelOpen).toBe(true);
      act(() => vi.advanceTimersByTime(200));
      expect(useTransferStore.getState().isPanelOpen).toBe(false);
      expect(screen.getByRole('button', { name: 'Expand transfers' })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });
});
