// The pure rules of the restore dialogs.
import type { ConnectionView, KeyFileInfo, Place, Snapshot } from './types';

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
