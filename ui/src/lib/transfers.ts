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

/** The bytes a job's progress counts up to. */
function jobWork(job: TransferJob): number {
  const total = job.total_bytes ?? 0;
  if (total > 0) return total;
  return job.status === 'Completed' ? (job.processed_bytes ?? 0) : 0;
}

/** The size of the file a job moves: a copy or version restore counts its source once read and once sent. */
export function jobSize(job: TransferJob): number {
  const source = (job.remote_source as { size?: unknown } | null | undefined)?.size;
  return typeof source === 'number' && source >= 0 ? source : jobWork(job);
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
        const segment = commonSegment(keys, named.length);
        return segment ? `${named}${segment}/` : named;
      }
    }
  }
  if (keys.length === 0) return '';
  let folder = keyFolder(keys[0]);
  while (folder && !keys.every((k) => k.startsWith(folder))) folder = keyFolder(folder.slice(0, -1));
  return folder;
}

/** The one folder every key has right after `from`, or '' when they differ or a key ends there; one pass, stopping at the first that differs. */
function commonSegment(keys: string[], from: number): string {
  if (keys.length === 0) return '';
  const first = keys[0];
  const slash = first.indexOf('/', from);
  const end = slash < 0 ? first.length : slash;
  const segment = first.slice(from, end);
  if (!segment || slash < 0) return '';
  for (const key of keys) {
    if (key.length <= end || key[end] !== '/' || !key.startsWith(segment, from)) return '';
  }
  return segment;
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
  /** Whether a job of the group is sending now, and the sum of their speeds. */
  running: boolean;
  speed: number;
  /** Whether a job of the group completed, so the uploaded folder can be opened. */
  anyCompleted: boolean;
  label: string;
  labelValues: Record<string, number>;
  color: ChipColor;
}

/** What a group's summary is made of, gathered one job at a time. */
interface Tally {
  count: number;
  active: number;
  failed: number;
  cancelled: number;
  completed: number;
  finished: number;
  running: number;
  speed: number;
  size: number;
  work: number;
  processed: number;
  first: number;
  last: number;
}

const emptyTally = (): Tally => ({
  count: 0,
  active: 0,
  failed: 0,
  cancelled: 0,
  completed: 0,
  finished: 0,
  running: 0,
  speed: 0,
  size: 0,
  work: 0,
  processed: 0,
  first: Infinity,
  last: 0,
});

function tallyJob(tally: Tally, job: TransferJob): void {
  tally.count++;
  if (isActive(job)) tally.active++;
  else if (isFailed(job)) tally.failed++;
  else if (job.status === 'Cancelled') tally.cancelled++;
  if (job.status === 'Completed') tally.completed++;
  if (isFinished(job)) tally.finished++;
  if (job.status === 'InProgress') {
    tally.running++;
    const speed = job.bytes_per_second ?? 0;
    if (Number.isFinite(speed) && speed > 0) tally.speed += speed;
  }
  tally.size += jobSize(job);
  tally.work += jobWork(job);
  tally.processed += job.processed_bytes ?? 0;
  const start = timeOf(job.created_at);
  if (start > 0 && start < tally.first) tally.first = start;
  tally.last = Math.max(tally.last, timeOf(job.finished_at));
}

function summaryOf(tally: Tally, type: Direction): GroupSummary {
  const { active, failed, cancelled, count } = tally;
  const allFinished = tally.finished === count;
  const percent = tally.completed === count ? 100 : tally.work > 0 ? (tally.processed / tally.work) * 100 : 0;
  const started = tally.first < Infinity ? tally.first : null;
  const finished = allFinished && tally.last > 0 ? tally.last : null;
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
  } else if (cancelled > 0 && cancelled === count) {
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
  return {
    active,
    failed,
    cancelled,
    allFinished,
    size: tally.size,
    percent,
    started,
    finished,
    running: tally.running > 0,
    speed: tally.speed,
    anyCompleted: tally.completed > 0,
    label,
    labelValues,
    color,
  };
}

export function summariseGroup(jobs: TransferJob[], type: Direction): GroupSummary {
  const tally = emptyTally();
  for (const job of jobs) tallyJob(tally, job);
  return summaryOf(tally, type);
}

export interface TransferGroup {
  id: string;
  name: string;
  time: number;
  jobs: TransferJob[];
  summary: GroupSummary;
}

/** The counts of a page's heading and footer. */
export interface TransferCounts {
  /** Jobs of the direction, group roots left out. */
  total: number;
  active: number;
  failed: number;
  cancelled: number;
  finished: number;
  /** Bytes sent and to send of the active jobs. */
  processed: number;
  size: number;
}

export interface TransferList {
  groups: TransferGroup[];
  singles: TransferJob[];
  counts: TransferCounts;
}

/**
 * Jobs of one direction, newest first, with the jobs of each folder transfer gathered into a
 * group, each group summed up and the page counted on the way: it runs on every batch of a
 * folder of tens of thousands of files, so nothing walks them again.
 */
export function buildTransferList(jobs: TransferJob[], type: Direction): TransferList {
  const counts: TransferCounts = { total: 0, active: 0, failed: 0, cancelled: 0, finished: 0, processed: 0, size: 0 };
  const own: TransferJob[] = [];
  let ordered = true;
  let previous = Infinity;
  for (const job of jobs) {
    if (job.transfer_type !== type || job.is_group_root) continue;
    own.push(job);
    const time = timeOf(job.created_at);
    if (time > previous) ordered = false;
    previous = time;
    if (isActive(job)) {
      counts.active++;
      counts.processed += job.processed_bytes ?? 0;
      counts.size += job.total_bytes ?? 0;
    } else if (isFinished(job)) {
      counts.finished++;
      if (isFailed(job)) counts.failed++;
      else if (job.status === 'Cancelled') counts.cancelled++;
    }
  }
  counts.total = own.length;
  // The store keeps its list newest first; only another order is sorted here.
  if (!ordered) own.sort((a, b) => timeOf(b.created_at) - timeOf(a.created_at));
  const groups = new Map<string, Omit<TransferGroup, 'summary'> & { tally: Tally }>();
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
      group = { id: groupId, name, time: 0, jobs: [], tally: emptyTally() };
      groups.set(groupId, group);
    }
    group.jobs.push(job);
    group.time = Math.max(group.time, timeOf(job.created_at));
    tallyJob(group.tally, job);
  }
  const summed = [...groups.values()].map(({ tally, ...group }) => ({ ...group, summary: summaryOf(tally, type) }));
  return { groups: summed.sort((a, b) => b.time - a.time), singles, counts };
}

/** The panel's list: at most 8 jobs, the active ones first. */
export function panelJobs(jobs: TransferJob[]): TransferJob[] {
  const shown = jobs.filter((j) => !j.is_group_root);
  return [...shown.filter(isActive), ...shown.filter((j) => !isActive(j))].slice(0, 8);
}
