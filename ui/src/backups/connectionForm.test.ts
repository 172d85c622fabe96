import { describe, expect, it } from 'vitest';
import { buildConnectionInput, formOf, formProblem, testResultText, type ConnectionForm } from './connectionForm';
import type { ConnectionView, SignIn } from './types';

const form = (patch: Partial<ConnectionForm>): ConnectionForm => ({ ...formOf(null), ...patch });
const edited = (kind: ConnectionView['kind']): ConnectionView => ({ id: 'c1', name: 'Saved', kind, created_at: 0, updated_at: 0, has_secret: true });
const google: SignIn = {
  sign_in_id: 's-1',
  provider: 'google_drive',
  account: 'me@example.com',
  read_only: true,
  drives: [
    { id: '', name: 'My Drive', drive_type: 'my_drive' },
    { id: 'team', name: 'Team', drive_type: 'shared_drive' },
  ],
};

describe('the connection input', () => {
  it.each<[string, Partial<ConnectionForm>, unknown]>([
    ['sftp with a key, port by default', { type: 'sftp', host: ' nas ', port: '', user: ' bob ', auth: 'key', keyFile: '/k' }, { type: 'sftp', host: 'nas', port: 22, user: 'bob', key_file: '/k' }],
    ['sftp with a password keeps no key file', { type: 'sftp', host: 'nas', port: '2222', user: 'bob', keyFile: '/k' }, { type: 'sftp', host: 'nas', port: 2222, user: 'bob', key_file: null }],
    ['smb', { type: 'smb', host: 'fs', port: '0', user: '', domain: ' CORP ' }, { type: 'smb', host: 'fs', port: 445, user: '', domain: 'CORP' }],
    ['ftps implicit', { type: 'ftps', host: 'f', port: '', user: 'u', implicitTls: true }, { type: 'ftps', host: 'f', port: 990, user: 'u', implicit_tls: true }],
    ['webdav', { type: 'webdav', url: ' https://dav.example.com/remote.php ', vendor: 'nextcloud', user: 'u' }, { type: 'webdav', url: 'https://dav.example.com/remote.php', vendor: 'nextcloud', user: 'u' }],
  ])('%s', (_, patch, kind) => {
    expect(buildConnectionInput(form(patch), null, null)?.kind).toEqual(kind);
  });

  it('names a connection after its server when the name is empty', () => {
    expect(buildConnectionInput(form({ type: 'webdav', url: 'https://dav.example.com/x' }), null, null)?.name).toBe('dav.example.com');
    expect(buildConnectionInput(form({ host: 'nas.local', user: 'u' }), null, null)?.name).toBe('nas.local');
    expect(buildConnectionInput(form({ name: ' Office ', host: 'nas.local' }), null, null)?.name).toBe('Office');
  });

  it('sends the typed secret only when one was typed', () => {
    expect(buildConnectionInput(form({ host: 'h', user: 'u', secret: '' }), null, null)?.secret).toBeNull();
    expect(buildConnectionInput(form({ host: 'h', user: 'u', secret: 'pw' }), null, null)?.secret).toBe('pw');
  });

  it('saves My Drive without a shared drive, and a chosen shared drive by id and name', () => {
    const mine = buildConnectionInput(form({ type: 'google_drive', driveId: '' }), google, null);
    expect(mine).toMatchObject({ name: 'Google Drive — me@example.com', sign_in_id: 's-1' });
    expect(mine?.kind).toMatchObject({ shared_drive_id: null, shared_drive_name: null, read_only: true });
    const team = buildConnectionInput(form({ type: 'google_drive', driveId: 'team' }), google, null);
    expect(team?.kind).toMatchObject({ shared_drive_id: 'team', shared_drive_name: 'Team' });
  });

  it('sends an edited OneDrive connection unchanged without a new sign-in', () => {
    const kind = { type: 'onedrive' as const, account: 'a', drive_id: 'd', drive_type: 'business', drive_name: 'D', read_only: false };
    const saved = edited(kind);
    const input = buildConnectionInput(formOf(saved), null, saved);
    expect(input).toMatchObject({ id: 'c1', name: 'Saved', kind, sign_in_id: null });
    expect(buildConnectionInput(form({ type: 'onedrive' }), null, null)).toBeNull();
  });
});

describe('the form problem', () => {
  it.each<[string, Partial<ConnectionForm>, ConnectionView | null, string | null]>([
    ['cloud without sign-in', { type: 'onedrive' }, null, 'Sign in first.'],
    ['cloud edited without new sign-in', { type: 'google_drive' }, edited({ type: 'google_drive', account: 'a', shared_drive_id: null, shared_drive_name: null, read_only: true }), null],
    ['webdav of only https://', { type: 'webdav', url: 'https://' }, null, 'Enter the https:// address.'],
    ['webdav over http', { type: 'webdav', url: 'http://dav.example.com' }, null, 'Enter the https:// address.'],
    ['no server', { type: 'sftp', host: ' ' }, null, 'Enter the server address.'],
    ['no user', { type: 'ftps', host: 'h' }, null, 'Enter the user name.'],
    ['key without file', { type: 'sftp', host: 'h', user: 'u', auth: 'key' }, null, 'Choose the private key file.'],
    ['new without password', { type: 'sftp', host: 'h', user: 'u' }, null, 'Enter the password.'],
    ['edited keeps its password', { type: 'sftp', host: 'h', user: 'u' }, edited({ type: 'sftp', host: 'h', port: 22, user: 'u', key_file: null }), null],
    ['smb without user or password', { type: 'smb', host: 'h', port: '445' }, null, null],
  ])('%s', (_, patch, saved, problem) => {
    expect(formProblem(form(patch), null, saved)).toBe(problem);
  });
});

it('sums up a connection test', () => {
  expect(testResultText([])).toBe('Connected. No folders at the top level.');
  expect(testResultText(['a', 'b'])).toBe('Connected. Top-level folders: a, b');
  expect(testResultText('abcdefghi'.split(''))).toBe('Connected. Top-level folders: a, b, c, d, e, f, g, h…');
});
