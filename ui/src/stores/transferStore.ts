import { create } from 'zustand';
import { transferApi } from '../lib/api';
import { isActive } from '../lib/transfers';
import type { TransferEvent, TransferJob, TransferStatus } from '../lib/types';

interface TransferState {
  jobs: TransferJob[];
  /** The same jobs by id; a new Map on every change, so a subscriber can tell one state from the next. */
  jobsMap: ReadonlyMap<string, TransferJob>;
  isPanelOpen: boolean;
  isPanelHidden: boolean;
  addJob(job: TransferJob): void;
  upsertJob(job: TransferJob): void;
  updateJob(event: TransferEvent): void;
  refreshJobs(): Promise<void>;
  cancelJob(id: string): Promise<void>;
  retryJob(id: string): Promise<void>;
  removeJob(id: string): Promise<void>;
  clearCompleted(): Promise<void>;
  togglePanel(): void;
  hidePanel(): void;
  showPanel(): void;
  setJobs(jobs: TransferJob[]): void;
}

function createdAt(job: TransferJob): number {
  const value = job.created_at;
  if (typeof value === 'number') return value;
  if (typeof value === 'string') {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? 0 : parsed;
  }
  return 0;
}

const newestFirst = (a: TransferJob, b: TransferJob) => createdAt(b) - createdAt(a);
const isNewestFirst = (jobs: TransferJob[]) => jobs.every((job, i) => i === 0 || createdAt(jobs[i - 1]) >= createdAt(job));
const byNewest = (jobs: TransferJob[]) => (isNewestFirst(jobs) ? jobs : [...jobs].sort(newestFirst));
const toMap = (jobs: TransferJob[]) => new Map(jobs.map((j) => [j.id, j]));

/** Two newest-first lists as one; on equal times the `fresh` job goes first. */
function mergeNewest(fresh: TransferJob[], rest: TransferJob[]): TransferJob[] {
  if (fresh.length === 0) return rest;
  if (rest.length === 0 || createdAt(fresh[fresh.length - 1]) >= createdAt(rest[0])) return [...fresh, ...rest];
  const merged: TransferJob[] = [];
  let i = 0;
  let j = 0;
  while (i < fresh.length && j < rest.length) merged.push(createdAt(fresh[i]) >= createdAt(rest[j]) ? fresh[i++] : rest[j++]);
  while (i < fresh.length) merged.push(fresh[i++]);
  while (j < rest.length) merged.push(rest[j++]);
  return merged;
}

export function isFinalStatus(status: TransferStatus): boolean {
  return status === 'Completed' || status === 'Cancelled' || (typeof status === 'object' && 'Failed' in status);
}

const sameStatus = (a: TransferStatus, b: TransferStatus) =>
  a === b || (typeof a === 'object' && typeof b === 'object' && JSON.stringify(a) === JSON.stringify(b));

/** The job after a "transfer-update"; the same object when the event changes nothing. */
function applyEvent(current: TransferJob, event: TransferEvent): TransferJob {
  const unchanged =
    current.processed_bytes === event.processed_bytes &&
    (current.phase ?? null) === (event.phase ?? null) &&
    current.total_bytes === event.total_bytes &&
    (current.bytes_per_second ?? 0) === (event.bytes_per_second ?? 0) &&
    sameStatus(current.status, event.status) &&
    (current.finished_at ?? null) === (event.finished_at ?? null);
  if (unchanged) return current;
  return {
    ...current,
    processed_bytes: event.processed_bytes,
    total_bytes: event.total_bytes,
    status: event.status,
    finished_at: event.finished_at,
    phase: event.phase ?? current.phase,
    bytes_per_second: event.status === 'InProgress' ? (event.bytes_per_second ?? 0) : 0,
  };
}

/** Whether a listed job says nothing new about the stored one, so the stored object (and its row) stays. */
function sameJob(a: TransferJob, b: TransferJob): boolean {
  const keys = Object.keys(a) as (keyof TransferJob)[];
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => {
    const x = a[key];
    const y = b[key];
    return x === y || (typeof x === 'object' && typeof y === 'object' && JSON.stringify(x) === JSON.stringify(y));
  });
}

export function transferSpeed(job: TransferJob): number {
  const speed = job.bytes_per_second ?? 0;
  return job.status === 'InProgress' && Number.isFinite(speed) && speed > 0 ? speed : 0;
}

export function totalTransferSpeed(jobs: TransferJob[], type?: 'Upload' | 'Download'): number {
  let sum = 0;
  for (const job of jobs) if (!job.is_group_root && (!type || job.transfer_type === type)) sum += transferSpeed(job);
  return sum;
}

export interface QueueActivity {
  /** Jobs waiting or running, group roots included. */
  active: number;
  /** Each direction that has a job waiting or running, with the summed speed of its jobs, group roots left out. */
  speeds: Partial<Record<'Upload' | 'Download', number>>;
}

/** What the queue is doing, in one pass over it. */
export function queueActivity(jobs: TransferJob[]): QueueActivity {
  const activity: QueueActivity = { active: 0, speeds: {} };
  for (const job of jobs) {
    if (!isActive(job)) continue;
    activity.active++;
    const type = job.transfer_type;
    if (type !== 'Upload' && type !== 'Download') continue;
    activity.speeds[type] = (activity.speeds[type] ?? 0) + (job.is_group_root ? 0 : transferSpeed(job));
  }
  return activity;
}

/**
 * Events are gathered per job and applied together at most every FLUSH_MS: a folder of
 * thousands of files announces each one, and the pages should draw once per batch.
 */
export const FLUSH_MS = 250;

interface Pending {
  job?: TransferJob;
  event?: TransferEvent;
}

// A short window has no room for the open list: new transfers then leave it as the user set it.
const roomForList = () => typeof window === 'undefined' || window.innerHeight >= 720;

let pending = new Map<string, Pending>();
let flushTimer: ReturnType<typeof setTimeout> | null = null;
let lastFlush = 0;
let refreshNumber = 0;
let pendingUnknownRefresh: ReturnType<typeof setTimeout> | null = null;

function scheduleFlush() {
  if (flushTimer) return;
  const wait = Math.max(0, FLUSH_MS - (Date.now() - lastFlush));
  flushTimer = setTimeout(flushTransferEvents, wait);
}

// Progress of jobs not announced yet. A worker may report a job of a large folder before the
// page has its announcement; it is applied when that comes, and the list is read only if it does not.
const unannounced = new Map<string, TransferEvent>();

function scheduleUnknownRefresh() {
  // A job queued elsewhere: read the list once instead of guessing its fields.
  if (pendingUnknownRefresh) return;
  pendingUnknownRefresh = setTimeout(() => {
    pendingUnknownRefresh = null;
    flushTransferEvents();
    const { jobsMap } = useTransferStore.getState();
    const missing = [...unannounced.keys()].some((id) => !jobsMap.has(id));
    unannounced.clear();
    if (missing) void useTransferStore.getState().refreshJobs();
  }, 500);
}

/** Applies the gathered events now: the cost is the changed jobs plus one copy of the list. */
export function flushTransferEvents(): void {
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
  lastFlush = Date.now();
  if (pending.size === 0) return;
  const batch = pending;
  pending = new Map();
  const { jobs, jobsMap } = useTransferStore.getState();
  const updated = new Map<string, TransferJob>();
  const moved = new Set<string>();
  const fresh: TransferJob[] = [];
  let unknown = false;
  for (const [id, entry] of batch) {
    const known = jobsMap.get(id);
    let job = entry.job ?? known;
    if (!job) {
      if (entry.event) unannounced.set(id, entry.event);
      unknown = true;
      continue;
    }
    const early = unannounced.get(id);
    if (early) {
      unannounced.delete(id);
      if (!entry.event) job = applyEvent(job, early);
    }
    if (entry.event) job = applyEvent(job, entry.event);
    if (!known) fresh.push(job);
    else if (job === known) continue;
    else if (createdAt(job) !== createdAt(known)) {
      moved.add(id);
      fresh.push(job);
    } else updated.set(id, job);
  }
  if (unknown) scheduleUnknownRefresh();
  const announced = [...batch.values()].some((entry) => entry.job);
  if (fresh.length === 0 && updated.size === 0) {
    if (announced && roomForList()) useTransferStore.setState({ isPanelOpen: true });
    return;
  }
  let rest = jobs;
  if (moved.size > 0) rest = rest.filter((j) => !moved.has(j.id));
  if (updated.size > 0) rest = rest.map((j) => updated.get(j.id) ?? j);
  // A Map copies in a fraction of the time a 10,000-key object spread takes.
  const map = new Map(jobsMap);
  for (const job of fresh) map.set(job.id, job);
  for (const job of updated.values()) map.set(job.id, job);
  useTransferStore.setState({
    jobs: mergeNewest(fresh.length > 1 ? [...fresh].sort(newestFirst) : fresh, rest),
    jobsMap: map,
    ...(announced && roomForList() ? { isPanelOpen: true } : {}),
  });
}

export const useTransferStore = create<TransferState>((set, get) => ({
  jobs: [],
  jobsMap: new Map(),
  isPanelOpen: false,
  isPanelHidden: false,
  addJob: (job) => {
    if (get().jobsMap.has(job.id)) return;
    const jobs = mergeNewest([job], get().jobs);
    set({ jobs, jobsMap: new Map(get().jobsMap).set(job.id, job), ...(roomForList() ? { isPanelOpen: true } : {}) });
  },
  upsertJob: (job) => {
    pending.set(job.id, { job });
    scheduleFlush();
  },
  updateJob: (event) => {
    const entry = pending.get(event.job_id) ?? {};
    // An event without a phase keeps the one an earlier event of this batch brought.
    const phase = event.phase ?? entry.event?.phase;
    pending.set(event.job_id, { ...entry, event: phase == null ? event : { ...event, phase } });
    scheduleFlush();
  },
  refreshJobs: async () => {
    flushTransferEvents();
    const number = ++refreshNumber;
    const before = get().jobsMap;
    try {
      const listed = await transferApi.listTransfers();
      if (number !== refreshNumber) return;
      flushTransferEvents();
      const now = get().jobsMap;
      const merged = new Map<string, TransferJob>();
      for (const job of listed) {
        // Removed locally while the list was read: stays removed.
        if (before.has(job.id) && !now.has(job.id)) continue;
        const current = now.get(job.id);
        merged.set(job.id, current && sameJob(current, job) ? current : job);
      }
      for (const [id, job] of now) {
        if (before.get(id) !== job) merged.set(id, job);
      }
      const jobs = byNewest([...merged.values()]);
      const current = get().jobs;
      if (jobs.length === current.length && jobs.every((job, i) => job === current[i])) return;
      set({ jobs, jobsMap: merged });
    } catch (error) {
      console.error('Failed to refresh jobs:', error);
    }
  },
  cancelJob: async (id) => {
    await transferApi.cancelTransfer(id);
    await get().refreshJobs();
  },
  retryJob: async (id) => {
    await transferApi.retryTransfer(id);
    await get().refreshJobs();
  },
  removeJob: async (id) => {
    await transferApi.removeTransfer(id);
    const jobs = get().jobs.filter((j) => j.id !== id);
    set({ jobs, jobsMap: toMap(jobs) });
  },
  clearCompleted: async () => {
    await transferApi.clearCompletedTransfers();
    await get().refreshJobs();
  },
  togglePanel: () => set((s) => ({ isPanelOpen: !s.isPanelOpen })),
  // Hidden for the rest of the session: new transfers do not bring it back, `showPanel` does.
  hidePanel: () => set({ isPanelHidden: true }),
  showPanel: () => set({ isPanelHidden: false, isPanelOpen: true }),
  setJobs: (jobs) => set({ jobs, jobsMap: toMap(jobs) }),
}));
