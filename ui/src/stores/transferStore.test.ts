import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { timeOf } from '../lib/transfers';
import type { TransferJob } from '../lib/types';
import { deferred, installFakeShell } from '../test/fakeShell';
import { FLUSH_MS, flushTransferEvents, queueActivity, totalTransferSpeed, useTransferStore } from './transferStore';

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

beforeEach(() => useTransferStore.setState({ jobs: [], jobsMap: new Map(), isPanelOpen: false, isPanelHidden: false }));
afterEach(() => vi.useRealTimers());

describe('transfer store', () => {
  it('applies progress, keeps the phase and zeroes the speed of a finished job', () => {
    useTransferStore.getState().setJobs([job('a', { phase: 'uploading' })]);
    const update = { job_id: 'a', processed_bytes: 50, total_bytes: 100, bytes_per_second: 10, status: 'InProgress' as const };
    useTransferStore.getState().updateJob(update);
    flushTransferEvents();
    expect(useTransferStore.getState().jobsMap.get('a')).toMatchObject({ processed_bytes: 50, bytes_per_second: 10, phase: 'uploading' });
    const before = useTransferStore.getState().jobs;
    useTransferStore.getState().updateJob({ ...update, phase: 'uploading' });
    flushTransferEvents();
    expect(useTransferStore.getState().jobs).toBe(before);
    useTransferStore.getState().updateJob({ ...update, processed_bytes: 100, status: 'Completed' });
    flushTransferEvents();
    expect(useTransferStore.getState().jobsMap.get('a')).toMatchObject({ status: 'Completed', bytes_per_second: 0 });
  });

  it('applies a burst of announcements and updates in one batch, newest first, at most every 250 ms', async () => {
    vi.useFakeTimers({ now: Date.now() + 10 * FLUSH_MS });
    useTransferStore.getState().setJobs([job('old', { created_at: '2025-01-01T00:00:00Z' })]);
    useTransferStore.getState().hidePanel();
    let changes = 0;
    const stop = useTransferStore.subscribe(() => changes++);
    const store = useTransferStore.getState();
    for (let i = 0; i < 2000; i++) {
      const id = `j${i}`;
      store.upsertJob(job(id, { created_at: 1_800_000_000_000 + (i % 7) * 1000, status: 'Pending' }));
      store.updateJob({ job_id: id, status: 'InProgress', processed_bytes: 1, total_bytes: 100, phase: 'uploading' });
      store.updateJob({ job_id: id, status: 'Completed', processed_bytes: 100, total_bytes: 100 });
    }
    // After a quiet while the first batch goes out at once.
    await vi.advanceTimersByTimeAsync(0);
    expect(changes).toBe(1);
    const { jobs, jobsMap, isPanelHidden } = useTransferStore.getState();
    expect(jobs).toHaveLength(2001);
    expect(jobs.at(-1)!.id).toBe('old');
    expect(jobs.every((j, i) => i === 0 || timeOf(jobs[i - 1].created_at) >= timeOf(j.created_at))).toBe(true);
    expect(jobsMap.get('j5')).toMatchObject({ status: 'Completed', phase: 'uploading', processed_bytes: 100 });
    // A hide lasts for the session, whatever is queued after it.
    expect(isPanelHidden).toBe(true);
    // The next single event waits for the rest of the 250 ms.
    store.updateJob({ job_id: 'old', status: 'InProgress', processed_bytes: 5, total_bytes: 100 });
    await vi.advanceTimersByTimeAsync(FLUSH_MS - 1);
    expect(changes).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(changes).toBe(2);
    stop();
  });

  it('ends in the same state whether a folder arrives in one batch or many, leaving earlier states as they were', () => {
    // Announced out of order, so each batch merges into the list rather than going on top of it.
    const seen = [...Array(300).keys()].map((i) => job(`f${i}`, { created_at: 1_800_000_000_000 + ((i * 7) % 300) * 1000, status: 'Pending' }));
    const feed = (batches: number) => {
      useTransferStore.getState().setJobs([job('old', { created_at: '2025-01-01T00:00:00Z' })]);
      const states: { jobs: TransferJob[]; ids: string[]; map: ReadonlyMap<string, TransferJob> }[] = [];
      const step = seen.length / batches;
      for (let b = 0; b < batches; b++) {
        const store = useTransferStore.getState();
        for (const [i, j] of seen.slice(b * step, (b + 1) * step).entries()) {
          store.upsertJob(j);
          if (i % 2) store.updateJob({ job_id: j.id, status: 'InProgress', processed_bytes: 10, total_bytes: 100, phase: 'uploading' });
        }
        flushTransferEvents();
        const { jobs, jobsMap } = useTransferStore.getState();
        states.push({ jobs, ids: jobs.map((j) => j.id), map: jobsMap });
        // Earlier snapshots keep what they held: a refresh compares them with the current one.
        for (const before of states.slice(0, -1)) {
          expect(before.jobs.map((j) => j.id)).toEqual(before.ids);
          expect(before.map.size).toBe(before.ids.length);
        }
      }
      // Then jobs already in the list finish, and one moves to a later start.
      for (const j of seen.filter((_, i) => i % 3 === 0)) useTransferStore.getState().updateJob({ job_id: j.id, status: 'Completed', processed_bytes: 100, total_bytes: 100 });
      useTransferStore.getState().upsertJob({ ...seen[1], created_at: 1_900_000_000_000 });
      flushTransferEvents();
      const { jobs, jobsMap } = useTransferStore.getState();
      expect(jobs[0].id).toBe('f1');
      expect(jobs.every((j, i) => i === 0 || timeOf(jobs[i - 1].created_at) >= timeOf(j.created_at))).toBe(true);
      expect([...jobsMap.values()].sort((a, z) => a.id.localeCompare(z.id))).toEqual([...jobs].sort((a, z) => a.id.localeCompare(z.id)));
      return { jobs, map: Object.fromEntries(jobsMap) };
    };
    const once = feed(1);
    for (const batches of [3, 10]) expect(feed(batches)).toEqual(once);
  });

  it('reads the list once, 500 ms later, for progress of unknown jobs', async () => {
    vi.useFakeTimers();
    const shell = installFakeShell({ list_transfers: () => [job('x')] });
    const store = useTransferStore.getState();
    store.updateJob({ job_id: 'x', status: 'InProgress' });
    store.updateJob({ job_id: 'y', status: 'InProgress' });
    flushTransferEvents();
    await vi.advanceTimersByTimeAsync(499);
    expect(shell.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.calls.map((c) => c.command)).toEqual(['list_transfers']);
    await vi.runAllTimersAsync();
    expect(useTransferStore.getState().jobs.map((j) => j.id)).toEqual(['x']);
  });

  it('applies progress that came before the announcement of its job, without reading the list', async () => {
    vi.useFakeTimers();
    const shell = installFakeShell({ list_transfers: () => [] });
    const store = useTransferStore.getState();
    store.updateJob({ job_id: 'early', status: 'InProgress', processed_bytes: 40, total_bytes: 100 });
    flushTransferEvents();
    store.upsertJob(job('early', { status: 'Pending' }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(useTransferStore.getState().jobsMap.get('early')).toMatchObject({ status: 'InProgress', processed_bytes: 40 });
    expect(shell.calls).toHaveLength(0);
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
    useTransferStore.setState((s) => ({ jobs: s.jobs.filter((j) => j.id !== 'gone'), jobsMap: new Map([...s.jobsMap].filter(([id]) => id !== 'gone')) }));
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

  it.each([
    ['nothing queued', [], 0, {}],
    ['a waiting upload shows its direction at no speed', [job('a', { status: 'Pending', bytes_per_second: 9 })], 1, { Upload: 0 }],
    [
      'running jobs of both directions, a group root counted but not its speed, finished ones left out',
      [
        job('a', { bytes_per_second: 100 }),
        job('b', { bytes_per_second: 50, transfer_type: 'Download' }),
        job('c', { bytes_per_second: 30, is_group_root: true }),
        job('d', { bytes_per_second: 20, status: 'Completed' }),
        job('e', { bytes_per_second: Infinity }),
      ],
      4,
      { Upload: 100, Download: 50 },
    ],
    ['only a group root running', [job('r', { is_group_root: true, transfer_type: 'Download', bytes_per_second: 5 })], 1, { Download: 0 }],
  ] as [string, TransferJob[], number, Record<string, number>][])('counts what the queue is doing: %s', (_, jobs, active, speeds) => {
    expect(queueActivity(jobs)).toEqual({ active, speeds });
    for (const type of ['Upload', 'Download'] as const) {
      if (type in speeds) expect(speeds[type]).toBe(totalTransferSpeed(jobs, type));
    }
  });
});
