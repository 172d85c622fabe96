// The pure rules of the restore dialogs.
import type { ConnectionView, KeyFileInfo, Place, Progress, RunRecord, Snapshot } from './types';

const two = (n: number) => String(n).padStart(2, '0');

/** A local date and time to the minute, as a date-time field shows it. */
export function localDateTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The field's local time as an ISO 8601 UTC text, or null when it does not parse. */
export function isoFromLocal(text: string): string | null {
  const ms = new Date(text).getTime();
  return Number.isNaN(ms) ? null : new Date(ms).toISOString();
}

export const encryptedEligible = (connections: readonly ConnectionView[]) =>
  connections.filter((c) => c.kind.type !== 'onedrive' && c.kind.type !== 'google_drive');

export type ImportWhere = 'local' | 'connection';

export interface ImportChoices {
  profileId: string;
  where: ImportWhere;
  localPath: string;
  connectionId: string;
  connectionPath: string;
}

/** The choices right after a key file was read. */
export function choicesAfterRead(info: KeyFileInfo, connections: readonly ConnectionView[], profileId: string): ImportChoices {
  const server = info.kind === 'server';
  return {
    profileId,
    where: server ? 'connection' : 'local',
    localPath: info.kind === 'local' ? info.path : '',
    connectionId: encryptedEligible(connections)[0]?.id ?? '',
    connectionPath: server ? info.path : '',
  };
}

export function importPlace(info: KeyFileInfo | null, choices: ImportChoices): Place | null {
  if (!info) return null;
  if (info.kind === 'storage')
    return choices.profileId ? { kind: 'storage', profile_id: choices.profileId, bucket: info.bucket, prefix: info.prefix } : null;
  if (choices.where === 'local') return choices.localPath ? { kind: 'local', path: choices.localPath } : null;
  return choices.connectionId && choices.connectionPath
    ? { kind: 'connection', connection_id: choices.connectionId, path: choices.connectionPath }
    : null;
}

/** A snapshot is restored from its only path when it has exactly one. */
export const snapshotRoot = (snapshot: Pick<Snapshot, 'paths'>) => (snapshot.paths.length === 1 ? snapshot.paths[0] : null);

export interface RunningRestore {
  id: string;
  /** The record's name; null while only its progress has arrived. */
  name: string | null;
}

/**
 * Every restore that runs: the history's running records without a plan, and a restore known so far
 * only by its progress (a plan's run always names its plan), until the history holds its record.
 */
export function runningRestores(history: readonly RunRecord[], progress: Readonly<Record<string, Progress>>): RunningRestore[] {
  const known = new Set(history.map((r) => r.id));
  const out: RunningRestore[] = history.filter((r) => r.status === 'running' && !r.job_id).map((r) => ({ id: r.id, name: r.name }));
  for (const p of Object.values(progress)) if (!p.job_id && !known.has(p.run_id)) out.push({ id: p.run_id, name: null });
  return out;
}
