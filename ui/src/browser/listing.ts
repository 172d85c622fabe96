// One folder level as the back end lists it, and the table rows made from it.
import { lastSegment } from './paths';

export interface S3Object {
  key: string;
  size: number;
  last_modified?: string | null;
  storage_class?: string | null;
}

export interface ListingResult {
  objects: S3Object[];
  common_prefixes: string[];
  next_continuation_token?: string | null;
  prefix?: string | null;
  bucket_region?: string | null;
}

export type SortField = 'name' | 'size' | 'date';
export type SortDirection = 'asc' | 'desc';

export interface ObjectRow {
  key: string;
  name: string;
  isFolder: boolean;
  size: number;
  modified: string;
  modifiedTimestamp: number;
  storageClass: string;
}

export function timestampOf(value: string | null | undefined): number {
  if (!value) return 0;
  const parsed = Date.parse(value);
  return Number.isNaN(parsed) ? 0 : parsed;
}

export function objectRow(object: S3Object, locale: string): ObjectRow {
  const stamp = timestampOf(object.last_modified);
  return {
    key: object.key,
    name: object.key.slice(object.key.lastIndexOf('/') + 1),
    isFolder: false,
    size: object.size ?? 0,
    // With the time: files of one folder often share a day.
    modified: stamp ? new Date(stamp).toLocaleString(locale, { dateStyle: 'short', timeStyle: 'short' }) : '',
    modifiedTimestamp: stamp,
    storageClass: object.storage_class || 'STANDARD',
  };
}

export function folderRow(prefix: string): ObjectRow {
  return { key: prefix, name: lastSegment(prefix), isFolder: true, size: 0, modified: '', modifiedTimestamp: 0, storageClass: '' };
}

export function compareRows(a: ObjectRow, b: ObjectRow, field: SortField, direction: SortDirection): number {
  if (a.isFolder !== b.isFolder) return a.isFolder ? -1 : 1;
  let order: number;
  if (field === 'size') order = a.size - b.size;
  else if (field === 'date') order = a.modifiedTimestamp - b.modifiedTimestamp;
  else order = a.name.localeCompare(b.name);
  return direction === 'desc' ? -order : order;
}

/** A later page: folders as an ordered union, objects by key (a repeat replaces in place). */
export function mergePages(first: ListingResult, next: ListingResult): ListingResult {
  const prefixes = [...first.common_prefixes];
  const known = new Set(prefixes);
  for (const prefix of next.common_prefixes) {
    if (!known.has(prefix)) {
      known.add(prefix);
      prefixes.push(prefix);
    }
  }
  const objects = [...first.objects];
  const position = new Map(objects.map((o, i) => [o.key, i]));
  for (const object of next.objects) {
    const at = position.get(object.key);
    if (at === undefined) {
      position.set(object.key, objects.length);
      objects.push(object);
    } else {
      objects[at] = object;
    }
  }
  return { ...next, prefix: first.prefix, objects, common_prefixes: prefixes };
}

/** The filter as typed: keys and folder prefixes that contain it, in lower case. */
export function matchesFilter(key: string, filter: string): boolean {
  return !filter || key.toLowerCase().includes(filter.toLowerCase());
}
