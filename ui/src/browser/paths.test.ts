import { describe, expect, it } from 'vitest';
import type { Profile } from '../lib/types';
import { endpointLink, joinLocalPath, parentOf, pasteDestination, pastesIntoItself } from './paths';

const NOW = 1700000000000;
const item = (key: string) => ({ bucket: 'b', region: 'r', key, isFolder: key.endsWith('/') });

describe('pasteDestination', () => {
  it.each([
    ['a/report.pdf', 'x/', 'copy', 'x/report.pdf'],
    ['a/report.pdf', 'a/', 'copy', `a/report-${NOW}.pdf`],
    ['a/archive.tar.gz', 'a/', 'copy', `a/archive.tar-${NOW}.gz`],
    ['a/README', 'a/', 'copy', `a/README-${NOW}`],
    ['a/.env', 'a/', 'copy', `a/.env-${NOW}`],
    ['a/photos/', 'a/', 'copy', `a/photos-${NOW}/`],
    ['a/report.pdf', 'a/', 'move', null],
    ['a/photos/', 'a/', 'move', null],
    ['a/report.pdf', 'x/', 'move', 'x/report.pdf'],
  ] as const)('%s pasted into %s in %s mode lands at %s', (key, prefix, mode, expected) => {
    expect(pasteDestination(item(key), 'b', 'r', prefix, mode, NOW)).toBe(expected);
  });

  it('copies beside the source when the bucket or region differs', () => {
    expect(pasteDestination(item('a/f.txt'), 'other', 'r', 'a/', 'move', NOW)).toBe('a/f.txt');
  });

  it('knows a folder pasted into itself or below it', () => {
    expect(pastesIntoItself(item('a/'), 'b', 'a/')).toBe(true);
    expect(pastesIntoItself(item('a/'), 'b', 'a/b/')).toBe(true);
    expect(pastesIntoItself(item('a/'), 'b', '')).toBe(false);
    expect(pastesIntoItself(item('a/'), 'b', 'ab/')).toBe(false);
    expect(pastesIntoItself(item('a/'), 'other', 'a/')).toBe(false);
  });
});

describe('local paths and keys', () => {
  it.each([
    ['/home/me/', '/file.txt', '/home/me/file.txt'],
    ['C:\\Users\\me\\', 'file.txt', 'C:\\Users\\me\\file.txt'],
    ['/mnt/c\\odd', 'x', '/mnt/c\\odd/x'],
  ])('joins %s and %s', (folder, name, joined) => {
    expect(joinLocalPath(folder, name)).toBe(joined);
  });

  it.each([
    ['a/b/c.txt', 'a/b/'],
    ['a/b/', 'a/'],
    ['top.txt', ''],
  ])('the parent of %s is %s', (key, parent) => {
    expect(parentOf(key)).toBe(parent);
  });
});

describe('endpointLink', () => {
  const custom = (endpoint: string, pathStyle: boolean | null): Profile => ({
    id: 'p',
    name: 'p',
    is_default: false,
    region: null,
    path_style: pathStyle,
    credential_type: { type: 'CustomEndpoint', endpoint_url: endpoint, access_key_id: 'k' },
  });
  it.each([
    [custom('http://127.0.0.1:9000/', true), 'http://127.0.0.1:9000/bkt/a%20b/c%23.txt'],
    [custom('minio.local/base/', false), 'https://bkt.minio.local/base/a%20b/c%23.txt'],
    [{ ...custom('', true), credential_type: { type: 'Manual', access_key_id: 'k' }, region: 'eu-west-1' } as Profile, 'https://bkt.s3.eu-west-1.amazonaws.com/a%20b/c%23.txt'],
  ])('links the object for %o', (profile, link) => {
    expect(endpointLink(profile, 'bkt', 'a b/c#.txt')).toBe(link);
  });
});
