// What the transfer pages and the transfer panel derive from the queue's jobs.
import type { Translator } from '../i18n';
import { msg } from '../i18n';
import type { TransferJob } from './types';

export type Direction = 'Upload' | 'Download';

export const isFailed = (job: TransferJob) => typeof job.status === 'object' && job.status !== null && 'Failed' in job.status;
export const failureText = (job: TransferJob) =>
  typeof job.status === 'object' && job.status !== null && 'Failed' in job.status ? job.status.Failed : '';
const EXISTING_OBJECT = /PreconditionFailed|\bstatus 412\b/;

/** The failure as the rows show it: a refused overwrite says what happened and what replaces the object. */
export function failureLine(job: TransferJob, translate: Translator): string {
  const text = failureText(job);
  if (EXISTING_OBJECT.test(text)) {
    return translate(msg('An object with this name already exists, so it was not replaced. "Sync local folder..." replaces it after asking.'));
  }
  return text;
}

export const isActive = (job: TransferJob) => job.status === 'Pending' || job.status === 'InProgress';
export const isFinished = (job: TransferJob) => job.status === 'Completed' || job.status === 'Cancelled' || isFailed(job);

export function jobSize(job: TransferJob): number {
  const total = job.total_bytes ?? 0;
  if (total > 0) return total;
  return job.status === 'Completed' ? (job.processed_bytes ?? 0) : 0;
}

export function jobPercent(job: TransferJob): number {
  if (job.status === 'Completed') return 100;
  const total = job.total_bytes ?? 0;
  const percent = total > 0 ? ((job.processed_bytes ?? 0) / total) * 100 : 0;
  // A job that did not complete never reads as 100 %, even when every byte was sent before the refusal.
  return Math.min(percent, 99);
}

/** An import from a web address whose size is not known yet. */
export const unknownImportSize = (job: TransferJob) =>
  job.url_import != null && !((job.total_bytes ?? 0) > 0) && job.status !== 'Completed';

export const timeOf = (value: TransferJob['created_at']): number => {
  if (typeof value === 'number') return value;
  if (typeof value === 'string') {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? 0 : parsed;
  }
  return 0;
};

const lastSegment = (key: string) => key.split('/').filter(Boolean).pop() ?? key;
export const jobName = (job: TransferJob) => lastSegment(job.key ?? '');

/** The folder of a key: up to and including its last "/", empty at the root. */
export const keyFolder = (key: string) => key.slice(0, key.lastIndexOf('/') + 1);

/** Elapsed time on the uploads page: 850ms, 42s, 3m 5s, 1h 0m 7s. */
export function formatUploadElapsed(ms: number): string {
  if (ms < 1000) return `${Math.max(0, Math.round(ms))}ms`;
  const seconds = Math.floor(ms / 1000);
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

/** Elapsed time on the downloads page: 850ms, 4.2s, 3m 5s, 2h 10m. */
export function formatDownloadElapsed(ms: number): string {
  if (ms < 1000) return `${Math.max(0, Math.round(ms))}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m ${Math.floor((ms % 60_000) / 1000)}s`;
  return `${Math.floor(ms / 3_600_000)}h ${Math.floor((ms % 3_600_000) / 60_000)}m`;
}

/** How long a download has run: "Just now", minutes, hours, or its start date after a day. */
export function formatRunningSince(createdAt: number, now: number, t: Translator, locale: string): string {
  const ms = now - createdAt;
  if (ms < 60_000) return t('Just now');
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m`;
  if (ms < 86_400_000) return `${Math.floor(ms / 3_600_000)}h`;
  return new Date(createdAt).toLocaleDateString(locale);
}

const PHASES: Record<string, string> = {
  'Fetching source': msg('Fetching source'),
  'Retrying source': msg('Retrying source'),
  'Uploading to S3': msg('Uploading to S3'),
};

export function transferPhaseLabel(translate: Translator, phase: string | null | undefined): string {
  if (!phase) return '';
  return PHASES[phase] ? translate(PHASES[phase]) : phase;
}

/** The folder a folder upload went to, from its group name and its keys. */
export function uploadedFolder(bucket: string, groupName: string | null | undefined, keys: string[]): string {
  const marker = `s3://${bucket}/`;
  if (groupName?.startsWith(marker)) {
    const named = groupName.slice(marker.length);
    if (keys.every((k) => k.startsWith(named))) {
      if (named && !named.endsWith('/')) {
        if (keys.every((k) => k.startsWith(`${named}/`))) return `${named}/`;
      } else {
        const segments = new Set(keys.map((k) => k.slice(named.length).split('/')[0]));
        const [segment] = [...segments];
        if (segments.size === 1 && segment && keys.every((k) => k.length > named.length + segment.length)) {
          return `${named}${segment}/`;
        }
        return named;
      }
    }
  }
  if (keys.length === 0) return '';
  let folder = keyFolder(keys[0]);
  while (folder && !keys.every((k) => k.startsWith(folder))) folder = keyFolder(folder.slice(0, -1));
  return folder;
}

export interface TransferGroup {
  id: string;
  name: string;
  time: number;
  jobs: TransferJob[];
}

export interface TransferList {
  groups: TransferGroup[];
  singles: TransferJob[];
}

const newestFirst = (jobs: TransferJob[]) => jobs.every((job, i) => i === 0 || timeOf(jobs[i - 1].created_at) >= timeOf(job.created_at));

/** Jobs of one direction, newest first, with the jobs of each folder transfer gathered into a group. */
export function buildTransferList(jobs: TransferJob[], type: Direction): TransferList {
  const own = jobs.filter((j) => j.transfer_type === type && !j.is_group_root);
  // The store keeps its list newest first; only another order is sorted here.
  if (!newestFirst(own)) own.sort((a, b) => timeOf(b.created_at) - timeOf(a.created_at));
  const groups = new Map<string, TransferGroup>();
  const singles: TransferJob[] = [];
  for (const job of own) {
    const groupId = typeof job.parent_group_id === 'string' && job.parent_group_id ? job.parent_group_id : null;
    if (!groupId) {
      singles.push(job);
      continue;
    }
    let group = groups.get(groupId);
    if (!group) {
      const name = typeof job.group_name === 'string' && job.group_name ? job.group_name : msg('Unknown Group');
      group = { id: groupId, name, time: 0, jobs: [] };
      groups.set(groupId, group);
    }
    group.jobs.push(job);
    group.time = Math.max(group.time, timeOf(job.created_at));
  }
  return { groups: [...groups.values()].sort((a, b) => b.time - a.time), singles };
}

export type ChipColor = 'success' | 'info' | 'default' | 'error' | 'warning';

export interface GroupSummary {
  active: number;
  failed: number;
  cancelled: number;
  allFinished: boolean;
  size: number;
  percent: number;
  started: number | null;
  finished: number | null;
  label: string;
  labelValues: Record<string, number>;
  color: ChipColor;
}

export function summariseGroup(jobs: TransferJob[], type: Direction): GroupSummary {
  // One pass: a folder transfer may hold tens of thousands of jobs and is summed on every batch.
  let active = 0;
  let failed = 0;
  let cancelled = 0;
  let completed = 0;
  let size = 0;
  let processed = 0;
  let first = Infinity;
  let last = 0;
  for (const job of jobs) {
    if (isActive(job)) active++;
    else if (isFailed(job)) failed++;
    else if (job.status === 'Cancelled') cancelled++;
    if (job.status === 'Completed') completed++;
    size += jobSize(job);
    processed += job.processed_bytes ?? 0;
    const start = timeOf(job.created_at);
    if (start > 0 && start < first) first = start;
    last = Math.max(last, timeOf(job.finished_at));
  }
  const allFinished = jobs.every(isFinished);
  const allCompleted = completed === jobs.length;
  const percent = allCompleted ? 100 : size > 0 ? (processed / size) * 100 : 0;
  const started = first < Infinity ? first : null;
  const finished = allFinished && last > 0 ? last : null;
  let label: string;
  let labelValues: Record<string, number> = {};
  let color: ChipColor;
  if (active > 0) {
    label = type === 'Upload' ? msg('Uploading ({count})') : msg('Downloading ({count})');
    labelValues = { count: active };
    color = 'info';
  } else if (failed > 0) {
    label = msg('Failed ({count})');
    labelValues = { count: failed };
    color = 'error';
  } else if (cancelled > 0 && cancelled === jobs.length) {
    label = msg('Cancelled ({count})');
    labelValues = { count: cancelled };
    color = 'default';
  } else if (cancelled > 0) {
    label = msg('Partial ({count} cancelled)');
    labelValues = { count: cancelled };
    color = 'warning';
  } else {
    label = msg('Completed');
    color = 'success';
  }
  return { active, failed, cancelled, allFinished, size, percent, started, finished, label, labelValues, color };
}

/** The panel's list: at most 8 jobs, the active ones first. */
export function panelJobs(jobs: TransferJob[]): TransferJob[] {
  const shown = jobs.filter((j) => !j.is_group_root);
  return [...shown.filter(isActive), ...shown.filter((j) => !isActive(j))].slice(0, 8);
}
