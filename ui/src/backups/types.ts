// The backup plan records as the back end sends and takes them.

export type DataKind = 'business_data' | 'database' | 'system_config' | 'server_image';
export type BackupEngine = 'files' | 'encrypted';
export type Mode = 'copy' | 'mirror';
export type TlsMode = 'off' | 'prefer' | 'require' | 'verify';
export type DatabaseEngine = 'postgres' | 'mysql' | 'sqlserver' | 'mongodb';
export type ImagePlatform = 'kvm' | 'lvm' | 'openstack' | 'collector';
export type RunStatus = 'running' | 'completed' | 'warning' | 'failed' | 'blocked' | 'skipped' | 'cancelled';
export type Trigger = 'manual' | 'schedule' | 'catch_up' | 'approved' | 'restore' | 'restore_test';

export interface KelPlace {
  profile_id: string;
  bucket: string;
  prefix: string;
}

export type LocalPlace = { kind: 'local'; path: string };
export type ConnectionPlace = { kind: 'connection'; connection_id: string; path: string };
export type StoragePlace = { kind: 'storage' } & KelPlace;
export type Place = LocalPlace | ConnectionPlace | StoragePlace;

export interface DatabaseSource {
  kind: 'database';
  engine: DatabaseEngine;
  host: string;
  port: number;
  user: string;
  tls: TlsMode;
  databases: string[];
  windows_auth: boolean;
  server_folder: string;
  local_folder: string;
  auth_database: string;
}

export interface ImageSource {
  kind: 'image';
  platform: ImagePlatform;
  connection_id: string;
  machines: string[];
  temp_dir: string;
  sudo: boolean;
  snapshot_size: string;
  auth_url: string;
  credential_id: string;
  region: string;
  tls_insecure: boolean;
  collector_id: string;
  exclude: string[];
}

export type Source = Place | DatabaseSource | ImageSource;

export type Schedule =
  | { kind: 'manual' }
  | { kind: 'interval'; minutes: number }
  | { kind: 'daily'; hour: number; minute: number }
  | { kind: 'weekly'; weekday: number; hour: number; minute: number }
  | { kind: 'monthly'; day: number; hour: number; minute: number }
  | { kind: 'yearly'; month: number; day: number; hour: number; minute: number };

export interface Retention {
  last: number;
  daily: number;
  weekly: number;
  monthly: number;
  yearly: number;
}

export interface Target {
  id: string;
  destination: Place;
  schedule: Schedule;
  engine: BackupEngine;
  mode: Mode;
  skip_existing: boolean;
  retention: Retention;
  keep: number;
  bandwidth_kib: number;
}

export interface GuardSettings {
  max_changed_percent: number;
  max_changed_files: number;
}

export interface JobSpec {
  name: string;
  source: Source;
  targets: Target[];
  include: string[];
  exclude: string[];
  guard: GuardSettings;
  data_kind: DataKind;
  before_command: string;
  use_vss: boolean;
}

export interface GuardReport {
  blocked: boolean;
  reasons: string[];
  source_files: number;
  source_bytes: number;
  destination_files: number;
  new_files: number;
  updated_files: number;
  deleted_files: number;
  samples: string[];
}

export interface RunRecord {
  id: string;
  job_id: string | null;
  target_id: string | null;
  name: string;
  trigger: Trigger;
  started_at: number;
  finished_at: number | null;
  status: RunStatus;
  message: string;
  copied_files: number;
  copied_bytes: number;
  archived_files: number;
  deleted_files: number;
  errors: number;
  verify_mismatches: number;
  guard: GuardReport | null;
  snapshot_id: string | null;
}

export interface BlockedRun {
  run_id: string;
  at: number;
  report: GuardReport;
}

export interface TargetState {
  target_id: string;
  next_run: number | null;
  last_run: RunRecord | null;
  last_success_at: number | null;
  last_source_bytes: number | null;
  blocked: BlockedRun | null;
}

export interface Progress {
  job_id: string | null;
  run_id: string;
  phase: string;
  bytes: number;
  total_bytes: number;
  transfers: number;
  total_transfers: number;
  speed: number;
}

export interface RunningView {
  run_id: string;
  target_id: string;
  progress: Progress | null;
}

export interface SyncJob {
  id: string;
  spec: JobSpec;
  enabled: boolean;
  created_at: number;
  updated_at: number;
  targets: TargetState[];
  /** In a save's answer only: the file its password went to because no system keychain could take it. */
  secrets_file?: string;
}

export interface JobView extends SyncJob {
  running: RunningView[];
  has_source_secret: boolean;
}

export type ConnectionKind =
  | { type: 'sftp'; host: string; port: number; user: string; key_file: string | null; host_keys?: string }
  | { type: 'smb'; host: string; port: number; user: string; domain: string }
  | { type: 'ftps'; host: string; port: number; user: string; implicit_tls: boolean }
  | { type: 'webdav'; url: string; vendor: string; user: string }
  | { type: 'onedrive'; account: string; drive_id: string; drive_type: string; drive_name: string; read_only: boolean }
  | {
      type: 'google_drive';
      account: string;
      shared_drive_id: string | null;
      shared_drive_name: string | null;
      read_only: boolean;
    };

export type ConnectionType = ConnectionKind['type'];

export interface Connection {
  id: string;
  name: string;
  kind: ConnectionKind;
  created_at: number;
  updated_at: number;
  /** In a save's answer only: the file its password went to because no system keychain could take it. */
  secrets_file?: string;
}

export interface ConnectionView extends Connection {
  has_secret: boolean;
}

export interface ConnectionInput {
  id: string | null;
  name: string;
  kind: ConnectionKind;
  secret: string | null;
  sign_in_id: string | null;
}

export interface Repository {
  id: string;
  name: string;
  place: Place;
  fingerprint: string;
  created_at: number;
  key_saved_at: number | null;
  imported: boolean;
}

export interface RepositoryView extends Repository {
  has_key: boolean;
  plans: string[];
}

export interface Reporting {
  place: KelPlace | null;
  machine_id: string;
  machine_name: string;
  last_published_at: number | null;
  last_error: string | null;
}

export interface BackupSettings {
  reporting: Reporting;
  host_name: string;
}

export interface EngineStatus {
  available: boolean;
  version: string | null;
  error: string | null;
  encrypted_available: boolean;
  encrypted_version: string | null;
  own_onedrive_app: boolean;
  own_google_app: boolean;
  /** The owner-only file that keeps typed passwords when no system keychain does; null when one does. */
  secrets_file?: string | null;
}

export interface BucketProtection {
  bucket: string;
  versioning: string;
  object_lock: boolean;
}

export interface DatabaseInfo {
  version: string;
  databases: string[];
  tool: string;
}

export interface MachineInfo {
  name: string;
  detail: string;
}

export interface RestoreRequest {
  profile_id: string;
  bucket: string;
  prefix: string;
  at: string | null;
  target: LocalPlace | ConnectionPlace;
}

export interface SnapshotRestoreRequest {
  repository_id: string;
  snapshot_id: string;
  root: string | null;
  target: string;
}

export interface Snapshot {
  id: string;
  short_id: string;
  time: string;
  hostname: string;
  paths: string[];
  tags: string[];
  summary: { total_files_processed: number; total_bytes_processed: number; data_added?: number } | null;
}

export interface KeyFileInfo {
  name: string;
  kind: 'storage' | 'local' | 'server';
  endpoint: string;
  bucket: string;
  prefix: string;
  path: string;
  server: string;
  fingerprint: string;
  /** As written in the key file, an ISO 8601 time such as "2026-12-27T11:22:00Z". */
  created_at: string;
}

export interface CloudDrive {
  id: string;
  name: string;
  drive_type: string;
}

export interface SignIn {
  sign_in_id: string;
  provider: 'onedrive' | 'google_drive';
  account: string;
  read_only: boolean;
  drives: CloudDrive[];
}

/** A paired server running the collector, as the plan store keeps it. */
export interface CollectorLink {
  id: string;
  name: string;
  host: string;
  port: number;
  fingerprint: string;
  os: string;
  os_name: string;
  version: string;
  paired_at: number;
  connection_id: string;
}

export interface CollectorView extends CollectorLink {
  plans: string[];
}

export interface PartitionView {
  number: number;
  start: number;
  size: number;
  fs: string;
  mount: string;
  label: string;
  used: number;
  method: string;
  reason: string;
  volumes: string[];
}

export interface DiskView {
  id: string;
  model: string;
  size: number;
  table: string;
  supported: boolean;
  reason: string;
  partitions: PartitionView[];
}

export interface CollectorConfig {
  port: number;
  listen: string;
  cpu_percent: number;
  memory_mb: number;
  min_free_percent: number;
  work_dir: string;
}

export interface HostView {
  collector_id: string;
  version: string;
  hostname: string;
  os: string;
  os_name: string;
  arch: string;
  kernel: string;
  disks: DiskView[];
  config: CollectorConfig;
  work_free: number;
  problems: string[];
}

export interface CheckView {
  ok: boolean;
  problems: string[];
  work_needed: number;
  disks: DiskView[];
}

export interface PairedView {
  link: CollectorLink;
  info: HostView | null;
  warning: string;
  notes: string[];
}

export interface InstallersView {
  linux: string;
  windows: string;
}
