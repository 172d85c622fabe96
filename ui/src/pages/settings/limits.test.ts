import { describe, expect, it } from 'vitest';
import { addFolder } from '../../quickUpload/folderName';
import { destinationLabel, downloadPercent, notesFor } from '../../updates/updateHelpers';
import { parseBandwidthKiB } from './limits';

describe('parseBandwidthKiB', () => {
  it.each([
    ['0', 0],
    ['64', 64],
    ['512', 512],
    ['1048576', 1048576],
    ['63', null],
    ['1048577', null],
    ['12.5', null],
    ['-64', null],
    [' 64', null],
    ['', null],
    ['1e3', null],
    ['99999999999999999999', null],
  ])('%j reads as %j', (text, value) => {
    expect(parseBandwidthKiB(text)).toBe(value);
  });
});

describe('quick-upload folder names', () => {
  it.each([
    ['', 'new', 'new/'],
    ['a/', '/reports/2024/', 'a/reports/2024/'],
    ['', '  x  ', 'x/'],
    ['', '../x', null],
    ['', 'a//b', null],
    ['', 'a/./b', null],
    ['', ' / ', null],
  ])('%j + %j gives %j', (prefix, text, next) => {
    expect(addFolder(prefix, text)).toBe(next);
  });

  it('labels a destination by profile, bucket and folders', () => {
    expect(destinationLabel('Main', 'photos', 'trips/2024/')).toBe('Main › photos › trips › 2024');
    expect(destinationLabel('Main', 'photos', '')).toBe('Main › photos');
  });
});

describe('update helpers', () => {
  it.each([
    [{ state: 'downloading', downloaded: 1000, total: 3000 }, 33],
    [{ state: 'downloading', downloaded: 5000, total: 3000 }, 100],
    [{ state: 'downloading', downloaded: 10, total: null }, null],
    [{ state: 'ready', downloaded: 3000, total: 3000 }, null],
  ] as const)('%j is %j percent', (phase, percent) => {
    expect(downloadPercent(phase)).toBe(percent);
  });

  it.each([
    ['  plain notes \n', 'en', 'plain notes'],
    ['   ', 'en', null],
    ['{"vi":"Bản mới","en":"New"}', 'vi', 'Bản mới'],
    ['{"vi":"Bản mới","en":"New"}', 'en', 'New'],
    ['{"vi":" ","de":"Neu"}', 'vi', 'Neu'],
    ['{not json', 'en', '{not json'],
    ['{"en":""}', 'en', null],
  ] as const)('notes %j in %s read %j', (notes, language, text) => {
    expect(notesFor(notes, language)).toBe(text);
  });
});
