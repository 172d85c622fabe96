import { describe, expect, it } from 'vitest';
import { translate } from '../i18n';
import { totalTransferSpeed } from '../stores/transferStore';
import {
  buildTransferList,
  formatDownloadElapsed,
  formatRunningSince,
  formatUploadElapsed,
  isActive,
  isFailed,
  isFinished,
  jobSize,
  panelJobs,
  summariseGroup,
  transferPhaseLabel,
  uploadedFolder,
} from './transfers';
import type { TransferJob, TransferStatus } from './types';

const job = (id: string, status: TransferStatus, more: Partial<TransferJob> = {}): TransferJob => ({
  id,
  transfer_type: 'Upload',
  status,
  key: `${id}.txt`,
  total_bytes: 100,
  processed_bytes: status === 'Completed' ? 100 : 10,
  created_at: 1000,
  ...more,
});

describe('elapsed times', () => {
  it.each([
    [850, '850ms', '850ms'],
    [4200, '4s', '4.2s'],
    [59_999, '59s', '60.0s'],
    [185_000, '3m 5s', '3m 5s'],
    [3_607_000, '1h 0m 7s', '1h 0m'],
    [7_860_000, '2h 11m 0s', '2h 11m'],
  ])('%d ms reads %s on uploads and %s on downloads', (ms, upload, download) => {
    expect(formatUploadElapsed(ms)).toBe(upload);
    expect(formatDownloadElapsed(ms)).toBe(download);
  });

  it.each([
    [30_000, 'Just now'],
    [150_000, '2m'],
    [7_300_000, '2h'],
  ])('a download running for %d ms reads %s', (ms, text) => {
    const en = (s: string, v?: Record<string, unknown>) => translate('en', s, v);
    expect(formatRunningSince(1_000_000, 1_000_000 + ms, en, 'en-US')).toBe(text);
  });
});

describe('uploadedFolder', () => {
  it.each([
    ['s3://b/photos/2024', ['photos/2024/a.jpg', 'photos/2024/x/b.jpg'], 'photos/2024/'],
    ['s3://b/photos/', ['photos/trip/a.jpg', 'photos/trip/b.jpg'], 'photos/trip/'],
    ['s3://b/photos/', ['photos/trip/a.jpg', 'photos/home/b.jpg'], 'photos/'],
    ['s3://b/photos/', ['photos/a.jpg'], 'photos/'],
    ['s3://b/', ['site/index.html', 'site/css/a.css'], 'site/'],
    ['s3://b/pho', ['photos/a/x', 'photos/b/y'], 'photos/'],
    ['s3://other/x/', ['x/1/a', 'x/2/b'], 'x/'],
    ['Local folder', ['a/b/c/1', 'a/b/2'], 'a/b/'],
    ['s3://b/photos/', ['photos/trip/a.jpg', 'photos/trip'], 'photos/'],
    ['s3://b/photos/', ['photos/trip/a.jpg', 'photos/tripx/b.jpg'], 'photos/'],
    ['s3://b/photos/', ['photos/tri/a.jpg', 'photos/trip/b.jpg'], 'photos/'],
    ['s3://b/photos/', ['photos//a.jpg', 'photos//b.jpg'], 'photos/'],
    ['s3://b/photos/', [], 'photos/'],
    [null, ['one', 'a/two'], ''],
    [null, [], ''],
  ])('%s with %j gives %j', (name, keys, folder) => {
    expect(uploadedFolder('b', name, keys)).toBe(folder);
  });
});

describe('transfer lists', () => {
  it('splits one direction into groups and single rows, newest first', () => {
    const jobs = [
      job('old', 'Completed', { created_at: 1 }),
      job('g1a', 'Completed', { parent_group_id: 'g1', group_name: 's3://b/docs/', created_at: 5 }),
      job('down', 'Pending', { transfer_type: 'Download', created_at: 9 }),
      job('new', 'Pending', { created_at: 8 }),
      job('g2a', 'Completed', { parent_group_id: 'g2', created_at: 3 }),
      job('g1b', 'Completed', { parent_group_id: 'g1', group_name: 'later name', created_at: 2 }),
    ];
    const list = buildTransferList(jobs, 'Upload');
    expect(list.singles.map((j) => j.id)).toEqual(['new', 'old']);
    expect(list.groups.map((g) => [g.id, g.name, g.time, g.jobs.map((j) => j.id)])).toEqual([
      ['g1', 's3://b/docs/', 5, ['g1a', 'g1b']],
      ['g2', 'Unknown Group', 3, ['g2a']],
    ]);
  });

  // The list's one pass must say what summing each group and counting the page on its own says.
  const folder = (id: string, status: TransferStatus, created_at: number, more: Partial<TransferJob> = {}) =>
    job(id, status, { parent_group_id: 'g', group_name: 's3://b/f/', created_at, ...more });
  it.each([
    ['nothing', []],
    ['a running folder and single files', [
      folder('f1', 'InProgress', 9, { bytes_per_second: 40 }),
      job('s1', 'Pending', { created_at: 8 }),
      folder('f2', 'Completed', 7, { finished_at: 20 }),
      folder('f3', { Failed: 'x' }, 6),
      job('s2', 'Cancelled', { created_at: 5 }),
      folder('f4', 'InProgress', 4, { bytes_per_second: 2.5 }),
    ]],
    ['jobs out of order, of both directions, with group roots and a status of its own', [
      job('old', 'Completed', { created_at: 1 }),
      folder('f1', 'Cancelled', 3),
      job('root', 'InProgress', { is_group_root: true, created_at: 9, total_bytes: 900 }),
      job('down', 'InProgress', { transfer_type: 'Download', created_at: 9, parent_group_id: 'g' }),
      folder('f2', 'Paused' as TransferStatus, 6),
      job('new', 'InProgress', { created_at: '1970-01-01T00:00:00.008Z', bytes_per_second: 7 }),
      job('h', 'Completed', { parent_group_id: 'h', created_at: 2, finished_at: 4 }),
      folder('f3', 'Completed', 5, { finished_at: 30 }),
    ]],
  ] as [string, TransferJob[]][])('sums each group and counts the page in one pass: %s', (_, jobs) => {
    for (const type of ['Upload', 'Download'] as const) {
      const list = buildTransferList(jobs, type);
      for (const group of list.groups) {
        expect(group.summary).toEqual({
          ...summariseGroup(group.jobs, type),
          running: group.jobs.some((j) => j.status === 'InProgress'),
          speed: totalTransferSpeed(group.jobs),
          anyCompleted: group.jobs.some((j) => j.status === 'Completed'),
        });
      }
      const own = jobs.filter((j) => j.transfer_type === type && !j.is_group_root);
      const active = own.filter(isActive);
      const finished = own.filter(isFinished);
      expect(list.counts).toEqual({
        total: own.length,
        active: active.length,
        failed: own.filter(isFailed).length,
        cancelled: own.filter((j) => j.status === 'Cancelled').length,
        finished: finished.length,
        processed: active.reduce((sum, j) => sum + (j.processed_bytes ?? 0), 0),
        size: active.reduce((sum, j) => sum + (j.total_bytes ?? 0), 0),
      });
      const listed = [...list.groups.flatMap((g) => g.jobs), ...list.singles];
      expect(listed.map((j) => j.id).sort()).toEqual(own.map((j) => j.id).sort());
    }
  });

  it.each([
    [['InProgress', 'Completed', { Failed: 'x' }], 'Uploading ({count})', 1, 'info'],
    [[{ Failed: 'x' }, 'Completed', 'Completed'], 'Failed ({count})', 1, 'error'],
    [['Cancelled', 'Cancelled', 'Completed'], 'Partial ({count} cancelled)', 2, 'warning'],
    [['Cancelled', 'Cancelled'], 'Cancelled ({count})', 2, 'default'],
    [['Completed', 'Completed'], 'Completed', undefined, 'success'],
  ] as [TransferStatus[], string, number | undefined, string][])('group of %j reads %s', (statuses, label, count, color) => {
    const summary = summariseGroup(
      statuses.map((s, i) => job(`j${i}`, s)),
      'Upload',
    );
    expect([summary.label, summary.labelValues.count, summary.color]).toEqual([label, count, color]);
  });

  it('spans a group from its earliest start to its latest finish, once all are finished', () => {
    const done = [
      job('a', 'Completed', { created_at: 2000, finished_at: 9000 }),
      job('b', 'Completed', { created_at: 1000, finished_at: 5000, total_bytes: 0, processed_bytes: 50 }),
    ];
    expect(summariseGroup(done, 'Upload')).toMatchObject({ started: 1000, finished: 9000, size: 150, percent: 100 });
    const running = [...done, job('c', 'InProgress', { created_at: 0, total_bytes: 50, processed_bytes: 25 })];
    expect(summariseGroup(running, 'Upload')).toMatchObject({ started: 1000, finished: null, size: 200, percent: 87.5 });
  });

  it('counts a copied or restored file at its own size, while its progress runs through reading and sending it', () => {
    // A version restore reads 103 B and sends them again: its job counts 206 B of work.
    const restore = (status: TransferStatus, processed: number) =>
      job('r', status, { total_bytes: 206, processed_bytes: processed, remote_source: { size: 103 } });
    expect(summariseGroup([restore('Completed', 206)], 'Upload')).toMatchObject({ size: 103, percent: 100 });
    expect(summariseGroup([restore('InProgress', 103)], 'Upload')).toMatchObject({ size: 103, percent: 50 });
    expect(jobSize(restore('Completed', 206))).toBe(103);
    expect(jobSize(job('u', 'Completed'))).toBe(100);
  });

  it('the panel shows at most 8 jobs, the active ones first', () => {
    const jobs = [
      ...Array.from({ length: 6 }, (_, i) => job(`done${i}`, 'Completed')),
      ...Array.from({ length: 4 }, (_, i) => job(`run${i}`, 'InProgress')),
    ];
    expect(panelJobs(jobs).map((j) => j.id)).toEqual(['run0', 'run1', 'run2', 'run3', 'done0', 'done1', 'done2', 'done3']);
  });
});

describe('transferPhaseLabel', () => {
  it('translates the known phases and shows others as they are', () => {
    const vi = (s: string) => translate('vi', s);
    expect(transferPhaseLabel(vi, 'Uploading to S3')).not.toBe('Uploading to S3');
    expect(transferPhaseLabel(vi, 'Assembling parts')).toBe('Assembling parts');
  });
});
