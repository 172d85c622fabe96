import { describe, expect, it } from 'vitest';
import { proposedKeyFileName } from './keyFiles';
import { choicesAfterRead, importPlace, isoFromLocal, localDateTime, snapshotRoot } from './restoreRules';
import type { ConnectionView, KeyFileInfo } from './types';

describe('the proposed key-file name', () => {
  it.each([
    ['Office', 'K-EL Secure Data - Office.kelkey'],
    ['a/b\\c: *?"<>|d', 'K-EL Secure Data - a-b-c- -d.kelkey'],
    ['\\/:*?', 'K-EL Secure Data - -.kelkey'],
    ['  many   blanks\u0001here\tend  ', 'K-EL Secure Data - many blanks-here-end.kelkey'],
  ])('%j proposes %j', (name, file) => {
    expect(proposedKeyFileName(name)).toBe(file);
  });

  it('keeps 100 characters before the extension', () => {
    const file = proposedKeyFileName('x'.repeat(200));
    expect(file.length).toBe(100 + '.kelkey'.length);
    expect(file.endsWith('x.kelkey')).toBe(true);
  });
});

const conn = (id: string, type: 'sftp' | 'onedrive'): ConnectionView =>
  ({ id, name: id, kind: { type }, created_at: 0, updated_at: 0, has_secret: true }) as unknown as ConnectionView;
const key = (patch: Partial<KeyFileInfo>): KeyFileInfo => ({
  name: 'Backup',
  kind: 'server',
  endpoint: '',
  bucket: '',
  prefix: '',
  path: '/srv/backup',
  server: 'nas',
  fingerprint: 'ab',
  created_at: '2026-01-01T00:00:00Z',
  ...patch,
});

describe('the place of an imported key file', () => {
  it('preselects the first eligible connection and the path for a server key file', () => {
    const info = key({});
    const choices = choicesAfterRead(info, [conn('drive', 'onedrive'), conn('s1', 'sftp')], 'p1');
    expect(choices).toMatchObject({ where: 'connection', connectionId: 's1', connectionPath: '/srv/backup' });
    expect(importPlace(info, choices)).toEqual({ kind: 'connection', connection_id: 's1', path: '/srv/backup' });
    expect(importPlace(info, choicesAfterRead(info, [conn('drive', 'onedrive')], 'p1'))).toBeNull();
  });

  it('builds a storage place only with a profile, and a local one once a folder is chosen', () => {
    const storage = key({ kind: 'storage', bucket: 'b', prefix: 'enc/' });
    expect(importPlace(storage, choicesAfterRead(storage, [], 'p1'))).toEqual({ kind: 'storage', profile_id: 'p1', bucket: 'b', prefix: 'enc/' });
    expect(importPlace(storage, choicesAfterRead(storage, [], ''))).toBeNull();
    const local = key({ kind: 'local', path: '/media/usb/enc' });
    expect(importPlace(local, choicesAfterRead(local, [], 'p1'))).toEqual({ kind: 'local', path: '/media/usb/enc' });
    expect(importPlace(null, choicesAfterRead(local, [], 'p1'))).toBeNull();
  });
});

describe('restore requests', () => {
  it('restores a snapshot from its only path, else from its root', () => {
    expect(snapshotRoot({ paths: ['/data'] })).toBe('/data');
    expect(snapshotRoot({ paths: ['/a', '/b'] })).toBeNull();
  });

  it('turns the local point in time into UTC and back', () => {
    const text = localDateTime(Date.UTC(2026, 0, 2, 3, 4));
    expect(text).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/);
    expect(isoFromLocal(text)).toBe('2026-01-02T03:04:00.000Z');
    expect(isoFromLocal('not a time')).toBeNull();
  });
});
