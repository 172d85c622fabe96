// The connection editor's form: what it sends for test and save, and what blocks them.
import { msg, t } from '../i18n';
import type { ConnectionInput, ConnectionKind, ConnectionType, ConnectionView, SignIn } from './types';

export interface ConnectionTypeInfo {
  type: ConnectionType;
  label: string;
  hint: string;
  port: number | null;
}

export const CONNECTION_TYPE_INFO: ConnectionTypeInfo[] = [
  { type: 'sftp', label: msg('SFTP server'), hint: msg('Linux and most NAS devices (SSH).'), port: 22 },
  { type: 'smb', label: msg('SMB / Windows share'), hint: msg('Windows file servers and NAS shares on your network.'), port: 445 },
  {
    type: 'webdav',
    label: msg('WebDAV'),
    hint: msg('Nextcloud, ownCloud, SharePoint and other WebDAV servers (https only).'),
    port: null,
  },
  { type: 'ftps', label: msg('FTPS server'), hint: msg('FTP with TLS encryption. Plain FTP is not supported.'), port: 21 },
  { type: 'onedrive', label: msg('OneDrive / SharePoint'), hint: msg('Personal or work Microsoft account.'), port: null },
  {
    type: 'google_drive',
    label: msg('Google Drive'),
    hint: msg('Personal or Google Workspace account, including shared drives.'),
    port: null,
  },
];

export const WEBDAV_VENDORS: [string, string][] = [
  ['nextcloud', 'Nextcloud'],
  ['owncloud', 'ownCloud'],
  ['sharepoint', 'SharePoint Online'],
  ['sharepoint-ntlm', msg('SharePoint (on-premises, NTLM)')],
  ['other', msg('Other')],
];

export const isCloudType = (type: ConnectionType) => type === 'onedrive' || type === 'google_drive';

export function defaultPort(type: ConnectionType, implicitTls = false): number | null {
  if (type === 'ftps') return implicitTls ? 990 : 21;
  return CONNECTION_TYPE_INFO.find((info) => info.type === type)?.port ?? null;
}

export interface ConnectionForm {
  type: ConnectionType;
  name: string;
  host: string;
  port: string;
  user: string;
  domain: string;
  url: string;
  vendor: string;
  keyFile: string;
  implicitTls: boolean;
  auth: 'password' | 'key';
  secret: string;
  readOnly: boolean;
  driveId: string;
}

export function formOf(connection: ConnectionView | null, initialType?: ConnectionType): ConnectionForm {
  const form: ConnectionForm = {
    type: connection?.kind.type ?? initialType ?? 'sftp',
    name: connection?.name ?? '',
    host: '',
    port: '22',
    user: '',
    domain: 'WORKGROUP',
    url: 'https://',
    vendor: 'other',
    keyFile: '',
    implicitTls: false,
    auth: 'password',
    secret: '',
    readOnly: true,
    driveId: '',
  };
  if (!connection) {
    const port = defaultPort(form.type);
    if (port) form.port = String(port);
    return form;
  }
  const kind = connection.kind;
  switch (kind.type) {
    case 'sftp':
      return { ...form, host: kind.host, port: String(kind.port), user: kind.user, keyFile: kind.key_file ?? '', auth: kind.key_file ? 'key' : 'password' };
    case 'smb':
      return { ...form, host: kind.host, port: String(kind.port), user: kind.user, domain: kind.domain };
    case 'ftps':
      return { ...form, host: kind.host, port: String(kind.port), user: kind.user, implicitTls: kind.implicit_tls };
    case 'webdav':
      return { ...form, url: kind.url, vendor: kind.vendor, user: kind.user };
    case 'onedrive':
      return { ...form, readOnly: kind.read_only, driveId: kind.drive_id };
    case 'google_drive':
      return { ...form, readOnly: kind.read_only, driveId: kind.shared_drive_id ?? '' };
  }
}

export function cloudDefaultName(type: ConnectionType, account: string): string {
  return `${type === 'onedrive' ? 'OneDrive' : 'Google Drive'} — ${account}`;
}

function defaultName(form: ConnectionForm, kind: ConnectionKind): string {
  switch (kind.type) {
    case 'webdav':
      return kind.url.trim().replace(/^https:\/\//, '').split('/')[0];
    case 'onedrive':
    case 'google_drive':
      return cloudDefaultName(kind.type, kind.account);
    default:
      return form.host.trim();
  }
}

function kindOf(form: ConnectionForm, signIn: SignIn | null, edited: ConnectionView | null): ConnectionKind | null {
  const port = Number(form.port) || defaultPort(form.type, form.implicitTls) || 0;
  const host = form.host.trim();
  const user = form.user.trim();
  switch (form.type) {
    case 'sftp':
      return { type: 'sftp', host, port, user, key_file: form.auth === 'key' ? form.keyFile : null };
    case 'smb':
      return { type: 'smb', host, port, user, domain: form.domain.trim() };
    case 'webdav':
      return { type: 'webdav', url: form.url.trim(), vendor: form.vendor, user };
    case 'ftps':
      return { type: 'ftps', host, port, user, implicit_tls: form.implicitTls };
    case 'onedrive': {
      if (!signIn) return edited?.kind.type === 'onedrive' ? edited.kind : null;
      const drive = signIn.drives.find((d) => d.id === form.driveId) ?? signIn.drives[0];
      if (!drive) return null;
      return { type: 'onedrive', account: signIn.account, drive_id: drive.id, drive_type: drive.drive_type, drive_name: drive.name, read_only: signIn.read_only };
    }
    case 'google_drive': {
      if (!signIn) return edited?.kind.type === 'google_drive' ? edited.kind : null;
      const drive = signIn.drives.find((d) => d.id === form.driveId) ?? signIn.drives[0];
      if (!drive) return null;
      return {
        type: 'google_drive',
        account: signIn.account,
        shared_drive_id: drive.id || null,
        shared_drive_name: drive.id ? drive.name : null,
        read_only: signIn.read_only,
      };
    }
  }
}

/** The input of test and save, or null when the form cannot describe a connection yet. */
export function buildConnectionInput(
  form: ConnectionForm,
  signIn: SignIn | null,
  edited: ConnectionView | null,
): ConnectionInput | null {
  const kind = kindOf(form, signIn, edited);
  if (!kind) return null;
  return {
    id: edited?.id ?? null,
    name: form.name.trim() || defaultName(form, kind),
    kind,
    secret: form.secret ? form.secret : null,
    sign_in_id: signIn?.sign_in_id ?? null,
  };
}

export function formProblem(form: ConnectionForm, signIn: SignIn | null, edited: ConnectionView | null): string | null {
  if (isCloudType(form.type)) {
    return !signIn && edited?.kind.type !== form.type ? t('Sign in first.') : null;
  }
  if (form.type === 'webdav') {
    return form.url.startsWith('https://') && form.url.length > 8 ? null : t('Enter the https:// address.');
  }
  if (!form.host.trim()) return t('Enter the server address.');
  if (!form.user.trim() && form.type !== 'smb') return t('Enter the user name.');
  const withKey = form.type === 'sftp' && form.auth === 'key';
  if (withKey && !form.keyFile) return t('Choose the private key file.');
  if (!edited && form.type !== 'smb' && !withKey && !form.secret) return t('Enter the password.');
  return null;
}

export function testResultText(folders: string[]): string {
  if (folders.length === 0) return t('Connected. No folders at the top level.');
  const shown = folders.slice(0, 8).join(', ') + (folders.length > 8 ? '…' : '');
  return t('Connected. Top-level folders: {folders}', { folders: shown });
}
