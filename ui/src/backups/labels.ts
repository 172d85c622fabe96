// Words, dates and judgements that the backup pages show for the plan model.
import { localeTag, msg, t } from '../i18n';
import type { Profile } from '../lib/types';
import { useCollectorStore } from '../stores/collectorStore';
import type {
  BackupEngine,
  ConnectionKind,
  ConnectionView,
  DataKind,
  DatabaseEngine,
  ImagePlatform,
  JobSpec,
  Place,
  RunStatus,
  Schedule,
  Source,
  SyncJob,
  Target,
  TargetState,
  Trigger,
} from './types';

export type ChipColor = 'default' | 'success' | 'warning' | 'error' | 'info';

export const DATA_KINDS: DataKind[] = ['business_data', 'database', 'system_config', 'server_image'];

const WEEKDAYS = [
  msg('Monday'),
  msg('Tuesday'),
  msg('Wednesday'),
  msg('Thursday'),
  msg('Friday'),
  msg('Saturday'),
  msg('Sunday'),
];

export const weekdays = (): string[] => WEEKDAYS.map((day) => t(day));

export function monthNames(): string[] {
  const format = new Intl.DateTimeFormat(localeTag(), { month: 'long' });
  return Array.from({ length: 12 }, (_, month) => format.format(new Date(2001, month, 1)));
}

const DATA_KIND_LABELS: Record<DataKind, string> = {
  business_data: msg('Business data and information'),
  database: msg('Database'),
  system_config: msg('System configuration files'),
  server_image: msg('Server operating system backup'),
};

const DATA_KIND_HINTS: Record<DataKind, string> = {
  business_data: msg('Documents, spreadsheets, media and other files people work with.'),
  database: msg(
    'Dump the database to a folder with the command to run first, then back up that folder. Encrypted backups are recommended.',
  ),
  system_config: msg(
    'Configuration folders of servers and applications, such as /etc or an application settings folder.',
  ),
  server_image: msg(
    'Image files made by your system backup tool (Windows Server Backup, a VM snapshot export…), backed up from the folder they are written to.',
  ),
};

export const dataKindLabel = (kind: DataKind) => t(DATA_KIND_LABELS[kind] ?? kind);
export const dataKindHint = (kind: DataKind) => t(DATA_KIND_HINTS[kind] ?? '');

/** How a destination keeps its copies, in the words of the plan's own card: a database or image plan writes no files as they are. */
export function engineLabel(engine: BackupEngine, sourceKind?: string): string {
  if (engine === 'encrypted') return t('Encrypted snapshots');
  if (sourceKind === 'database') return t('Dump files');
  if (sourceKind === 'image') return t('qcow2 images');
  return t('Files as they are');
}

const KIND_LABELS: Record<ConnectionKind['type'], string> = {
  sftp: 'SFTP',
  smb: 'SMB',
  webdav: 'WebDAV',
  ftps: 'FTPS',
  onedrive: 'OneDrive',
  google_drive: 'Google Drive',
};

export const kindLabel = (kind: Pick<ConnectionKind, 'type'>) => KIND_LABELS[kind.type] ?? kind.type;

const DATABASE_LABELS: Record<DatabaseEngine, string> = {
  postgres: 'PostgreSQL',
  mysql: 'MySQL / MariaDB',
  sqlserver: 'SQL Server',
  mongodb: 'MongoDB',
};

export const databaseLabel = (engine: DatabaseEngine) => DATABASE_LABELS[engine] ?? engine;

const PLATFORM_LABELS: Record<ImagePlatform, string> = {
  kvm: msg('KVM / libvirt virtual machines'),
  openstack: msg('OpenStack instances'),
  lvm: msg('Linux server (LVM)'),
  collector: msg('Server (K-EL Secure Data Collector)'),
};

export const platformLabel = (platform: ImagePlatform) => t(PLATFORM_LABELS[platform] ?? platform);

const STATUS_LABELS: Record<RunStatus, string> = {
  running: msg('Running'),
  completed: msg('Completed'),
  warning: msg('Completed with warnings'),
  failed: msg('Failed'),
  blocked: msg('Stopped by the ransomware guard'),
  skipped: msg('Skipped'),
  cancelled: msg('Cancelled'),
};

export const statusLabel = (status: RunStatus) => t(STATUS_LABELS[status] ?? status);

export function statusColor(status: RunStatus): ChipColor {
  switch (status) {
    case 'completed':
      return 'success';
    case 'warning':
    case 'skipped':
      return 'warning';
    case 'failed':
    case 'blocked':
      return 'error';
    case 'running':
      return 'info';
    default:
      return 'default';
  }
}

const TRIGGER_LABELS: Record<Trigger, string> = {
  manual: msg('Run by hand'),
  schedule: msg('Scheduled'),
  catch_up: msg('Catch-up after the computer was off'),
  approved: msg('Approved after review'),
  restore: msg('Restore'),
  restore_test: msg('Restore test'),
};

export const triggerLabel = (trigger: Trigger) => t(TRIGGER_LABELS[trigger] ?? trigger);

export function connectionDetail(kind: ConnectionKind): string {
  switch (kind.type) {
    case 'sftp':
      return `${kind.user}@${kind.host}:${kind.port}` + (kind.key_file ? ` · ${t('key file')}` : '');
    case 'smb':
      return `${kind.user ? `${kind.user}@` : ''}${kind.host}:${kind.port}`;
    case 'webdav':
      return kind.url;
    case 'ftps':
      return `${kind.user}@${kind.host}:${kind.port} · ${kind.implicit_tls ? t('implicit TLS') : t('explicit TLS')}`;
    case 'onedrive':
      return `${kind.account} · ${kind.drive_name}` + (kind.read_only ? ` · ${t('read-only')}` : '');
    case 'google_drive':
      return (
        `${kind.account} · ${kind.shared_drive_name || t('My Drive')}` + (kind.read_only ? ` · ${t('read-only')}` : '')
      );
  }
}

type Named = Pick<ConnectionView, 'id' | 'name' | 'kind'>;

const findConnection = (connections: readonly Named[], id: string) => connections.find((c) => c.id === id);

export function placeLabel(place: Place, connections: readonly Named[], profiles: readonly Pick<Profile, 'id' | 'name'>[]) {
  switch (place.kind) {
    case 'local':
      return place.path;
    case 'storage': {
      const profile = profiles.find((p) => p.id === place.profile_id);
      return `${profile ? `${profile.name} › ` : ''}${place.bucket}/${place.prefix}`;
    }
    case 'connection': {
      const connection = findConnection(connections, place.connection_id);
      return `${connection ? connection.name : t('Deleted connection')}: /${place.path.replace(/^\/+/, '')}`;
    }
  }
}

export function placeKindLabel(place: Place, connections: readonly Named[]): string {
  if (place.kind === 'local') return t('This computer');
  if (place.kind === 'storage') return t('Object storage');
  const connection = findConnection(connections, place.connection_id);
  return connection ? kindLabel(connection.kind) : t('Connection');
}

const collectorName = (id: string) =>
  useCollectorStore.getState().collectors.find((c) => c?.id === id)?.name;

export function sourceLabel(
  source: Source,
  connections: readonly Named[],
  profiles: readonly Pick<Profile, 'id' | 'name'>[],
): string {
  if (source.kind === 'database') {
    const user = source.windows_auth ? '' : `${source.user}@`;
    const databases = source.databases.length ? source.databases.join(', ') : t('all databases');
    return `${databaseLabel(source.engine)} · ${user}${source.host}:${source.port} · ${databases}`;
  }
  if (source.kind === 'image') {
    if (source.platform === 'collector') {
      const name = collectorName(source.collector_id) ?? t('Unpaired server');
      const disks = source.machines.length ? source.machines.join(', ') : t('all disks');
      return `${platformLabel(source.platform)} · ${name} · ${disks}`;
    }
    const host =
      source.platform === 'openstack'
        ? source.auth_url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/[/?#].*$/, '')
        : (findConnection(connections, source.connection_id)?.name ?? t('Deleted connection'));
    return `${platformLabel(source.platform)} · ${host} · ${source.machines.join(', ')}`;
  }
  return `${placeKindLabel(source, connections)} · ${placeLabel(source, connections, profiles)}`;
}

export function sourceKindLabel(source: Source, connections: readonly Named[]): string {
  if (source.kind === 'database') return databaseLabel(source.engine);
  if (source.kind === 'image') return platformLabel(source.platform);
  return placeKindLabel(source, connections);
}

export function storageLabel(source: Source, target: Target): string {
  if (target.engine === 'encrypted') {
    const r = target.retention;
    const parts = [
      r.last ? t('last {count}', { count: r.last }) : '',
      r.daily ? t('{count} daily', { count: r.daily }) : '',
      r.weekly ? t('{count} weekly', { count: r.weekly }) : '',
      r.monthly ? t('{count} monthly', { count: r.monthly }) : '',
      r.yearly ? t('{count} yearly', { count: r.yearly }) : '',
    ].filter(Boolean);
    return `${t('Encrypted snapshots')} · ${parts.join(', ')}`;
  }
  if (source.kind === 'database') return t('Dump files · newest {count} kept', { count: target.keep });
  if (source.kind === 'image') return t('qcow2 images · newest {count} kept per machine', { count: target.keep });
  return target.mode === 'mirror' ? t('Files as they are · mirror') : t('Files as they are · copy');
}

const two = (n: number) => String(n).padStart(2, '0');
export const clockText = (hour: number, minute: number) => `${two(hour)}:${two(minute)}`;

export function describeSchedule(schedule: Schedule): string {
  switch (schedule.kind) {
    case 'manual':
      return t('Manual only');
    case 'interval': {
      const m = schedule.minutes;
      if (m % 1440 === 0) return m === 1440 ? t('Every day') : t('Every {count} days', { count: m / 1440 });
      if (m % 60 === 0) return m === 60 ? t('Every hour') : t('Every {count} hours', { count: m / 60 });
      return t('Every {count} minutes', { count: m });
    }
    case 'daily':
      return t('Daily at {time}', { time: clockText(schedule.hour, schedule.minute) });
    case 'weekly': {
      const time = clockText(schedule.hour, schedule.minute);
      const day = WEEKDAYS[schedule.weekday];
      return day ? t('Every {day} at {time}', { day: t(day), time }) : t('Every week at {time}', { time });
    }
    case 'monthly':
      return t('Monthly on day {day} at {time}', {
        day: schedule.day,
        time: clockText(schedule.hour, schedule.minute),
      });
    case 'yearly': {
      const date = new Intl.DateTimeFormat(localeTag(), { day: 'numeric', month: 'long' }).format(
        new Date(2001, schedule.month - 1, schedule.day),
      );
      return t('Every year on {date} at {time}', { date, time: clockText(schedule.hour, schedule.minute) });
    }
  }
}

/** A count written the interface language's way (2,000 or 2.000). */
export const formatCount = (count: number) => count.toLocaleString(localeTag());

/**
 * The counts in a text from the back end (a guard's reason) written the interface language's way.
 * Only whole words of digits change, so a file name such as report-2026.docx keeps its digits.
 */
export const withCounts = (text: string) =>
  text.replace(/(^|[\s(])(\d{4,})(?=$|[\s%);,]|\.(?:\s|$))/g, (_, lead: string, digits: string) => lead + formatCount(Number(digits)));

/** The moments in a text from the back end (a restore's name, its result), written as the interface writes times. */
export const withLocalTimes = (text: string) =>
  text.replace(/\b\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\b/g, (stamp) => {
    const at = Date.parse(stamp);
    return Number.isNaN(at) ? stamp : formatTime(at / 1000);
  });

const RUN_SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** A size written as run results write it ("12.54 MB"), so progress and the result beside it agree. */
export function runSize(bytes: number): string {
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < RUN_SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(2)} ${RUN_SIZE_UNITS[unit]}`;
}

export function formatTime(seconds: number | null | undefined): string {
  if (!seconds) return '—';
  return new Date(seconds * 1000).toLocaleString(localeTag());
}

export function relativeTime(seconds: number | null | undefined, now: number = Date.now()): string {
  if (!seconds) return t('never');
  const d = Math.round((seconds * 1000 - now) / 1000);
  const n = Math.abs(d);
  const past = d < 0;
  const unit = (size: number, one: [string, string], many: [string, string]) => {
    const count = Math.round(n / size);
    const [ago, ahead] = count === 1 ? one : many;
    return t(past ? ago : ahead, { count });
  };
  if (n >= 86400)
    return unit(86400, [msg('{count} day ago'), msg('in {count} day')], [msg('{count} days ago'), msg('in {count} days')]);
  if (n >= 3600)
    return unit(3600, [msg('{count} hour ago'), msg('in {count} hour')], [msg('{count} hours ago'), msg('in {count} hours')]);
  if (n >= 60)
    return unit(
      60,
      [msg('{count} minute ago'), msg('in {count} minute')],
      [msg('{count} minutes ago'), msg('in {count} minutes')],
    );
  return past ? t('just now') : t('in under a minute');
}

/**
 * How long ago something happened. A past event a little ahead of this clock (written a moment ago,
 * or by another computer whose clock runs fast) reads "just now", never as a time to come.
 */
export const pastTime = (seconds: number | null | undefined, now: number = Date.now()) =>
  relativeTime(seconds, Math.max(now, (seconds ?? 0) * 1000 + 1000));

const EMPTY_STATE = { next_run: null, last_run: null, last_success_at: null, last_source_bytes: null, blocked: null };

export function targetState(plan: Pick<SyncJob, 'targets'>, targetId: string): TargetState {
  return plan.targets.find((s) => s.target_id === targetId) ?? { target_id: targetId, ...EMPTY_STATE };
}

export function overdueAfterSeconds(schedule: Schedule): number | null {
  switch (schedule.kind) {
    case 'manual':
      return null;
    case 'interval':
      return Math.max(3 * 60 * schedule.minutes, 172800);
    case 'daily':
      return 259200;
    case 'weekly':
      return 864000;
    case 'monthly':
      return 3456000;
    case 'yearly':
      return 32832000;
  }
}

export function isTargetOverdue(plan: SyncJob, target: Target, now: number = Date.now()): boolean {
  const limit = overdueAfterSeconds(target.schedule);
  if (limit === null || !plan.enabled) return false;
  const since = targetState(plan, target.id).last_success_at || plan.created_at;
  return now / 1000 - since > limit;
}

export const isOverdue = (plan: SyncJob, now: number = Date.now()) =>
  plan.spec.targets.some((target) => isTargetOverdue(plan, target, now));

export function sourcePlace(source: Source): Place | null {
  return source.kind === 'local' || source.kind === 'connection' || source.kind === 'storage' ? source : null;
}

const trimEnd = (path: string) => path.replace(/[/\\]+$/, '');

function pathContains(outer: string, inner: string): boolean {
  const a = trimEnd(outer);
  const b = trimEnd(inner);
  return a === b || a === '' || b.startsWith(`${a}/`) || b.startsWith(`${a}\\`);
}

export function placeContains(a: Place, b: Place): boolean {
  if (a.kind === 'local' && b.kind === 'local') return pathContains(a.path, b.path);
  if (a.kind === 'connection' && b.kind === 'connection') {
    const strip = (p: string) => p.replace(/^\/+/, '');
    return a.connection_id === b.connection_id && pathContains(strip(a.path), strip(b.path));
  }
  if (a.kind === 'storage' && b.kind === 'storage')
    return a.profile_id === b.profile_id && a.bucket === b.bucket && pathContains(a.prefix, b.prefix);
  return false;
}

export const samePlace = (a: Place, b: Place) => placeContains(a, b) && placeContains(b, a);

export function joinPath(path: string, name: string): string {
  const base = path.replace(/^\/+|\/+$/g, '');
  return base ? `${base}/${name}` : name;
}

function sameFields(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) {
    if (!sameFields((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key])) return false;
  }
  return true;
}

function sourcesOverlap(a: JobSpec['source'], b: JobSpec['source']): boolean {
  const pa = sourcePlace(a);
  const pb = sourcePlace(b);
  if (pa && pb) return placeContains(pa, pb) || placeContains(pb, pa);
  if (!pa && !pb) return sameFields(a, b);
  return false;
}

/** Whether the data this destination receives also lands in another place. */
export function hasSecondCopy(plan: SyncJob, target: Target, plans: readonly SyncJob[]): boolean {
  return plans.some((p) =>
    p.spec.targets.some((n) => {
      if (p.id === plan.id && n.id === target.id) return false;
      const source = sourcePlace(p.spec.source);
      const related =
        p.id === plan.id ||
        sourcesOverlap(p.spec.source, plan.spec.source) ||
        (source !== null && (placeContains(source, target.destination) || placeContains(target.destination, source)));
      return related && !samePlace(n.destination, target.destination);
    }),
  );
}
