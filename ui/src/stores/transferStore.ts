import { create } from 'zustand';
import { transferApi } from '../lib/api';
import type { TransferEvent, TransferJob, TransferStatus } from '../lib/types';

interface TransferState {
  jobs: TransferJob[];
  jobsMap: Record<string, TransferJob>;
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

const byNewest = (jobs: TransferJob[]) => [...jobs].sort((a, b) => createdAt(b) - createdAt(a));
const toMap = (jobs: TransferJob[]) => Object.fromEntries(jobs.map((j) => [j.id, j]));

export function isFinalStatus(status: TransferStatus): boolean {
  return status === 'Completed' || status === 'Cancelled' || (typeof status === 'object' && 'Failed' in status);
}

const sameStatus = (a: TransferStatus, b: TransferStatus) => JSON.stringify(a) === JSON.stringify(b);

export function transferSpeed(job: TransferJob): number {
  const speed = job.bytes_per_second ?? 0;
  return job.status === 'InProgress' && Number.isFinite(speed) && speed > 0 ? speed : 0;
}

export function totalTransferSpeed(jobs: TransferJob[], type?: 'Upload' | 'Download'): number {
  return jobs
    .filter((j) => !j.is_group_root && (!type || j.transfer_type === type))
    .reduce((sum, j) => sum + transferSpeed(j), 0);
}

let refreshNumber = 0;
let pendingUnknownRefresh: ReturnType<typeof setTimeout> | null = null;

export const useTransferStore = create<TransferState>((set, get) => ({
  jobs: [],
  jobsMap: {},
  isPanelOpen: false,
  isPanelHidden: false,
  addJob: (job) => {
    if (get().jobsMap[job.id]) return;
    const jobs = [job, ...get().jobs];
    set({ jobs, jobsMap: toMap(jobs), isPanelOpen: true, isPanelHidden: false });
  },
  upsertJob: (job) => {
    const jobs = byNewest([...get().jobs.filter((j) => j.id !== job.id), job]);
    set({ jobs, jobsMap: toMap(jobs), isPanelOpen: true, isPanelHidden: false });
  },
  updateJob: (event) => {
    const current = get().jobsMap[event.job_id];
    if (!current) {
      // A job queued elsewhere: read the list once instead of guessing its fields.
      if (!pendingUnknownRefresh) {
        pendingUnknownRefresh = setTimeout(() => {
          pendingUnknownRefresh = null;
          void get().refreshJobs();
        }, 500);
      }
      return;
    }
    const unchanged =
      current.processed_bytes === event.processed_bytes &&
      (current.phase ?? null) === (event.phase ?? null) &&
      current.total_bytes === event.total_bytes &&
      (current.bytes_per_second ?? 0) === (event.bytes_per_second ?? 0) &&
      sameStatus(current.status, event.status) &&
      (current.finished_at ?? null) === (event.finished_at ?? null);
    if (unchanged) return;
    const updated: TransferJob = {
      ...current,
      processed_bytes: event.processed_bytes,
      total_bytes: event.total_bytes,
      status: event.status,
      finished_at: event.finished_at,
      phase: event.phase ?? current.phase,
      bytes_per_second: event.status === 'InProgress' ? (event.bytes_per_second ?? 0) : 0,
    };
    const jobs = get().jobs.map((j) => (j.id === updated.id ? updated : j));
    set({ jobs, jobsMap: { ...get().jobsMap, [updated.id]: updated } });
  },
  refreshJobs: async () => {
    const number = ++refreshNumber;
    const before = get().jobsMap;
    try {
      const listed = await transferApi.listTransfers();
      if (number !== refreshNumber) return;
      const now = get().jobsMap;
      const merged: Record<string, TransferJob> = {};
      for (const job of listed) {
        // Removed locally while the list was read: stays removed.
        if (before[job.id] && !now[job.id]) continue;
        merged[job.id] = job;
      }
      for (const [id, job] of Object.entries(now)) {
        if (before[id] !== job) merged[id] = job;
      }
      const jobs = byNewest(Object.values(merged));
      set({ jobs, jobsMap: toMap(jobs) });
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
  hidePanel: () => set({ isPanelHidden: true }),
  showPanel: () => set({ isPanelHidden: false, isPanelOpen: true }),
  setJobs: (jobs) => set({ jobs, jobsMap: toMap(jobs) }),
}));
