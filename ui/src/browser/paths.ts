// Keys, names and local paths of the object browser.
import { msg } from '../i18n/marker';
import type { Profile } from '../lib/types';
import { KEL_ENDPOINT as STORAGE_SERVICE } from '../profiles/profileForm';

/** The last non-empty "/" segment of a key or folder prefix. */
export function lastSegment(key: string): string {
  const parts = key.split('/').filter(Boolean);
  return parts.at(-1) ?? '';
}

/** The folder a key lies in, up to and including its last "/" (a folder's own "/" not counted). */
export function parentOf(key: string): string {
  const trimmed = key.endsWith('/') ? key.slice(0, -1) : key;
  const slash = trimmed.lastIndexOf('/');
  return slash < 0 ? '' : trimmed.slice(0, slash + 1);
}

export interface PasteSource {
  bucket: string;
  region: string;
  key: string;
  isFolder: boolean;
}

export const PASTE_INTO_ITSELF = msg('A folder cannot be pasted into itself or into one of its own folders.');

/**
 * Where a pasted item lands in `prefix`: null when a move would put it back where it is.
 * A copy onto itself gets "-<milliseconds>" before its extension.
 */
export function pasteDestination(
  item: PasteSource,
  bucket: string,
  region: string,
  prefix: string,
  mode: 'copy' | 'move',
  now: number,
): string | null {
  const name = lastSegment(item.key);
  const destination = prefix + name + (item.isFolder ? '/' : '');
  const samePlace = item.bucket === bucket && item.region === region && destination === item.key;
  if (!samePlace) return destination;
  if (mode === 'move') return null;
  const dot = name.lastIndexOf('.');
  const extension = dot >= 0 ? name.slice(dot) : '';
  const stem = (dot >= 0 ? name.slice(0, dot) : name) || name;
  return `${prefix}${stem}-${now}${stem === name ? '' : extension}${item.isFolder ? '/' : ''}`;
}

/** True when pasting the folder item into `prefix` of `bucket` would nest it inside itself. */
export function pastesIntoItself(item: PasteSource, bucket: string, prefix: string): boolean {
  return item.isFolder && item.bucket === bucket && prefix.startsWith(item.key);
}

/** Joins a local folder and a name with the folder's own separator. */
export function joinLocalPath(folder: string, name: string): string {
  const base = folder.replace(/[/\\]+$/, '');
  const leaf = name.replace(/^[/\\]+/, '');
  const separator = base.includes('\\') && !base.includes('/') ? '\\' : '/';
  return `${base}${separator}${leaf}`;
}

/** The last segment of a local path, split at "/" or "\". */
export function localName(path: string): string {
  return path.split(/[/\\]/).filter(Boolean).at(-1) ?? '';
}


/** The object's address at its endpoint, for "Copy link". */
export function endpointLink(profile: Profile | null, bucket: string, key: string): string {
  const path = key.split('/').map(encodeURIComponent).join('/');
  const credential = profile?.credential_type;
  if (!credential || credential.type !== 'CustomEndpoint') {
    const region = profile?.region || 'us-east-1';
    return `https://${bucket}.s3.${region}.amazonaws.com/${path}`;
  }
  let base = credential.endpoint_url.trim() || STORAGE_SERVICE;
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(base)) base = `https://${base}`;
  const url = new URL(base);
  const basePath = url.pathname.replace(/\/$/, '');
  return profile?.path_style === false
    ? `${url.protocol}//${bucket}.${url.host}${basePath}/${path}`
    : `${url.protocol}//${url.host}${basePath}/${bucket}/${path}`;
}
