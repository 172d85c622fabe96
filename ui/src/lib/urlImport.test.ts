import { describe, expect, it } from 'vitest';
import { DEFAULT_URL_LIMIT, type ImportEntry, parseUrlImports, validateImport } from './urlImport';

const failure = (text: string, kind: 'text' | 'csv' | 'json') => {
  try {
    parseUrlImports(text, kind);
  } catch (error) {
    return (error as Error).message;
  }
  return 'parsed';
};

describe('parseUrlImports', () => {
  it('reads CSV with quotes, CR LF records, blank records and defaults', () => {
    const csv =
      '\uFEFF url , path,replace,max_bytes,headers\r\n' +
      '"https://a.example/x%20y.bin",,false,,\r\n' +
      ',,,,\n' +
      'https://b.example/b,"dir/""q"".txt",true,100,"{""X-A"":""1""}"\r';
    expect(parseUrlImports(csv, 'csv')).toEqual([
      {
        url: 'https://a.example/x%20y.bin',
        path: 'x y.bin',
        headers: {},
        replace: false,
        sha256: null,
        max_bytes: DEFAULT_URL_LIMIT,
        max_attempts: 3,
      },
      {
        url: 'https://b.example/b',
        path: 'dir/"q".txt',
        headers: { 'X-A': '1' },
        replace: true,
        sha256: null,
        max_bytes: 100,
        max_attempts: 3,
      },
    ]);
  });

  it('reads text lines and JSON lists of addresses or objects', () => {
    expect(parseUrlImports('  https://a.example/one \r\n\n https://a.example/dir/ ', 'text').map((e) => [e.url, e.path])).toEqual([
      ['https://a.example/one', 'one'],
      ['https://a.example/dir/', ''],
    ]);
    const json = JSON.stringify(['https://a.example/a', { url: ' https://a.example/b ', path: 'x/b', sha256: '', max_attempts: 5 }]);
    expect(parseUrlImports(json, 'json').map((e) => [e.url, e.path, e.sha256, e.max_attempts])).toEqual([
      ['https://a.example/a', 'a', null, 3],
      ['https://a.example/b', 'x/b', null, 5],
    ]);
  });

  it.each([
    ['url,url\nhttps://a/x,https://a/y', 'csv', 'CSV requires a unique url column.'],
    ['path\nx', 'csv', 'CSV requires a unique url column.'],
    ['url,path\nhttps://a/x,p\nhttps://a/y,p,extra', 'csv', 'CSV row 3 has the wrong number of columns.'],
    ['url,replace\nhttps://a/x,true ', 'csv', 'CSV replace must be true or false.'],
    ['url\nhttps://a/"x"', 'csv', 'Malformed CSV quoting.'],
    ['url\n"https://a/x"y', 'csv', 'Malformed CSV quoting.'],
    ['url\n"https://a/x', 'csv', 'CSV has an unclosed quoted field.'],
    ['url,headers\nhttps://a/x,{bad', 'csv', 'Headers must be a valid JSON object.'],
    ['url,colour\nhttps://a/x,red', 'csv', 'Unknown import field. Use url, path, headers, replace, sha256, max_bytes or max_attempts.'],
    ['{"url":"https://a/x"}', 'json', 'JSON must be an array of URLs or file objects.'],
    ['not json', 'json', 'JSON must be an array of URLs or file objects.'],
    ['[]', 'json', 'Import between 1 and 500 URLs at a time.'],
    ['[["https://a/x"]]', 'json', 'Each entry must be a URL string or an object.'],
    ['[null]', 'json', 'Each entry must be a URL string or an object.'],
    ['[{"url":5}]', 'json', 'URL and destination path must be text.'],
    ['[{"url":"https://a/x","path":1}]', 'json', 'URL and destination path must be text.'],
    ['[{"url":"https://a/x","replace":"yes"}]', 'json', 'replace must be true or false.'],
    ['[{"url":"https://a/x","sha256":7}]', 'json', 'sha256 must be text.'],
    ['\n \n', 'text', 'Import between 1 and 500 URLs at a time.'],
    [Array.from({ length: 501 }, (_, i) => `https://a/${i}`).join('\n'), 'text', 'Import between 1 and 500 URLs at a time.'],
    ['x'.repeat(2 * 1024 * 1024 + 1), 'text', 'Import file exceeds 2 MiB.'],
  ] as const)('%# refuses %j (%s)', (text, kind, message) => {
    expect(failure(text, kind)).toBe(message);
  });

  it('an empty replace value in CSV means false', () => {
    expect(parseUrlImports('url,replace\nhttps://a/x,', 'csv')[0].replace).toBe(false);
  });
});

describe('validateImport', () => {
  const good: ImportEntry = {
    url: 'https://files.example/report.pdf',
    path: 'reports/report.pdf',
    headers: { Authorization: 'Bearer x' },
    replace: false,
    sha256: null,
    max_bytes: DEFAULT_URL_LIMIT,
    max_attempts: 3,
  };

  it('accepts a sound entry', () => {
    expect(validateImport(good)).toBe('');
    expect(validateImport({ ...good, sha256: 'A'.repeat(64), max_bytes: 5 * 2 ** 40, max_attempts: 5 })).toBe('');
  });

  it.each([
    [{ max_attempts: 0 }, 'Download attempts must be between 1 and 5.'],
    [{ max_attempts: 2.5 }, 'Download attempts must be between 1 and 5.'],
    [{ url: 'https://user@files.example/a' }, 'Use an HTTP or HTTPS URL without embedded credentials.'],
    [{ url: 'ftp://files.example/a' }, 'Use an HTTP or HTTPS URL without embedded credentials.'],
    [{ url: 'https://files.example/a#top' }, 'Remove the URL fragment.'],
    [{ url: 'https://files.example/a b' }, 'URL contains whitespace/control characters or is too long.'],
    [{ url: `https://files.example/${'a'.repeat(16384)}` }, 'URL contains whitespace/control characters or is too long.'],
    [{ path: '' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: '/abs' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: 'a//b' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: 'a/../b' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: 'a\\b' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: 'a\nb' }, 'Enter a relative filename/path without empty or dot segments.'],
    [{ path: 'é'.repeat(513) }, 'Destination path exceeds 1,024 bytes.'],
    [{ max_bytes: 0 }, 'Size limit must be between 1 byte and 5 TiB.'],
    [{ max_bytes: 5 * 2 ** 40 + 1 }, 'Size limit must be between 1 byte and 5 TiB.'],
    [{ sha256: 'abc' }, 'SHA-256 must contain 64 hexadecimal characters.'],
    [{ headers: [] }, 'Headers must be an object with at most 20 entries.'],
    [{ headers: Object.fromEntries(Array.from({ length: 21 }, (_, i) => [`X-${i}`, 'v'])) }, 'Headers must be an object with at most 20 entries.'],
    [{ headers: { 'X-A': '1', 'x-a': '2' } }, 'Invalid or duplicate source header.'],
    [{ headers: { 'Bad Name': '1' } }, 'Invalid or duplicate source header.'],
    [{ headers: { 'X-A': 'one\r\ntwo' } }, 'Invalid or duplicate source header.'],
    [{ headers: { 'X-A': 3 } }, 'Invalid or duplicate source header.'],
    [{ headers: { 'X-A': 'v'.repeat(8193) } }, 'Invalid or duplicate source header.'],
    [{ headers: { Cookie: 'a=b' } }, 'A source header is reserved by the downloader.'],
  ] as const)('%# refuses %j', (change, message) => {
    expect(validateImport({ ...good, ...(change as Partial<ImportEntry>) })).toBe(message);
  });
});
