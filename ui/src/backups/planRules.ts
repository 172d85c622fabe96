// The plan editor's rules: new plans and sources, the problems that block saving, the plan sent on save.
import { t } from '../i18n';
import { placeContains, sourcePlace } from './labels';
import type {
  ConnectionType,
  ConnectionView,
  DatabaseEngine,
  DatabaseSource,
  ImagePlatform,
  ImageSource,
  JobSpec,
  Place,
  Source,
  Target,
} from './types';

export type SourceChoice =
  | 'local'
  | 'storage'
  | ConnectionType
  | DatabaseEngine
  | ImagePlatform;

export const CONNECTION_TYPES: ConnectionType[] = ['sftp', 'smb', 'webdav', 'ftps', 'onedrive', 'google_drive'];
export const DATABASE_ENGINES: DatabaseEngine[] = ['postgres', 'mysql', 'sqlserver', 'mongodb'];
const PLATFORMS: ImagePlatform[] = ['kvm', 'lvm', 'openstack', 'collector'];
const DEFAULT_PORTS: Record<DatabaseEngine, number> = { postgres: 5432, mysql: 3306, sqlserver: 1433, mongodb: 27017 };

export const DEFAULT_EXCLUDE = ['*.tmp', '~$*', '.DS_Store', 'Thumbs.db', 'desktop.ini'];
export const MAX_TARGETS = 10;

const isDatabase = (source: Source): source is DatabaseSource => source.kind === 'database';
const isImage = (source: Source): source is ImageSource => source.kind === 'image';

export const storagePlace = (profileId: string): Place => ({ kind: 'storage', profile_id: profileId, bucket: '', prefix: '' });

export function newTarget(source: Source, profileId: string | null): Target {
  return {
    id: '',
    destination: profileId ? storagePlace(profileId) : { kind: 'local', path: '' },
    schedule: { kind: 'daily', hour: 2, minute: 0 },
    engine: isDatabase(source) ? 'encrypted' : 'files',
    mode: 'copy',
    skip_existing: false,
    retention: { last: 0, daily: 7, weekly: 4, monthly: 12, yearly: 5 },
    keep: isImage(source) ? 4 : 14,
    bandwidth_kib: 0,
  };
}

/** A destination added beside others: a weekly copy to a drive of this computer. */
export function addedTarget(source: Source, profileId: string | null): Target {
  return {
    ...newTarget(source, profileId),
    destination: { kind: 'local', path: '' },
    schedule: { kind: 'weekly', weekday: 6, hour: 23, minute: 0 },
  };
}

export function newSpec(profileId: string | null): JobSpec {
  const source: Source = { kind: 'local', path: '' };
  return {
    name: '',
    source,
    targets: [newTarget(source, profileId)],
    include: [],
    exclude: [...DEFAULT_EXCLUDE],
    guard: { max_changed_percent: 20, max_changed_files: 500 },
    data_kind: 'business_data',
    before_command: '',
    use_vss: false,
  };
}

export function choiceOf(source: Source, connections: readonly ConnectionView[]): SourceChoice {
  switch (source.kind) {
    case 'local':
    case 'storage':
      return source.kind;
    case 'connection':
      return connections.find((c) => c.id === source.connection_id)?.kind.type ?? 'sftp';
    case 'database':
      return source.engine;
    case 'image':
      return source.platform;
  }
}

export function newSource(
  choice: SourceChoice,
  profileId: string | null,
  connections: readonly ConnectionView[],
  collectors: readonly { id: string }[] = [],
): Source {
  if (choice === 'local') return { kind: 'local', path: '' };
  if (choice === 'storage') return { kind: 'storage', profile_id: profileId ?? '', bucket: '', prefix: '' };
  if ((CONNECTION_TYPES as string[]).includes(choice)) {
    const first = connections.find((c) => c.kind.type === choice);
    return { kind: 'connection', connection_id: first?.id ?? '', path: '' };
  }
  if ((DATABASE_ENGINES as string[]).includes(choice)) {
    const engine = choice as DatabaseEngine;
    return {
      kind: 'database',
      engine,
      host: '',
      port: DEFAULT_PORTS[engine],
      user: '',
      tls: 'prefer',
      databases: [],
      windows_auth: false,
      server_folder: '',
      local_folder: '',
      auth_database: engine === 'mongodb' ? 'admin' : '',
    };
  }
  const platform = choice as ImagePlatform;
  const base = {
    kind: 'image' as const,
    platform,
    machines: [],
    auth_url: '',
    credential_id: '',
    region: '',
    tls_insecure: false,
    exclude: [],
  };
  if (platform === 'collector')
    return { ...base, connection_id: '', temp_dir: '', sudo: false, snapshot_size: '', collector_id: collectors[0]?.id ?? '' };
  const sftp = platform === 'openstack' ? undefined : connections.find((c) => c.kind.type === 'sftp');
  return { ...base, connection_id: sftp?.id ?? '', temp_dir: '/var/tmp/kel-data', sudo: true, snapshot_size: '10G', collector_id: '' };
}

export const isPlatform = (choice: SourceChoice) => (PLATFORMS as string[]).includes(choice);

/** The plan after its source changed: destinations and the kind of data follow the new source. */
export function changeSource(spec: JobSpec, source: Source): JobSpec {
  const old = spec.source;
  const targets = spec.targets.map((target) => {
    const next = { ...target };
    if (isImage(source)) {
      next.engine = 'files';
      if (!isImage(old)) next.keep = 4;
    } else {
      if (isImage(old)) next.keep = 14;
      if (source.kind === 'local' || isDatabase(source)) {
        if (isDatabase(source) && !isDatabase(old)) next.engine = 'encrypted';
      } else {
        next.engine = 'files';
      }
    }
    return next;
  });
  const data_kind = isDatabase(source)
    ? 'database'
    : isImage(source)
      ? 'server_image'
      : spec.data_kind === 'database' || spec.data_kind === 'server_image'
        ? 'business_data'
        : spec.data_kind;
  return { ...spec, source, targets, data_kind };
}

const isCloud = (connection: ConnectionView | undefined) =>
  connection?.kind.type === 'onedrive' || connection?.kind.type === 'google_drive';

export const isReadOnly = (connection: ConnectionView | undefined) =>
  connection !== undefined &&
  (connection.kind.type === 'onedrive' || connection.kind.type === 'google_drive') &&
  connection.kind.read_only;

export function destinationProblem(
  target: Target,
  source: Source,
  connections: readonly ConnectionView[],
): string | null {
  const place = target.destination;
  const connection = place.kind === 'connection' ? connections.find((c) => c.id === place.connection_id) : undefined;
  if (place.kind === 'local' && !place.path) return t('Choose the folder on this computer.');
  if (place.kind === 'storage' && (!place.profile_id || !place.bucket)) return t('Choose the storage profile and bucket.');
  if (place.kind === 'connection') {
    if (!place.connection_id) return t('Choose the connection.');
    if (isReadOnly(connection))
      return t('This connection was signed in with read-only access, so files cannot be copied into it.');
  }
  const from = sourcePlace(source);
  if (from && (placeContains(from, place) || placeContains(place, from)))
    return t('The destination is the source folder, or inside it.');
  if (target.engine === 'encrypted') {
    const r = target.retention;
    if (!r.last && !r.daily && !r.weekly && !r.monthly && !r.yearly) return t('Keep at least one snapshot.');
    if (place.kind === 'storage' && !place.prefix)
      return t('Choose or add an empty folder in the bucket for the encrypted backup.');
    if (place.kind === 'connection' && /^\/*$/.test(place.path))
      return t('Choose a folder on the server for the encrypted backup.');
    if (place.kind === 'connection' && isCloud(connection))
      return t(
        'Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive or Google Drive.',
      );
  }
  if ((isDatabase(source) || isImage(source)) && target.engine === 'files' && target.keep < 1)
    return t('Keep at least one copy.');
  return null;
}

// 'typing': a number field the user is typing in holds no number yet.
export type ProblemPlace = 'name' | 'source' | 'destinations' | 'typing' | { target: number };

export interface PlanProblem {
  text: string;
  place: ProblemPlace;
}

function sourceProblem(source: Source): string | null {
  switch (source.kind) {
    case 'local':
      return source.path ? null : t('Choose the folder to back up.');
    case 'storage':
      return source.profile_id && source.bucket ? null : t('Choose the bucket to back up.');
    case 'connection':
      return source.connection_id ? null : t('Choose the connection to back up from.');
    case 'database':
      if (!source.host || !source.port) return t('Enter the database server and port.');
      if (!source.user && !source.windows_auth && source.engine !== 'mongodb') return t('Enter the database user.');
      if (source.engine === 'sqlserver' && !source.server_folder.trim())
        return t('Enter the folder SQL Server writes backups to.');
      return null;
    case 'image':
      if (source.platform === 'collector') {
        if (!source.collector_id) return t('Choose the server, or add one with K-EL Secure Data Collector.');
      } else if (source.platform === 'openstack') {
        if (!source.auth_url || !source.credential_id)
          return t('Enter the Identity (Keystone) address and the application credential ID.');
      } else {
        if (!source.connection_id) return t('Choose the connection to the server.');
        if (!source.temp_dir.startsWith('/')) return t('The temporary folder on the server must start with /.');
      }
      if (source.platform !== 'collector' && source.machines.length === 0)
        return source.platform === 'lvm' ? t('Choose the volumes to back up.') : t('Choose the machines to back up.');
      return null;
  }
}

export function planProblem(
  spec: JobSpec,
  connections: readonly ConnectionView[],
  secretTyped: boolean,
  hasSavedSecret: boolean,
): PlanProblem | null {
  if (!spec.name.trim()) return { text: t('Give the plan a name.'), place: 'name' };
  const source = sourceProblem(spec.source);
  if (source) return { text: source, place: 'source' };
  if (spec.source.kind === 'image' && spec.source.platform === 'openstack' && !secretTyped && !hasSavedSecret)
    return { text: t('Enter the application credential secret.'), place: 'source' };
  if (spec.targets.length === 0) return { text: t('Add a destination.'), place: 'destinations' };
  for (const [index, target] of spec.targets.entries()) {
    const problem = destinationProblem(target, spec.source, connections);
    if (problem)
      return { text: t('Destination {index}: {problem}', { index: index + 1, problem }), place: { target: index } };
  }
  return null;
}

const lines = (text: string) =>
  text
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean);

export const needsSecret = (source: Source) =>
  (isDatabase(source) && !source.windows_auth) || (isImage(source) && source.platform === 'openstack');

export const isEncryptedLocal = (spec: JobSpec) =>
  spec.source.kind === 'local' && spec.targets.some((target) => target.engine === 'encrypted');

export interface EditorTexts {
  skip: string;
  only: string;
  secret: string;
}

/** What "Save" sends: the edited spec cleaned up, and the typed secret when one is needed. */
export function specToSave(spec: JobSpec, texts: EditorTexts): { spec: JobSpec; sourceSecret: string | null } {
  const filtered = sourcePlace(spec.source) !== null;
  const encryptedLocal = isEncryptedLocal(spec);
  return {
    spec: {
      ...spec,
      name: spec.name.trim(),
      exclude: filtered ? lines(texts.skip) : [],
      include: filtered && !encryptedLocal ? lines(texts.only) : [],
      before_command: spec.before_command.trim(),
      use_vss: encryptedLocal && spec.use_vss,
      targets: spec.targets.map((target) => ({
        ...target,
        skip_existing: target.mode === 'copy' && target.engine === 'files' && target.skip_existing,
      })),
    },
    sourceSecret: needsSecret(spec.source) && texts.secret ? texts.secret : null,
  };
}

/** Line breaks typed or pasted into the command to run first become blanks. */
export const oneLine = (text: string) => text.replace(/\r\n|[\r\n]/g, ' ');

/** The destination after its kind changed: a fresh place of that kind. */
export function placeOfKind(
  kind: Place['kind'],
  engine: Target['engine'],
  profileId: string | null,
  connections: readonly ConnectionView[],
): Place {
  if (kind === 'local') return { kind: 'local', path: '' };
  if (kind === 'storage') return storagePlace(profileId ?? '');
  const usable = connections.find((c) => !isReadOnly(c) && !(engine === 'encrypted' && isCloud(c)));
  return { kind: 'connection', connection_id: usable?.id ?? '', path: '' };
}


export interface FolderSyncChoice {
  folder: string;
  profileId: string;
  bucket: string;
  prefix: string;
  skipExisting: boolean;
  include: string[];
  exclude: string[];
}

/** A new plan that does on a schedule what the folder-sync dialog does once. */
export function planFromFolderSync(choice: FolderSyncChoice): JobSpec {
  const spec = newSpec(choice.profileId);
  const last = choice.folder.split(/[/\\]/).filter(Boolean).pop() ?? t('Folder');
  const source: Source = { kind: 'local', path: choice.folder };
  return {
    ...spec,
    name: t('{name} backup', { name: last }),
    source,
    targets: [
      {
        ...spec.targets[0],
        destination: { kind: 'storage', profile_id: choice.profileId, bucket: choice.bucket, prefix: choice.prefix },
        skip_existing: choice.skipExisting,
      },
    ],
    include: choice.include,
    exclude: choice.exclude,
  };
}
