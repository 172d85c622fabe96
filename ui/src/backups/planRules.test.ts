import { describe, expect, it } from 'vitest';
import { durationText } from './HistoryTab';
import { t } from '../i18n';
import { addedTarget, changeSource, destinationProblem, newSource, newSpec, oneLine, planFromFolderSync, planProblem, specToSave } from './planRules';
import type { ConnectionView, JobSpec, Place, Source, Target } from './types';

const connection = (id: string, kind: ConnectionView['kind']): ConnectionView => ({ id, name: id, kind, created_at: 0, updated_at: 0, has_secret: true });
const sftp = connection('s1', { type: 'sftp', host: 'h', port: 22, user: 'u', key_file: null });
const driveRo = connection('g1', { type: 'google_drive', account: 'a', shared_drive_id: null, shared_drive_name: null, read_only: true });
const oneDrive = connection('o1', { type: 'onedrive', account: 'a', drive_id: 'd', drive_type: 'personal', drive_name: 'D', read_only: false });
const connections = [sftp, driveRo, oneDrive];

const named = (spec: JobSpec, patch: Partial<JobSpec> = {}): JobSpec => ({ ...spec, name: 'Plan', ...patch });
const withTarget = (spec: JobSpec, patch: Partial<Target>): JobSpec => ({ ...spec, targets: [{ ...spec.targets[0], ...patch }] });

describe('a new plan', () => {
  it('starts with one nightly storage destination, or a local one without a profile', () => {
    const spec = newSpec('p1');
    expect(spec.targets).toHaveLength(1);
    expect(spec.targets[0]).toMatchObject({
      destination: { kind: 'storage', profile_id: 'p1', bucket: '', prefix: '' },
      schedule: { kind: 'daily', hour: 2, minute: 0 },
      engine: 'files',
      keep: 14,
    });
    expect(planProblem(spec, [], false, false)?.text).toBe('Give the plan a name.');
    expect(newSpec(null).targets[0].destination).toEqual({ kind: 'local', path: '' });
    expect(addedTarget(spec.source, 'p1')).toMatchObject({
      destination: { kind: 'local', path: '' },
      schedule: { kind: 'weekly', weekday: 6, hour: 23, minute: 0 },
    });
  });
});

describe('changing the source', () => {
  it('turns destinations encrypted for a database and keeps them when going back to a folder', () => {
    const folder = newSpec('p1');
    const db = changeSource(folder, newSource('postgres', 'p1', []));
    expect(db.targets[0].engine).toBe('encrypted');
    expect(db.data_kind).toBe('database');
    expect(db.source).toMatchObject({ kind: 'database', port: 5432, tls: 'prefer', auth_database: '' });
    const back = changeSource(db, newSource('local', 'p1', []));
    expect(back.targets[0].engine).toBe('encrypted');
    expect(back.data_kind).toBe('business_data');
  });

  it('turns encrypted destinations into files for a bucket or connection source', () => {
    const spec = withTarget(newSpec('p1'), { engine: 'encrypted' });
    expect(changeSource(spec, newSource('storage', 'p1', [])).targets[0].engine).toBe('files');
    const viaSftp = changeSource(spec, newSource('sftp', 'p1', connections));
    expect(viaSftp.source).toEqual({ kind: 'connection', connection_id: 's1', path: '' });
    expect(viaSftp.targets[0].engine).toBe('files');
    expect(changeSource({ ...spec, data_kind: 'system_config' }, { kind: 'local', path: '/etc' }).data_kind).toBe('system_config');
  });

  it('keeps four images for an image source and fourteen copies after it', () => {
    const image = changeSource(newSpec('p1'), newSource('kvm', 'p1', connections));
    expect(image.targets[0]).toMatchObject({ engine: 'files', keep: 4 });
    expect(image.data_kind).toBe('server_image');
    expect(image.source).toMatchObject({ connection_id: 's1', temp_dir: '/var/tmp/kel-data', sudo: true, snapshot_size: '10G' });
    expect(changeSource(image, newSource('mongodb', 'p1', [])).targets[0].keep).toBe(14);
  });
});

describe('destination problems', () => {
  const local: Source = { kind: 'local', path: '/data' };
  const target = (destination: Place, patch: Partial<Target> = {}): Target => ({ ...newSpec(null).targets[0], destination, ...patch });
  it.each<[string, Target, Source, string | null]>([
    ['local without folder', target({ kind: 'local', path: '' }), local, 'Choose the folder on this computer.'],
    ['storage without bucket', target({ kind: 'storage', profile_id: 'p', bucket: '', prefix: '' }), local, 'Choose the storage profile and bucket.'],
    ['no connection', target({ kind: 'connection', connection_id: '', path: '' }), local, 'Choose the connection.'],
    ['read-only drive', target({ kind: 'connection', connection_id: 'g1', path: 'x' }), local, 'This connection was signed in with read-only access, so files cannot be copied into it.'],
    ['inside the source', target({ kind: 'local', path: '/data/backup' }), local, 'The destination is the source folder, or inside it.'],
    ['holding the source', target({ kind: 'local', path: '/' }), local, 'The destination is the source folder, or inside it.'],
    ['nothing kept', target({ kind: 'local', path: '/usb' }, { engine: 'encrypted', retention: { last: 0, daily: 0, weekly: 0, monthly: 0, yearly: 0 } }), local, 'Keep at least one snapshot.'],
    ['encrypted bucket root', target({ kind: 'storage', profile_id: 'p', bucket: 'b', prefix: '' }, { engine: 'encrypted' }), local, 'Choose or add an empty folder in the bucket for the encrypted backup.'],
    ['encrypted server root', target({ kind: 'connection', connection_id: 's1', path: '//' }, { engine: 'encrypted' }), local, 'Choose a folder on the server for the encrypted backup.'],
    ['encrypted to OneDrive', target({ kind: 'connection', connection_id: 'o1', path: 'x' }, { engine: 'encrypted' }), local, 'Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive or Google Drive.'],
    ['no dump kept', target({ kind: 'local', path: '/usb' }, { keep: 0 }), newSource('mysql', null, []), 'Keep at least one copy.'],
    ['fine', target({ kind: 'local', path: '/database' }), local, null],
  ])('%s', (_, t, source, problem) => {
    expect(destinationProblem(t, source, connections)).toBe(problem);
  });

  it('names the first destination with a problem by its number', () => {
    const spec = named(withTarget(newSpec('p1'), { engine: 'encrypted', destination: { kind: 'storage', profile_id: 'p1', bucket: 'b', prefix: '' } }), {
      source: { kind: 'local', path: '/data' },
    });
    expect(planProblem(spec, [], false, false)).toEqual({
      text: 'Destination 1: Choose or add an empty folder in the bucket for the encrypted backup.',
      place: { target: 0 },
    });
  });

  it('asks for the source first, and for the OpenStack secret unless one is saved', () => {
    expect(planProblem(named(newSpec('p1')), [], false, false)?.text).toBe('Choose the folder to back up.');
    const db = named(changeSource(newSpec('p1'), newSource('postgres', 'p1', [])));
    expect(planProblem({ ...db, source: { ...db.source, host: 'db' } as Source }, [], false, false)?.text).toBe('Enter the database user.');
    const stack = newSource('openstack', 'p1', []) as Extract<Source, { kind: 'image' }>;
    const spec = named(newSpec('p1'), { source: { ...stack, auth_url: 'https://k', credential_id: 'c', machines: ['vm'] } });
    expect(planProblem(spec, [], false, false)?.text).toBe('Enter the application credential secret.');
    expect(planProblem(spec, [], false, true)?.text).not.toBe('Enter the application credential secret.');
  });
});

describe('the plan sent on save', () => {
  const texts = { skip: ' *.tmp \n\n cache/** ', only: 'docs/**\n', secret: '' };

  it('trims the name and the command, splits the filters and clears a stale box', () => {
    const spec = named(withTarget(newSpec('p1'), { mode: 'mirror', skip_existing: true }), {
      name: '  Docs  ',
      source: { kind: 'local', path: '/data' },
      before_command: oneLine(' systemctl stop app\nsystemctl stop db '),
    });
    const { spec: sent, sourceSecret } = specToSave(spec, texts);
    expect(sent.name).toBe('Docs');
    expect(sent.before_command).toBe('systemctl stop app systemctl stop db');
    expect(sent.exclude).toEqual(['*.tmp', 'cache/**']);
    expect(sent.include).toEqual(['docs/**']);
    expect(sent.targets[0].skip_existing).toBe(false);
    expect(sourceSecret).toBeNull();
  });

  it('sends no include for an encrypted local plan and no filters for a database', () => {
    const encrypted = named(withTarget(newSpec('p1'), { engine: 'encrypted' }), { source: { kind: 'local', path: '/d' }, use_vss: true });
    expect(specToSave(encrypted, texts).spec).toMatchObject({ include: [], exclude: ['*.tmp', 'cache/**'], use_vss: true });
    const db = named(changeSource(newSpec('p1'), newSource('postgres', 'p1', [])));
    expect(specToSave(db, texts).spec).toMatchObject({ include: [], exclude: [], use_vss: false });
  });

  it('sends the typed database password, and null to keep the saved one', () => {
    const db = named(changeSource(newSpec('p1'), newSource('postgres', 'p1', [])));
    expect(specToSave(db, { ...texts, secret: '' }).sourceSecret).toBeNull();
    expect(specToSave(db, { ...texts, secret: 'pw' }).sourceSecret).toBe('pw');
    const windows = { ...db, source: { ...db.source, engine: 'sqlserver', windows_auth: true } as Source };
    expect(specToSave(windows, { ...texts, secret: 'pw' }).sourceSecret).toBeNull();
  });
});

describe('run durations', () => {
  it.each([
    [59, '59s'],
    [90, '2 min'],
    [-5, '0s'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(durationText({ started_at: 1000, finished_at: 1000 + seconds }, t)).toBe(text);
  });
});

describe('a plan from the folder-sync dialog', () => {
  it.each([
    ['/home/me/Photos/', 'Photos backup'],
    ['C:\\Users\\me\\Docs', 'Docs backup'],
    ['/', 'Folder backup'],
  ])('%s is named %s and keeps the choices', (folder, name) => {
    const spec = planFromFolderSync({ folder, profileId: 'p1', bucket: 'b', prefix: 'x/', skipExisting: true, include: ['*.jpg'], exclude: [] });
    expect(spec).toMatchObject({ name, source: { kind: 'local', path: folder }, include: ['*.jpg'], exclude: [] });
    expect(spec.targets).toHaveLength(1);
    expect(spec.targets[0]).toMatchObject({ destination: { kind: 'storage', profile_id: 'p1', bucket: 'b', prefix: 'x/' }, skip_existing: true });
  });
});
