// One typed call per back-end command, grouped by area.
import { invalidateCache } from './cacheBus';
import { activeProfileId, callCommand, requireActiveProfile } from './commands';
import { getShell } from './shell';
import type {
  BackupSettings,
  BucketProtection,
  CheckView,
  CollectorConfig,
  CollectorView,
  Connection,
  ConnectionInput,
  ConnectionView,
  DatabaseInfo,
  DatabaseSource,
  EngineStatus,
  HostView,
  ImageSource,
  InstallersView,
  JobSpec,
  JobView,
  KelPlace,
  KeyFileInfo,
  MachineInfo,
  PairedView,
  Place,
  Reporting,
  Repository,
  RepositoryView,
  RestoreRequest,
  RunRecord,
  SignIn,
  Snapshot,
  SnapshotRestoreRequest,
  SyncJob,
} from '../backups/types';
import type {
  BucketInfo,
  DiscoveredProfile,
  EndpointPolicy,
  EnvironmentCheck,
  Profile,
  TestConnectionResult,
  TransferJob,
} from './types';

async function thenInvalidate<T>(call: Promise<T>, scope: 'objects' | 'buckets'): Promise<T> {
  const answer = await call;
  invalidateCache(scope);
  return answer;
}

async function alwaysInvalidate<T>(call: Promise<T>): Promise<T> {
  try {
    return await call;
  } finally {
    invalidateCache('objects');
  }
}

const orNull = (text: string | undefined | null) => (text ? text : null);

export const bucketApi = {
  createBucket: (bucketName: string, region: string, expectedProfileId: string | null) =>
    thenInvalidate(callCommand<null>('create_bucket', { bucketName, region, expectedProfileId }), 'buckets'),
  deleteBucket: (bucketName: string, bucketRegion: string, confirmation: string, expectedProfileId: string | null) =>
    thenInvalidate(
      callCommand<null>('delete_bucket', { bucketName, bucketRegion, confirmation, expectedProfileId }),
      'buckets',
    ),
  getBucketPolicy: (bucketName: string, bucketRegion: string, expectedProfileId: string | null) =>
    callCommand<string | null>('get_bucket_policy', { bucketName, bucketRegion, expectedProfileId }),
  putBucketPolicy: (
    bucketName: string,
    bucketRegion: string,
    policy: string | null,
    expectedPolicy: string | null,
    expectedProfileId: string | null,
  ) => callCommand<null>('put_bucket_policy', { bucketName, bucketRegion, policy, expectedPolicy, expectedProfileId }),
  listBuckets: () => callCommand<BucketInfo[]>('list_buckets'),
  listBucketsWithRegions: () => callCommand<BucketInfo[]>('list_buckets_with_regions'),
  getBucketRegion: (bucketName: string) => callCommand<string>('get_bucket_region', { bucketName }),
  refreshS3Client: () => callCommand<null>('refresh_s3_client'),
};

/** The port a collector listens on unless its settings say otherwise. */
export const COLLECTOR_PORT = 19644;

export const collectorApi = {
  list: () => callCommand<CollectorView[]>('collector_list'),
  pair: (host: string, port: number, code: string) => callCommand<PairedView>('collector_pair', { host, port, code }),
  install: (connectionId: string, port: number, sudo: boolean) =>
    callCommand<PairedView>('collector_install', { connectionId, port, sudo }),
  info: (id: string) => callCommand<HostView>('collector_info', { id }),
  configure: (id: string, config: CollectorConfig) => callCommand<CollectorConfig>('collector_configure', { id, config }),
  check: (source: ImageSource) => callCommand<CheckView>('collector_check', { source }),
  forget: (id: string) => callCommand<null>('collector_forget', { id }),
  installers: () => callCommand<InstallersView | null>('collector_installers'),
};

export const desktopApi = {
  get: () => callCommand('get_desktop_integration'),
  set: (contextMenu: boolean, startAtLogin: boolean) =>
    callCommand('set_desktop_integration', { contextMenu, startAtLogin }),
};

export const logApi = {
  getLogFileInfo: () => callCommand('get_log_file_info'),
};

export const objectApi = {
  listObjects: (
    bucketName: string,
    bucketRegion: string,
    prefix = '',
    delimiter = '/',
    continuationToken?: string | null,
    bypassCache = false,
    sortField?: string | null,
    sortDirection?: string | null,
    expectedProfileId: string | null = activeProfileId(),
  ) =>
    callCommand('list_objects', {
      bucketName,
      bucketRegion,
      prefix: orNull(prefix),
      delimiter,
      continuationToken: orNull(continuationToken),
      bypassCache,
      sortField: sortField ?? null,
      sortDirection: sortDirection ?? null,
      expectedProfileId,
    }),
  searchObjects: (bucketName: string, bucketRegion: string, query: string, prefix = '') =>
    callCommand('search_objects', { bucketName, bucketRegion, query, prefix: orNull(prefix) }),
  getPresignedUrl: (bucketName: string, bucketRegion: string, key: string, expiresIn = 3600) =>
    callCommand<string>('get_presigned_url', { bucketName, bucketRegion, key, expiresIn }),
  getObjectContent: (bucketName: string, bucketRegion: string, key: string, maxBytes?: number) =>
    callCommand('get_object_content', { bucketName, bucketRegion, key, maxBytes }),
  putObjectContent: (
    bucketName: string,
    bucketRegion: string,
    key: string,
    content: string,
    expectedEtag: string | null,
    expectedProfileId: string | null,
  ) =>
    alwaysInvalidate(
      callCommand('put_object_content', { bucketName, bucketRegion, key, content, expectedEtag, expectedProfileId }),
    ),
  getObjectMetadata: (bucketName: string, bucketRegion: string, key: string) =>
    callCommand('get_object_metadata', { bucketName, bucketRegion, key }),
};

const COPY_PROFILE_CHANGED = 'The active profile changed. Copy or select the items again.';

type CopyParams = [
  sourceBucket: string,
  sourceRegion: string,
  sourceKey: string,
  destinationBucket: string,
  destinationRegion: string,
  destinationKey: string,
  expectedProfileId?: string | null,
];

function copyOrMove(command: 'copy_object' | 'move_object', ...params: CopyParams) {
  const [sourceBucket, sourceRegion, sourceKey, destinationBucket, destinationRegion, destinationKey] = params;
  const expectedProfileId = params[6] === undefined ? activeProfileId() : params[6];
  return alwaysInvalidate(
    (async () => {
      requireActiveProfile(expectedProfileId, COPY_PROFILE_CHANGED);
      return callCommand(command, {
        sourceBucket,
        sourceRegion,
        sourceKey,
        destinationBucket,
        destinationRegion,
        destinationKey,
        expectedProfileId,
      });
    })(),
  );
}

export const operationsApi = {
  copyBetweenProfiles: async (
    items: unknown[],
    destinationBucket: string,
    destinationRegion: string,
    destinationPrefix: string,
    expectedProfileId: string | null,
  ) => {
    if (expectedProfileId !== activeProfileId()) throw new Error('The destination profile changed. Paste again.');
    return callCommand('copy_between_profiles', {
      items,
      destinationBucket,
      destinationRegion,
      destinationPrefix,
      expectedProfileId,
    });
  },
  putObject: (bucketName: string, bucketRegion: string, key: string, localPath?: string) =>
    thenInvalidate(callCommand('put_object', { bucketName, bucketRegion, key, localPath }), 'objects'),
  getObject: (bucketName: string, bucketRegion: string, key: string, localPath: string) =>
    callCommand('get_object', { bucketName, bucketRegion, key, localPath }),
  deleteObject: (bucketName: string, bucketRegion: string, key: string) =>
    thenInvalidate(callCommand('delete_object', { bucketName, bucketRegion, key }), 'objects'),
  copyObject: (...params: CopyParams) => copyOrMove('copy_object', ...params),
  moveObject: (...params: CopyParams) => copyOrMove('move_object', ...params),
  deleteObjects: (
    bucketName: string,
    bucketRegion: string,
    keys: string[],
    expectedProfileId: string | null = activeProfileId(),
  ) => alwaysInvalidate(callCommand('delete_objects', { bucketName, bucketRegion, keys, expectedProfileId })),
  getObjectMetadata: objectApi.getObjectMetadata,
  setObjectContentType: (bucketName: string, bucketRegion: string, key: string, contentType: string) =>
    thenInvalidate(callCommand('set_object_content_type', { bucketName, bucketRegion, key, contentType }), 'objects'),
  getObjectPermissions: (bucketName: string, bucketRegion: string, key: string, isFolder: boolean) =>
    callCommand('get_object_permissions', { bucketName, bucketRegion, key, isFolder }),
  setObjectPermissions: (bucketName: string, bucketRegion: string, key: string, isFolder: boolean, cannedAcl: string) =>
    thenInvalidate(
      callCommand('set_object_permissions', { bucketName, bucketRegion, key, isFolder, cannedAcl }),
      'objects',
    ),
};

export const profileApi = {
  listProfiles: () => callCommand<Profile[]>('list_profiles'),
  getProfile: (id: string) => callCommand<Profile>('get_profile', { id }),
  addProfile: (profile: Partial<Profile>) => callCommand<Profile>('add_profile', { profile }),
  updateProfile: (id: string, profile: Partial<Profile>) => callCommand<Profile>('update_profile', { id, profile }),
  deleteProfile: (id: string) => callCommand<null>('delete_profile', { id }),
  setActiveProfile: (id: string) => callCommand<null>('set_active_profile', { id }),
  getActiveProfile: () => callCommand<Profile | null>('get_active_profile'),
  testConnection: (profile: Partial<Profile>) => callCommand<TestConnectionResult>('test_connection', { profile }),
  discoverLocalProfiles: () => callCommand<DiscoveredProfile[]>('discover_local_profiles'),
  loginSso: (profileName: string) => callCommand<string>('login_sso', { profileName }),
  checkAwsEnvironment: () => callCommand<EnvironmentCheck>('check_aws_environment'),
  getEndpointPolicy: () => callCommand<EndpointPolicy>('get_endpoint_policy'),
  setUiLanguage: (language: string) => callCommand<null>('set_ui_language', { language }),
  getSystemLanguage: () => callCommand<string>('get_system_language'),
  listLockedProfiles: () => callCommand<string[]>('list_locked_profiles'),
};

export const quickUploadApi = {
  listPins: () => callCommand('list_pinned_destinations'),
  pin: (profileId: string, bucket: string, prefix: string) =>
    callCommand('pin_destination', { profileId, bucket, prefix }),
  unpin: (id: string) => callCommand('unpin_destination', { id }),
  listRequests: () => callCommand('list_quick_upload_requests'),
  cancel: (requestId: string) => callCommand('cancel_quick_upload', { requestId }),
  submit: (requestId: string, profileId: string, bucket: string, prefix: string, pin: boolean) =>
    callCommand<number>('submit_quick_upload', { requestId, profileId, bucket, prefix, pin }),
  listBuckets: (profileId: string) => callCommand('list_destination_buckets', { profileId }),
  listFolders: (profileId: string, bucket: string, prefix: string) =>
    callCommand('list_destination_folders', { profileId, bucket, prefix }),
};

export const syncApi = {
  preview: (
    localPath: string,
    bucketName: string,
    bucketRegion: string,
    prefix: string,
    expectedProfileId: string | null,
    options: unknown,
  ) => callCommand('preview_folder_sync', { localPath, bucketName, bucketRegion, prefix, expectedProfileId, options }),
  start: (planId: string, replaceExisting: boolean, expectedProfileId: string | null) =>
    callCommand('start_folder_sync', { planId, replaceExisting, expectedProfileId }),
};

export const syncJobsApi = {
  engineStatus: () => callCommand<EngineStatus>('sync_engine_status'),
  listJobs: () => callCommand<JobView[]>('sync_list_jobs'),
  saveJob: (id: string | null, spec: JobSpec, sourceSecret: string | null = null) =>
    callCommand<SyncJob>('sync_save_job', { id, spec, sourceSecret }),
  deleteJob: (id: string) => callCommand<null>('sync_delete_job', { id }),
  setEnabled: (id: string, enabled: boolean) => callCommand<null>('sync_set_job_enabled', { id, enabled }),
  run: (id: string, targetId: string | null = null) => callCommand<string[]>('sync_run_job', { id, targetId }),
  approveBlocked: (id: string, targetId: string) => callCommand<string>('sync_approve_blocked', { id, targetId }),
  cancel: (id: string) => callCommand<null>('sync_cancel_run', { id }),
  checkDatabase: (source: DatabaseSource, secret: string | null, jobId: string | null) =>
    callCommand<DatabaseInfo>('sync_check_database', { source, secret, jobId }),
  listImageMachines: (source: ImageSource, secret: string | null, jobId: string | null) =>
    callCommand<MachineInfo[]>('sync_list_machines', { source, secret, jobId }),
  history: (jobId: string | null = null) => callCommand<RunRecord[]>('sync_list_history', { jobId }),
  listConnections: () => callCommand<ConnectionView[]>('sync_list_connections'),
  saveConnection: (input: ConnectionInput) => callCommand<Connection>('sync_save_connection', { input }),
  deleteConnection: (id: string) => callCommand<null>('sync_delete_connection', { id }),
  testConnection: (input: ConnectionInput) => callCommand<string[]>('sync_test_connection', { input }),
  listFolders: (connectionId: string, path: string) =>
    callCommand<string[]>('sync_list_folders', { connectionId, path }),
  signIn: (provider: string, readOnly: boolean) => callCommand<SignIn>('sync_sign_in', { provider, readOnly }),
  cancelSignIn: () => callCommand<null>('sync_cancel_sign_in'),
  restore: (request: RestoreRequest) => callCommand<string>('sync_restore', { request }),
  bucketProtection: (profileId: string, bucket: string) =>
    callCommand<BucketProtection>('sync_bucket_protection', { profileId, bucket }),
  listRepositories: () => callCommand<RepositoryView[]>('backup_list_repositories'),
  saveKeyFile: (repositoryId: string, path: string) =>
    callCommand<null>('backup_save_key_file', { repositoryId, path }),
  readKeyFile: (path: string) => callCommand<KeyFileInfo>('backup_read_key_file', { path }),
  importKeyFile: (path: string, place: Place) => callCommand<Repository>('backup_import_key_file', { path, place }),
  forgetRepository: (id: string) => callCommand<null>('backup_forget_repository', { id }),
  listSnapshots: (repositoryId: string) => callCommand<Snapshot[]>('backup_list_snapshots', { repositoryId }),
  restoreSnapshot: (request: SnapshotRestoreRequest) =>
    callCommand<string>('backup_restore_snapshot', { request }),
  getSettings: () => callCommand<BackupSettings>('backup_get_settings'),
  saveReporting: (place: KelPlace | null, machineName: string) =>
    callCommand<Reporting>('backup_save_reporting', { place, machineName }),
  publishReport: () => callCommand<number | null>('reports_publish_now'),
  listMachines: () => callCommand<unknown>('reports_list_machines'),
  saveCsv: (path: string, text: string) => callCommand<null>('docs_save_csv', { path, text }),
};

export const transferApi = {
  setBandwidth: (bytesPerSecond: number) => callCommand('set_transfer_bandwidth', { bytesPerSecond }),
  queueUpload: (
    bucketName: string,
    bucketRegion: string,
    key: string,
    localPath: string,
    totalBytes: number,
    expectedProfileId: string | null = activeProfileId(),
  ) => callCommand('queue_upload', { bucketName, bucketRegion, key, localPath, totalBytes, expectedProfileId }),
  queueDownload: (
    bucketName: string,
    bucketRegion: string,
    key: string,
    localPath: string,
    totalBytes: number,
    overwrite = false,
    expectedProfileId: string | null = activeProfileId(),
  ) =>
    callCommand('queue_download', {
      bucketName,
      bucketRegion,
      key,
      localPath,
      totalBytes,
      overwrite,
      expectedProfileId,
    }),
  queueFolderUpload: (
    bucketName: string,
    bucketRegion: string,
    prefix: string,
    localPath: string,
    expectedProfileId: string | null = activeProfileId(),
  ) => callCommand('queue_folder_upload', { bucketName, bucketRegion, prefix, localPath, expectedProfileId }),
  queueFolderDownload: (
    bucketName: string,
    bucketRegion: string,
    prefix: string,
    localPath: string,
    expectedProfileId: string | null = activeProfileId(),
  ) => callCommand('queue_folder_download', { bucketName, bucketRegion, prefix, localPath, expectedProfileId }),
  listTransfers: () => callCommand<TransferJob[]>('list_transfers'),
  cancelTransfer: (jobId: string) => callCommand('cancel_transfer', { jobId }),
  retryTransfer: (jobId: string) => callCommand('retry_transfer', { jobId }),
  removeTransfer: (jobId: string) => callCommand('remove_transfer', { jobId }),
  clearCompletedTransfers: () => callCommand('clear_completed_transfers'),
  setConcurrency: (maxConcurrency: number) => callCommand('set_transfer_concurrency', { maxConcurrency }),
  setPartConcurrency: (parts: number) => callCommand('set_transfer_part_concurrency', { parts }),
};

export const urlApi = {
  publicUrls: (bucket: string, region: string, keys: string[], expectedProfileId: string | null, overrides?: unknown) =>
    callCommand('get_public_urls', { bucket, region, keys, overrides, expectedProfileId }),
  checkPublicUrl: (
    bucket: string,
    region: string,
    key: string,
    expectedProfileId: string | null,
    urlOverride?: string | null,
  ) => callCommand('check_public_url', { bucket, region, key, expectedProfileId, urlOverride }),
  importUrls: (bucket: string, region: string, prefix: string, entries: unknown[], expectedProfileId: string | null) =>
    callCommand('queue_url_imports', { bucket, region, prefix, entries, expectedProfileId }),
};

const VERSIONS_PROFILE_CHANGED = 'Profile changed. Open history again.';

export const versionsApi = {
  list: async (bucket: string, region: string, key: string, cursor: unknown, expectedProfileId: string | null) => {
    requireActiveProfile(expectedProfileId, VERSIONS_PROFILE_CHANGED);
    return callCommand('list_object_versions', { bucket, region, key, cursor, expectedProfileId });
  },
  restore: async (
    bucket: string,
    region: string,
    key: string,
    versionId: string,
    expectedCurrentVersion: string | null,
    confirmed: boolean,
    expectedProfileId: string | null,
  ) => {
    requireActiveProfile(expectedProfileId, VERSIONS_PROFILE_CHANGED);
    return callCommand('restore_object_version', {
      bucket,
      region,
      key,
      versionId,
      expectedCurrentVersion,
      confirmed,
      expectedProfileId,
    });
  },
};

// The update commands go straight to the shell: no profile stamp, no request log.
async function direct<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const shell = await getShell();
  return (await shell.invoke(command, args ?? {})) as T;
}

export const updateApi = {
  status: () => direct('update_status'),
  check: () => direct('update_check'),
  install: () => direct('update_install'),
  installWhenIdle: (enabled: boolean) => direct('update_install_when_idle', { enabled }),
  busy: () => direct('update_busy'),
  saveSettings: (settings: unknown) => direct('update_save_settings', { settings }),
  dismissInstalled: () => direct('update_dismiss_installed'),
};
