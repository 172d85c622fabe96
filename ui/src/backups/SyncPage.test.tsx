import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { VirtuosoMockContext } from 'react-virtuoso';
import { beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { deferred, installFakeShell } from '../test/fakeShell';
import { jobView, record } from './fixtures';
import { SyncPage } from './SyncPage';
import type { JobView, RunRecord } from './types';

const usb = { kind: 'local' as const, path: '/media/usb' };
const nas = { kind: 'local' as const, path: '/mnt/nas' };

function backEnd(
  lists: { jobs?: () => unknown; history?: () => unknown; run?: (args: Record<string, unknown>) => unknown } = {},
  more: Parameters<typeof installFakeShell>[0] = {},
) {
  return installFakeShell({
    ...more,
    sync_list_jobs: lists.jobs ?? (() => []),
    sync_list_connections: () => [],
    sync_list_history: lists.history ?? (() => []),
    // This back end has neither encrypted backups nor central reports yet.
    sync_engine_status: () => ({ available: true, encrypted_available: true }),
    collector_list: () => [],
    sync_run_job: lists.run ?? (() => ['run-1']),
    sync_cancel_run: () => null,
  });
}

const show = () =>
  render(
    <MemoryRouter>
      <SyncPage />
    </MemoryRouter>,
  );

beforeEach(() => {
  useProfileStore.setState({ profiles: [], lockedProfileIds: [], activeProfileId: null });
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
  useToastStore.setState({ toasts: [] });
});

describe('the backup page', () => {
  it.each([
    [undefined, 'success: NAS saved'],
    ['/data/secrets.json', 'warning: NAS saved. Its password is kept in /data/secrets.json, which only your user account can read; no system keychain could take it.'],
  ])('tells in the toast of a saved connection where its password went (secrets file %s)', async (file, toast) => {
    backEnd({}, { sync_save_connection: ({ input }) => ({ ...(input as object), id: 'c9', created_at: 0, updated_at: 0, secrets_file: file }) });
    show();
    fireEvent.click(await screen.findByRole('tab', { name: /Connections/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Add connection' }));
    fireEvent.change(screen.getByLabelText('Server address'), { target: { value: 'NAS' } });
    fireEvent.change(screen.getByLabelText('User name'), { target: { value: 'backup' } });
    fireEvent.change(screen.getByLabelText('Password', { selector: 'input[type=password]' }), { target: { value: 'hunter2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(useToastStore.getState().toasts.map((t) => `${t.type}: ${t.message}`)).toEqual([toast]));
  });

  it('applies only the newest of overlapping refreshes', async () => {
    const answers = [deferred<JobView[]>(), deferred<JobView[]>()];
    let call = 0;
    const shell = backEnd({ jobs: () => answers[call++].promise });
    show();
    await waitFor(() => expect(call).toBe(1));
    act(() => shell.emit('sync-changed'));
    await waitFor(() => expect(call).toBe(2));
    await act(async () => answers[1].resolve([jobView('new', 'Newest answer', [usb])]));
    expect(await screen.findByRole('heading', { name: 'Newest answer' })).toBeTruthy();
    await act(async () => answers[0].resolve([jobView('old', 'Older answer', [usb])]));
    expect(screen.queryByText('Older answer')).toBeNull();
    expect(screen.getByText('Plans (1)')).toBeTruthy();
  });

  it('offers the buttons a plan can use and starts a destination', async () => {
    const single = jobView('a', 'Single', [usb]);
    single.spec.targets[0].schedule = { kind: 'manual' };
    single.enabled = false;
    const multi = jobView('b', 'Multi', [usb, nas], {
      running: [{ run_id: 'run-9', target_id: 't0', progress: null }],
    });
    const shell = backEnd({ jobs: () => [single, multi] });
    show();
    const cards = await screen.findAllByTestId('plan-card');
    const first = within(cards[0]);
    expect(first.queryByRole('button', { name: 'Run all now' })).toBeNull();
    expect(first.queryByRole('button', { name: 'Pause' })).toBeNull();
    expect(first.queryByRole('button', { name: 'Resume' })).toBeNull();
    expect(first.queryByText('Paused')).toBeNull();
    const second = within(cards[1]);
    expect((second.getByRole('button', { name: 'Run all now' }) as HTMLButtonElement).disabled).toBe(false);
    expect((second.getByRole('button', { name: 'Edit' }) as HTMLButtonElement).disabled).toBe(true);
    expect((second.getByRole('button', { name: 'Delete' }) as HTMLButtonElement).disabled).toBe(true);
    const [running, idle] = second.getAllByTestId('destination-row').map((row) => within(row));
    expect(running.queryByText('No run scheduled')).toBeNull();
    expect(running.getAllByText('Running')).toHaveLength(2);
    expect(idle.getByText('No run scheduled')).toBeTruthy();

    fireEvent.click(first.getByRole('button', { name: 'Run now' }));
    await waitFor(() => expect(useToastStore.getState().toasts.map((t) => t.message)).toContain('Single: started'));
    expect(shell.calls.find((c) => c.command === 'sync_run_job')?.args).toMatchObject({ id: 'a', targetId: 't0' });

    fireEvent.click(second.getByRole('button', { name: 'Cancel run' }));
    await waitFor(() =>
      expect(shell.calls.find((c) => c.command === 'sync_cancel_run')?.args).toMatchObject({ id: 'b/t0' }),
    );
  });

  it('withdraws the started toast of a run once that run stops for review', async () => {
    const report = { blocked: true, reasons: [], source_files: 10, source_bytes: 0, destination_files: 10 };
    const blocked = { run_id: 'run-a', at: 1_700_000_000, report: { ...report, new_files: 0, updated_files: 9, deleted_files: 0, samples: [] } };
    const state = { target_id: 't0', next_run: null, last_run: null, last_success_at: null, last_source_bytes: null, blocked };
    let plans = [jobView('a', 'Guarded', [usb]), jobView('b', 'Other', [nas])];
    const shell = backEnd({ jobs: () => plans, run: (args) => [`run-${String(args.id)}`] });
    show();
    const messages = () => useToastStore.getState().toasts.map((t) => t.message);
    for (const card of await screen.findAllByTestId('plan-card')) fireEvent.click(within(card).getByRole('button', { name: 'Run now' }));
    await waitFor(() => expect(messages()).toEqual(['Guarded: started', 'Other: started']));
    // A stop of another run leaves the toasts alone.
    plans = [jobView('a', 'Guarded', [usb], { targets: [{ ...state, blocked: { ...blocked, run_id: 'earlier' } }] }), plans[1]];
    act(() => shell.emit('sync-changed'));
    expect(await screen.findByRole('button', { name: 'Review' })).toBeTruthy();
    expect(messages()).toEqual(['Guarded: started', 'Other: started']);
    plans = [jobView('a', 'Guarded', [usb], { targets: [state] }), plans[1]];
    act(() => shell.emit('sync-changed'));
    await waitFor(() => expect(messages()).toEqual(['Other: started']));
  });

  it('keeps a cleared review closed when the destination is stopped again', async () => {
    const report = { blocked: true, reasons: [], source_files: 10, source_bytes: 0, destination_files: 10 };
    const counts = { new_files: 0, updated_files: 9, deleted_files: 0, samples: [] };
    const stopped = (runId: string | null) => {
      const blocked = runId ? { run_id: runId, at: 1_700_000_000, report: { ...report, ...counts } } : null;
      const state = { target_id: 't0', next_run: null, last_run: null, last_success_at: null, last_source_bytes: null, blocked };
      return jobView('g', 'Guarded', [usb], { targets: [state] });
    };
    let plan = stopped('r1');
    const shell = backEnd({ jobs: () => [plan] });
    show();
    fireEvent.click(await screen.findByRole('button', { name: 'Review' }));
    expect(await screen.findByRole('button', { name: 'Keep it stopped' })).toBeTruthy();
    plan = stopped(null);
    act(() => shell.emit('sync-changed'));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Keep it stopped' })).toBeNull());
    plan = stopped('r2');
    act(() => shell.emit('sync-changed'));
    expect(await screen.findByRole('button', { name: 'Review' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Keep it stopped' })).toBeNull();
  });

  it('follows progress events by run id and shows running restores above the tabs', async () => {
    const plan = jobView('b', 'Busy', [usb], { running: [{ run_id: 'run-9', target_id: 't0', progress: null }] });
    const restore: RunRecord = record({ id: 'restore-1', name: 'Restore of photos' });
    const shell = backEnd({ jobs: () => [plan], history: () => [restore] });
    show();
    expect(await screen.findByText('Restore of photos')).toBeTruthy();
    const progress = { job_id: 'b', run_id: 'run-9', phase: 'Copying', bytes: 1, total_bytes: 2, transfers: 1, total_transfers: 3, speed: 0 };
    act(() => shell.emit('sync-progress', progress));
    expect(await screen.findByText('Copying · 1 B of 2 B · 1 of 3 files')).toBeTruthy();
    act(() => shell.emit('sync-progress', { ...progress, run_id: 'elsewhere', phase: 'Verifying' }));
    expect(screen.queryByText(/Verifying/)).toBeNull();
    act(() => shell.emit('sync-progress', { ...progress, run_id: 'restore-1', phase: 'Restoring' }));
    expect(await screen.findByText(/^Restoring/)).toBeTruthy();
  });

  it('shows every running restore from its first progress event, above every tab, until its record has finished', async () => {
    let history: RunRecord[] = [];
    const shell = backEnd({ history: () => history });
    show();
    fireEvent.click(await screen.findByRole('tab', { name: 'Restore' }));
    const progress = { job_id: null, run_id: 'folder-1', phase: 'Restoring', bytes: 0, total_bytes: 0, transfers: 3, total_transfers: 390, speed: 0 };
    act(() => shell.emit('sync-progress', progress));
    const cards = () => screen.queryAllByTestId('restore-card').map((card) => within(card));
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(cards()[0].getByText('Restore')).toBeTruthy();
    expect(cards()[0].getByText('Restoring · 3 of 390 files')).toBeTruthy();
    fireEvent.click(cards()[0].getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(shell.calls.find((c) => c.command === 'sync_cancel_run')?.args).toMatchObject({ id: 'folder-1' }));
    // The records arrive: a snapshot restore that sent no progress yet, and the folder restore, named in local time.
    history = [
      record({ id: 'snap-1', name: 'Restore Office (snapshot 1a2b3c4d)' }),
      record({ id: 'folder-1', trigger: 'restore', name: 'Restore photos/dest/ at 2026-12-27T08:07:00Z' }),
    ];
    act(() => shell.emit('sync-changed'));
    const localTime = new Date(Date.UTC(2026, 11, 27, 8, 7)).toLocaleString('en-US');
    expect(await screen.findByText(`Restore photos/dest/ at ${localTime}`)).toBeTruthy();
    expect(screen.getByText('Restore Office (snapshot 1a2b3c4d)')).toBeTruthy();
    expect(cards()).toHaveLength(2);
    history = [{ ...history[0], status: 'completed', finished_at: 1_700_000_100 }, { ...history[1], status: 'warning', finished_at: 1_700_000_100 }];
    act(() => shell.emit('sync-changed'));
    await waitFor(() => expect(cards()).toHaveLength(0));
    // Later runs push the finished records out of the history; their progress brings no card back.
    history = [];
    act(() => shell.emit('sync-changed'));
    await waitFor(() => expect(shell.calls.filter((c) => c.command === 'sync_list_history')).toHaveLength(4));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(cards()).toHaveLength(0);
  });

  it('shows a failed refresh and keeps the lists it had', async () => {
    let fail = false;
    const shell = backEnd({
      jobs: () => {
        if (fail) throw 'Sync storage could not be read.';
        return [jobView('a', 'Kept plan', [usb])];
      },
    });
    show();
    expect(await screen.findByRole('heading', { name: 'Kept plan' })).toBeTruthy();
    fail = true;
    act(() => shell.emit('sync-changed'));
    expect(await screen.findByText('Sync storage could not be read.')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Kept plan' })).toBeTruthy();
  });

  it("writes a restore's moment in the history in local time, and a plan's name as it was given", async () => {
    const moment = '2026-12-27T08:07:00Z';
    const local = new Date(moment).toLocaleString('en-US');
    const records = [
      record({ id: 'h1', trigger: 'restore', name: `Restore photos/dest/ at ${moment}`, status: 'warning', finished_at: 1_700_000_090,
        message: `Nothing was restored: no file of photos/dest/ existed at ${moment}.` }),
      record({ id: 'h2', job_id: 'gone', name: `Export ${moment}`, status: 'completed', finished_at: 1_700_000_059 }),
    ];
    backEnd({ history: () => records });
    render(
      <VirtuosoMockContext.Provider value={{ viewportHeight: 2000, itemHeight: 120 }}>
        <MemoryRouter>
          <SyncPage />
        </MemoryRouter>
      </VirtuosoMockContext.Provider>,
    );
    fireEvent.click(await screen.findByRole('tab', { name: 'History' }));
    expect(await screen.findByText(`Restore photos/dest/ at ${local}`)).toBeTruthy();
    expect(screen.getByText(`Nothing was restored: no file of photos/dest/ existed at ${local}.`)).toBeTruthy();
    expect(screen.getByText(`Export ${moment}`)).toBeTruthy();
  });

  it('lists the history with the plan filter', async () => {
    const plan = jobView('a', 'Docs', [usb]);
    const records = [
      record({ id: 'h1', job_id: 'a', target_id: 't0', name: 'Docs', status: 'completed', finished_at: 1_700_000_090 }),
      record({ id: 'h2', job_id: 'gone', name: 'Old plan', status: 'failed', finished_at: 1_700_000_059 }),
    ];
    backEnd({ jobs: () => [plan], history: () => records });
    show();
    fireEvent.click(await screen.findByRole('button', { name: 'History' }));
    expect(await screen.findByText('Plan: Docs')).toBeTruthy();
    expect(screen.queryByText('Old plan')).toBeNull();
  });
});
