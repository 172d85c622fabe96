import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TransferJob } from '../lib/types';
import { deferred, installFakeShell } from '../test/fakeShell';
import { totalTransferSpeed, useTransferStore } from './transferStore';

const job = (id: string, changes: Partial<TransferJob> = {}): TransferJob => ({
  id,
  transfer_type: 'Upload',
  status: 'InProgress',
  processed_bytes: 0,
  total_bytes: 100,
  bytes_per_second: 0,
  created_at: '2026-01-01T00:00:00Z',
  ...changes,
});

beforeEach(() => useTransferStore.setState({ jobs: [], jobsMap: {}, isPanelOpen: false, isPanelHidden: false }));
afterEach(() => vi.useRealTimers());

describe('transfer store', () => {
  it('applies progress, keeps the phase and zeroes the speed of a finished job', () => {
    useTransferStore.getState().setJobs([job('a', { phase: 'uploading' })]);
    const update = { job_id: 'a', processed_bytes: 50, total_bytes: 100, bytes_per_second: 10, status: 'InProgress' as const };
    useTransferStore.getState().updateJob(update);
    expect(useTransferStore.getState().jobsMap.a).toMatchObject({ processed_bytes: 50, bytes_per_second: 10, phase: 'uploading' });
    const before = useTransferStore.getState().jobs;
    useTransferStore.getState().updateJob({ ...update, phase: 'uploading' });
    expect(useTransferStore.getState().jobs).toBe(before);
    useTransferStore.getState().updateJob({ ...update, processed_bytes: 100, status: 'Completed' });
    expect(useTransferStore.getState().jobsMap.a).toMatchObject({ status: 'Completed', bytes_per_second: 0 });
  });

  it('reads the list once, 500 ms later, for progress of unknown jobs', async () => {
    vi.useFakeTimers();
    const shell = installFakeShell({ list_transfers: () => [job('x')] });
    const store = useTransferStore.getState();
    store.updateJob({ job_id: 'x', status: 'InProgress' });
    store.updateJob({ job_id: 'y', status: 'InProgress' });
    await vi.advanceTimersByTimeAsync(499);
    expect(shell.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.calls.map((c) => c.command)).toEqual(['list_transfers']);
    await vi.runAllTimersAsync();
    expect(useTransferStore.getState().jobs.map((j) => j.id)).toEqual(['x']);
  });

  it('drops an older refresh and lets local changes win over a slow answer', async () => {
    const answers = [deferred<TransferJob[]>(), deferred<TransferJob[]>()];
    let n = 0;
    installFakeShell({ list_transfers: () => answers[n++].promise });
    useTransferStore.getState().setJobs([job('a'), job('gone')]);
    const first = useTransferStore.getState().refreshJobs();
    const second = useTransferStore.getState().refreshJobs();
    // While the second refresh is in flight: a job is added and one removed locally.
    useTransferStore.getState().upsertJob(job('new', { created_at: '2026-02-01T00:00:00Z' }));
    useTransferStore.setState((s) => ({ jobs: s.jobs.filter((j) => j.id !== 'gone'), jobsMap: { a: s.jobsMap.a, new: s.jobsMap.new } }));
    answers[1].resolve([job('a', { processed_bytes: 70 }), job('gone')]);
    await second;
    answers[0].resolve([]);
    await first;
    const { jobs } = useTransferStore.getState();
    expect(jobs.map((j) => j.id)).toEqual(['new', 'a']);
    expect(jobs[1].processed_bytes).toBe(70);
  });

  it('sums the speed of running jobs by direction, skipping group roots', () => {
    const jobs = [
      job('a', { bytes_per_second: 100 }),
      job('b', { bytes_per_second: 50, transfer_type: 'Download' }),
      job('c', { bytes_per_second: 30, is_group_root: true }),
      job('d', { bytes_per_second: 20, status: 'Paused' }),
    ];
    expect(totalTransferSpeed(jobs)).toBe(150);
    expect(totalTransferSpeed(jobs, 'Upload')).toBe(100);
  });
});
