// Rules for files imported from web addresses: the entries typed, pasted or read from a CSV/JSON file.
import { t } from '../i18n';
import { validateHttpUrl } from './validation';

export const MAX_URL_IMPORTS = 500;
export const MAX_MANIFEST_BYTES = 2 * 1024 * 1024;
export const DEFAULT_URL_LIMIT = 50 * 2 ** 30;
export const MAX_SIZE_LIMIT = 5 * 2 ** 40;
export const MAX_KEY_BYTES = 1024;
const MAX_HEADERS = 20;
const MAX_HEADER_VALUE = 8192;

export interface ImportEntry {
  url: string;
  path: string;
  headers: Record<string, unknown>;
  replace: boolean;
  sha256: string | null;
  max_bytes: number;
  max_attempts: number;
}

export type ImportKind = 'text' | 'csv' | 'json';

const KNOWN_FIELDS = new Set(['url', 'path', 'headers', 'replace', 'sha256', 'max_bytes', 'max_attempts']);
const OPTIONAL_CSV_FIELDS = ['path', 'sha256', 'headers', 'replace', 'max_bytes', 'max_attempts'];
const RESERVED_HEADERS = new Set([
  'host',
  'connection',
  'content-length',
  'transfer-encoding',
  'range',
  'if-range',
  'accept-encoding',
  'proxy-authorization',
  'proxy-connection',
  'cookie',
  'upgrade',
  'te',
  'trailer',
]);
const HEADER_NAME = /^[A-Za-z0-9!#$%&'*+.^_`|~-]+$/;
// eslint-disable-next-line no-control-regex
const PATH_FORBIDDEN = /[\\\u0000-\u001f\u007f]/;
// eslint-disable-next-line no-control-regex
const HEADER_VALUE_FORBIDDEN = /[\r\n\u0000]/;

export const utf8Length = (text: string) => new TextEncoder().encode(text).length;

const isMap = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

/** Checks one entry; answers the first failing rule's message, or an empty text. */
export function validateImport(entry: ImportEntry): string {
  const attempts = entry.max_attempts;
  if (!Number.isInteger(attempts) || attempts < 1 || attempts > 5) return t('Download attempts must be between 1 and 5.');
  const address = validateHttpUrl(entry.url);
  if (address) return t(address);
  const path = entry.path;
  if (!path || PATH_FORBIDDEN.test(path) || path.split('/').some((s) => s === '' || s === '.' || s === '..')) {
    return t('Enter a relative filename/path without empty or dot segments.');
  }
  if (utf8Length(path) > MAX_KEY_BYTES) return t('Destination path exceeds 1,024 bytes.');
  const size = entry.max_bytes;
  if (!Number.isSafeInteger(size) || size < 1 || size > MAX_SIZE_LIMIT) return t('Size limit must be between 1 byte and 5 TiB.');
  if (entry.sha256 != null && !/^[0-9a-fA-F]{64}$/.test(entry.sha256)) {
    return t('SHA-256 must contain 64 hexadecimal characters.');
  }
  if (!isMap(entry.headers) || Object.keys(entry.headers).length > MAX_HEADERS) {
    return t('Headers must be an object with at most 20 entries.');
  }
  const seen = new Set<string>();
  for (const [name, value] of Object.entries(entry.headers)) {
    const lower = name.toLowerCase();
    if (
      seen.has(lower) ||
      !HEADER_NAME.test(name) ||
      typeof value !== 'string' ||
      HEADER_VALUE_FORBIDDEN.test(value) ||
      value.length > MAX_HEADER_VALUE
    ) {
      return t('Invalid or duplicate source header.');
    }
    seen.add(lower);
    if (RESERVED_HEADERS.has(lower)) return t('A source header is reserved by the downloader.');
  }
  return '';
}

/** Records of a CSV text: quoted fields, "" for a quote, LF, CR or CR LF between records. */
export function parseCsvRecords(text: string): string[][] {
  const records: string[][] = [];
  let record: string[] = [];
  let field = '';
  let atStart = true;
  let quoted = false;
  let closed = false;
  const endField = () => {
    record.push(field);
    field = '';
    atStart = true;
    closed = false;
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c !== '"') field += c;
      else if (text[i + 1] === '"') {
        field += '"';
        i++;
      } else {
        quoted = false;
        closed = true;
      }
      continue;
    }
    if (c === ',') endField();
    else if (c === '\n' || c === '\r') {
      endField();
      records.push(record);
      record = [];
      if (c === '\r' && text[i + 1] === '\n') i++;
    } else if (c === '"') {
      if (!atStart) throw new Error(t('Malformed CSV quoting.'));
      quoted = true;
      atStart = false;
    } else {
      if (closed) throw new Error(t('Malformed CSV quoting.'));
      field += c;
      atStart = false;
    }
  }
  if (quoted) throw new Error(t('CSV has an unclosed quoted field.'));
  endField();
  records.push(record);
  return records.filter((r) => r.some((value) => value !== ''));
}

function csvEntries(text: string): unknown[] {
  const [header, ...rows] = parseCsvRecords(text);
  const names = (header ?? []).map((name) => name.trim());
  if (!names.includes('url') || new Set(names).size !== names.length) {
    throw new Error(t('CSV requires a unique url column.'));
  }
  return rows.map((row, index) => {
    if (row.length !== names.length) throw new Error(t('CSV row {row} has the wrong number of columns.', { row: index + 2 }));
    const entry: Record<string, unknown> = {};
    names.forEach((name, column) => {
      const value = row[column];
      if (value === '' && OPTIONAL_CSV_FIELDS.includes(name)) return;
      if (name === 'headers') {
        try {
          entry.headers = JSON.parse(value);
        } catch {
          throw new Error(t('Headers must be a valid JSON object.'));
        }
      } else if (name === 'replace') {
        if (value !== 'true' && value !== 'false') throw new Error(t('CSV replace must be true or false.'));
        entry.replace = value === 'true';
      } else if (name === 'max_bytes' || name === 'max_attempts') {
        entry[name] = Number(value);
      } else {
        entry[name] = value;
      }
    });
    return entry;
  });
}

/** The destination name an address suggests: its last path segment, percent-decoded. */
function defaultPath(address: string): string {
  let segment: string;
  try {
    segment = new URL(address).pathname.split('/').pop() ?? '';
  } catch {
    return '';
  }
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

function normalise(raw: unknown): ImportEntry {
  const fields: Record<string, unknown> = typeof raw === 'string' ? { url: raw } : (raw as Record<string, unknown>);
  if (!isMap(fields)) throw new Error(t('Each entry must be a URL string or an object.'));
  if (Object.keys(fields).some((name) => !KNOWN_FIELDS.has(name))) {
    throw new Error(t('Unknown import field. Use url, path, headers, replace, sha256, max_bytes or max_attempts.'));
  }
  if (typeof fields.url !== 'string' || (fields.path !== undefined && typeof fields.path !== 'string')) {
    throw new Error(t('URL and destination path must be text.'));
  }
  if (fields.replace !== undefined && typeof fields.replace !== 'boolean') throw new Error(t('replace must be true or false.'));
  if (fields.sha256 !== undefined && fields.sha256 !== null && typeof fields.sha256 !== 'string') {
    throw new Error(t('sha256 must be text.'));
  }
  const url = fields.url.trim();
  return {
    url,
    path: (fields.path as string | undefined) ?? defaultPath(url),
    headers: (fields.headers as Record<string, unknown> | undefined) ?? {},
    replace: (fields.replace as boolean | undefined) ?? false,
    sha256: (fields.sha256 as string | null | undefined) || null,
    max_bytes: (fields.max_bytes as number | null | undefined) ?? DEFAULT_URL_LIMIT,
    max_attempts: (fields.max_attempts as number | null | undefined) ?? 3,
  };
}

/** Reads a list of addresses, a CSV or a JSON manifest; fails with the first message. */
export function parseUrlImports(text: string, kind: ImportKind): ImportEntry[] {
  if (utf8Length(text) > MAX_MANIFEST_BYTES) throw new Error(t('Import file exceeds 2 MiB.'));
  const body = text.startsWith('\uFEFF') ? text.slice(1) : text;
  let raw: unknown[];
  if (kind === 'json') {
    let value: unknown;
    try {
      value = JSON.parse(body);
    } catch {
      value = null;
    }
    if (!Array.isArray(value)) throw new Error(t('JSON must be an array of URLs or file objects.'));
    raw = value;
  } else if (kind === 'csv') {
    raw = csvEntries(body);
  } else {
    raw = body
      .split(/\r?\n/)
      .map((line) => line.trim())
      .filter(Boolean);
  }
  if (raw.length < 1 || raw.length > MAX_URL_IMPORTS) {
    throw new Error(t('Import between 1 and {count} URLs at a time.', { count: MAX_URL_IMPORTS }));
  }
  return raw.map(normalise);
}
