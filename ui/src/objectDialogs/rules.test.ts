import { describe, expect, it } from 'vitest';
import { tooLargeMessage } from '../preview/ObjectViewer';
import { previewSequence } from '../preview/usePreviewNavigation';
import { folderRow, objectRow } from '../browser/listing';
import { publicUrlProblem } from './LinkDialogs';
import { appendVersionPage, versioningWarning } from './VersionHistoryDialog';
import { searchBuckets } from '../pages/SearchPage';

describe('object dialog rules', () => {
  it.each([
    ['https://cdn.example.com/a/b.txt', null],
    ['https://cdn.example.com/a/b.txt?x=1', 'Use a public URL without query parameters. Generate signed links separately.'],
    ['ftp://cdn.example.com/b', 'Use an HTTP or HTTPS URL without embedded credentials.'],
    ['not a url', 'URL contains whitespace/control characters or is too long.'],
  ])('public address %s: %s', (text, problem) => {
    expect(publicUrlProblem(text)).toBe(problem);
  });

  it('refuses a version page whose cursor repeats an earlier one', () => {
    const cursor = { key_marker: 'k', version_id_marker: 'v1' };
    const first = appendVersionPage([], { versions: [], versioning: 'Enabled', next: cursor }, true);
    expect(() => appendVersionPage(first, { versions: [], versioning: 'Enabled', next: { ...cursor } }, false)).toThrow(
      'History cursor repeated. Refresh history.',
    );
    expect(appendVersionPage(first, { versions: [], versioning: 'Enabled', next: null }, false)).toHaveLength(2);
  });

  it.each([
    ['Enabled', null],
    ['Suspended', 'Bucket versioning is suspended. History is read-only. Restore requires versioning to be enabled through your storage provider.'],
    ['MFA-Locked', 'Bucket versioning is mfa-locked. History is read-only. Restore requires versioning to be enabled through your storage provider.'],
  ])('versioning %s warns %s', (state, text) => {
    expect(versioningWarning(state)).toBe(text);
  });

  it('names the size and the limit of a text too large to preview', () => {
    expect(tooLargeMessage(3_000_000, 2)).toBe(
      'File is too large to preview (2.86 MB). Increase the 2 MB text preview limit in Settings or download it.',
    );
  });

  it('steps through previewable files only, in the table order', () => {
    const rows = [objectRow({ key: 'b.txt', size: 5 }, 'en-US'), folderRow('f/'), objectRow({ key: 'a.zip', size: 9 }, 'en-US'), objectRow({ key: 'c.png', size: 1 }, 'en-US')];
    expect(previewSequence(rows, 'size', 'desc').map((r) => r.key)).toEqual(['b.txt', 'c.png']);
  });
});

describe('searchBuckets', () => {
  it('searches three buckets at a time and keeps the others when one fails', async () => {
    let running = 0;
    let most = 0;
    const reports: [string, string, number][] = [];
    await searchBuckets(
      ['a', 'b', 'c', 'd', 'e'].map((name) => ({ name, region: 'r' })),
      async (bucket) => {
        running++;
        most = Math.max(most, running);
        await new Promise((resolve) => setTimeout(resolve, 5));
        running--;
        if (bucket === 'b') throw 'Access Denied: b';
        return { objects: [{ key: `${bucket}.txt`, size: 1 }], is_truncated: bucket === 'c' };
      },
      (bucket, status, hits) => reports.push([bucket, status.state === 'done' ? (status.error ?? String(status.truncated)) : status.state, hits.length]),
      () => true,
    );
    expect(most).toBe(3);
    const done = reports.filter(([, state]) => state !== 'searching');
    expect(done).toHaveLength(5);
    expect(done).toContainEqual(['b', 'Access Denied: b', 0]);
    expect(done).toContainEqual(['c', 'true', 1]);
  });

  it('reports nothing once the search was abandoned', async () => {
    let alive = true;
    const reports: string[] = [];
    await searchBuckets(
      [{ name: 'a', region: 'r' }],
      async () => {
        alive = false;
        return { objects: [], is_truncated: false };
      },
      (bucket, status) => reports.push(`${bucket}:${status.state}`),
      () => alive,
    );
    expect(reports).toEqual(['a:searching']);
  });
});
