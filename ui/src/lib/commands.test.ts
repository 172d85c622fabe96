import { beforeEach, describe, expect, it } from 'vitest';
import { useMonitorStore } from '../stores/monitorStore';
import { useProfileStore } from '../stores/profileStore';
import { installFakeShell } from '../test/fakeShell';
import * as api from './api';
import { subscribeCacheInvalidation } from './cacheBus';
import { PROFILE_CHANGED, callCommand } from './commands';

beforeEach(() => {
  useProfileStore.setState({ activeProfileId: null, profiles: [] });
  useMonitorStore.getState().clearLogs();
});

describe('callCommand', () => {
  it('stamps the active profile, lets the caller override it and logs the answer', async () => {
    const shell = installFakeShell({ list_profiles: () => [], get_profile: () => ({}) });
    useProfileStore.setState({ activeProfileId: 'A' });
    await callCommand('list_profiles');
    await callCommand('get_profile', { id: 'x', expectedProfileId: 'A' });
    expect(shell.calls).toEqual([
      { command: 'list_profiles', args: { expectedProfileId: 'A' } },
      { command: 'get_profile', args: { expectedProfileId: 'A', id: 'x' } },
    ]);
    const { logs, metrics } = useMonitorStore.getState();
    expect(logs.map((l) => [l.type, l.message])).toEqual([
      ['success', 'get_profile'],
      ['success', 'list_profiles'],
    ]);
    expect(metrics).toMatchObject({ totalRequests: 2, failedRequests: 0 });
  });

  it('sends null without an active profile and does not refuse', async () => {
    const shell = installFakeShell({ list_buckets: () => [] });
    await callCommand('list_buckets');
    expect(shell.calls[0].args).toEqual({ expectedProfileId: null });
  });

  it('refuses a call prepared for another profile before sending it', async () => {
    const shell = installFakeShell({ list_objects: () => ({}) });
    useProfileStore.setState({ activeProfileId: 'B' });
    await expect(callCommand('list_objects', { expectedProfileId: 'A' })).rejects.toThrow(PROFILE_CHANGED);
    expect(shell.calls).toEqual([]);
    const { logs, metrics } = useMonitorStore.getState();
    expect(logs[0]).toMatchObject({ type: 'error', message: 'list_objects', details: PROFILE_CHANGED });
    expect(metrics).toMatchObject({ totalRequests: 1, failedRequests: 1 });
  });

  it('re-checks the profile after the bridge is obtained, just before sending', async () => {
    const shell = installFakeShell({ list_objects: () => ({}) });
    useProfileStore.setState({ activeProfileId: 'A' });
    const call = callCommand('list_objects');
    // The user switches profiles while the bridge is being reached.
    useProfileStore.setState({ activeProfileId: 'B' });
    await expect(call).rejects.toThrow(PROFILE_CHANGED);
    expect(shell.calls).toEqual([]);
  });

  it('passes the back end rejection on unchanged and logs its text', async () => {
    installFakeShell({ create_bucket: () => Promise.reject('S3 error: BucketAlreadyExists: taken') });
    await expect(callCommand('create_bucket')).rejects.toBe('S3 error: BucketAlreadyExists: taken');
    await expect(callCommand('nope')).rejects.toBe('Command nope not found');
    expect(useMonitorStore.getState().logs.map((l) => l.details)).toEqual([
      'Command nope not found',
      'S3 error: BucketAlreadyExists: taken',
    ]);
  });

  it('logs an object rejection as JSON and fails outside the desktop app', async () => {
    installFakeShell({ x: () => Promise.reject({ code: 1 }) });
    await expect(callCommand('x')).rejects.toEqual({ code: 1 });
    expect(useMonitorStore.getState().logs[0].details).toBe('{"code":1}');
    delete window.kelShell;
    await expect(callCommand('x')).rejects.toThrow(/desktop app/);
  });

  it('keeps the newest 100 log entries while the counters go on', async () => {
    installFakeShell({ ping: () => null });
    for (let i = 0; i < 101; i++) await callCommand('ping', { i });
    const { logs, metrics } = useMonitorStore.getState();
    expect(logs).toHaveLength(100);
    expect(metrics.totalRequests).toBe(101);
  });
});

const ALL_COMMANDS = `add_profile backup_forget_repository backup_get_settings backup_import_key_file
backup_list_repositories backup_list_snapshots backup_read_key_file backup_restore_snapshot backup_save_key_file
backup_save_reporting cancel_quick_upload cancel_transfer check_aws_environment check_public_url
clear_completed_transfers collector_check collector_configure collector_forget collector_info collector_install
collector_installers collector_list collector_pair copy_between_profiles copy_object create_bucket delete_bucket
delete_object delete_objects delete_profile discover_local_profiles docs_save_csv get_active_profile
get_bucket_policy get_bucket_region get_desktop_integration get_endpoint_policy get_log_file_info get_object
get_object_content get_object_metadata get_object_permissions get_presigned_url get_profile get_public_urls
get_system_language list_buckets list_buckets_with_regions list_destination_buckets list_destination_folders
list_locked_profiles list_object_versions list_objects list_pinned_destinations list_profiles
list_quick_upload_requests list_transfers login_sso move_object pin_destination preview_folder_sync
put_bucket_policy put_object put_object_content queue_download queue_folder_download queue_folder_upload
queue_upload queue_url_imports refresh_s3_client remove_transfer reports_list_machines reports_publish_now
restore_object_version retry_transfer search_objects set_active_profile set_desktop_integration
set_object_content_type set_object_permissions set_transfer_bandwidth set_transfer_concurrency
set_transfer_part_concurrency set_ui_language start_folder_sync submit_quick_upload sync_approve_blocked
sync_bucket_protection sync_cancel_run sync_cancel_sign_in sync_check_database sync_delete_connection
sync_delete_job sync_engine_status sync_list_connections sync_list_folders sync_list_history sync_list_jobs
sync_list_machines sync_restore sync_run_job sync_save_connection sync_save_job sync_set_job_enabled sync_sign_in
sync_test_connection test_connection unpin_destination update_busy update_check update_dismiss_installed
update_install update_install_when_idle update_profile update_save_settings update_status`.split(/\s+/);

describe('API objects', () => {
  it('reach every command of the back end', async () => {
    const shell = installFakeShell();
    useProfileStore.setState({ activeProfileId: 'A' });
    const objects = Object.values(api) as Record<string, (...args: unknown[]) => Promise<unknown>>[];
    for (const object of objects) {
      for (const method of Object.values(object)) {
        await method(...Array(9).fill('A')).catch(() => undefined);
      }
    }
    const sent = [...new Set(shell.calls.map((c) => c.command))].sort();
    expect(ALL_COMMANDS).toHaveLength(116);
    expect(sent).toEqual([...ALL_COMMANDS].sort());
  });

  it('send the documented keys, empty texts as null', async () => {
    const shell = installFakeShell({ list_objects: () => ({}), put_bucket_policy: () => null });
    useProfileStore.setState({ activeProfileId: 'A' });
    await api.objectApi.listObjects('b', 'r');
    await api.bucketApi.putBucketPolicy('b', 'r', null, '{}', 'A');
    expect(shell.calls.map((c) => c.args)).toEqual([
      {
        expectedProfileId: 'A',
        bucketName: 'b',
        bucketRegion: 'r',
        prefix: null,
        delimiter: '/',
        continuationToken: null,
        bypassCache: false,
        sortField: null,
        sortDirection: null,
      },
      { expectedProfileId: 'A', bucketName: 'b', bucketRegion: 'r', policy: null, expectedPolicy: '{}' },
    ]);
  });

  it('update commands skip the profile stamp and the request log', async () => {
    const shell = installFakeShell({ update_status: () => ({}) });
    useProfileStore.setState({ activeProfileId: 'A' });
    await api.updateApi.status();
    expect(shell.calls).toEqual([{ command: 'update_status', args: {} }]);
    expect(useMonitorStore.getState().metrics.totalRequests).toBe(0);
  });

  it('refuse copies and version calls for another profile before sending', async () => {
    const shell = installFakeShell({ copy_object: () => null });
    const scopes: string[] = [];
    const stop = subscribeCacheInvalidation((scope) => scopes.push(scope));
    useProfileStore.setState({ activeProfileId: 'B' });
    await expect(api.operationsApi.copyObject('s', 'r', 'k', 'd', 'r', 'k2', 'A')).rejects.toThrow(
      'The active profile changed. Copy or select the items again.',
    );
    await expect(api.operationsApi.copyBetweenProfiles([], 'd', 'r', '', 'A')).rejects.toThrow(
      'The destination profile changed. Paste again.',
    );
    await expect(api.versionsApi.list('b', 'r', 'k', null, 'A')).rejects.toThrow('Profile changed. Open history again.');
    expect(shell.calls).toEqual([]);
    // A refused copy still tells the views to reload.
    expect(scopes).toEqual(['objects']);
    await api.operationsApi.copyObject('s', 'r', 'k', 'd', 'r', 'k2');
    expect(shell.calls[0].args).toMatchObject({ expectedProfileId: 'B' });
    stop();
  });

  it('bucket changes invalidate the bucket lists only on success', async () => {
    let fail = true;
    installFakeShell({ create_bucket: () => (fail ? Promise.reject('S3 error: no') : null) });
    const scopes: string[] = [];
    const stop = subscribeCacheInvalidation((scope) => scopes.push(scope));
    await expect(api.bucketApi.createBucket('b', 'r', null)).rejects.toBe('S3 error: no');
    fail = false;
    await api.bucketApi.createBucket('b', 'r', null);
    expect(scopes).toEqual(['buckets']);
    stop();
  });
});
