import { describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import {
  describeSchedule,
  hasSecondCopy,
  isTargetOverdue,
  overdueAfterSeconds,
  pastTime,
  placeContains,
  relativeTime,
  samePlace,
  withCounts,
} from './labels';
import { phaseLabel, progressCaption, progressPercent } from './progress';
import { newTarget } from './planRules';
import type { JobSpec, Place, Schedule, Source, SyncJob, Target } from './types';

const local = (path: string): Place => ({ kind: 'local', path });
const storage = (profile_id: string, bucket: string, prefix = ''): Place => ({ kind: 'storage', profile_id, bucket, prefix });
const conn = (connection_id: string, path: string): Place => ({ kind: 'connection', connection_id, path });

function plan(id: string, source: Source, destinations: Place[], extra: Partial<SyncJob> = {}): SyncJob {
  const targets: Target[] = destinations.map((destination, i) => ({ ...newTarget(source, null), id: `${id}-${i}`, destination }));
  const spec = { name: id, source, targets } as unknown as JobSpec;
  return { id, spec, enabled: true, created_at: 1_000_000, updated_at: 1_000_000, targets: [], ...extra };
}

describe('describeSchedule', () => {
  it.each<[Schedule, string]>([
    [{ kind: 'manual' }, 'Manual only'],
    [{ kind: 'interval', minutes: 1440 }, 'Every day'],
    [{ kind: 'interval', minutes: 2880 }, 'Every 2 days'],
    [{ kind: 'interval', minutes: 60 }, 'Every hour'],
    [{ kind: 'interval', minutes: 120 }, 'Every 2 hours'],
    [{ kind: 'interval', minutes: 90 }, 'Every 90 minutes'],
    [{ kind: 'daily', hour: 2, minute: 5 }, 'Daily at 02:05'],
    [{ kind: 'weekly', weekday: 6, hour: 23, minute: 0 }, 'Every Sunday at 23:00'],
    [{ kind: 'weekly', weekday: 7, hour: 1, minute: 30 }, 'Every week at 01:30'],
    [{ kind: 'monthly', day: 28, hour: 0, minute: 0 }, 'Monthly on day 28 at 00:00'],
    [{ kind: 'yearly', month: 3, day: 9, hour: 12, minute: 45 }, 'Every year on March 9 at 12:45'],
  ])('%j reads %s', (schedule, text) => {
    expect(describeSchedule(schedule)).toBe(text);
  });
});

describe('counts in back-end texts', () => {
  it.each([
    ['1700 of 2000 files (85%) would be replaced or deleted in one run; the limit is 20%.', '1,700 of 2,000 files (85%) would be replaced or deleted in one run; the limit is 20%.'],
    ['2500 files would be replaced or deleted in one run; the limit is 1000000.', '2,500 files would be replaced or deleted in one run; the limit is 1,000,000.'],
    ['1200 new files named like a ransom note (for example 2026-notes.txt).', '1,200 new files named like a ransom note (for example 2026-notes.txt).'],
    ['3 files end in .locked, an extension used by ransomware.', '3 files end in .locked, an extension used by ransomware.'],
  ])('%s', (text, shown) => {
    expect(withCounts(text)).toBe(shown);
  });

  it('writes them the Vietnamese way in Vietnamese', () => {
    useLanguageStore.setState({ preference: 'vi', system: 'en', language: 'vi' });
    expect(withCounts('1700 of 2000 files')).toBe('1.700 of 2.000 files');
    useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
  });
});

describe('relativeTime', () => {
  const now = 1_700_000_000_000;
  const at = (d: number) => now / 1000 + d;
  it.each<[number | null, string]>([
    [null, 'never'],
    [at(0), 'in under a minute'],
    [at(-0.3), 'in under a minute'],
    [at(-1), 'just now'],
    [at(-59), 'just now'],
    [at(1), 'in under a minute'],
    [at(59), 'in under a minute'],
    [at(-60), '1 minute ago'],
    [at(150), 'in 3 minutes'],
    [at(-3600), '1 hour ago'],
    [at(7200), 'in 2 hours'],
    [at(-86400), '1 day ago'],
    [at(-86400 * 2.6), '3 days ago'],
    [at(86400), 'in 1 day'],
  ])('%s reads %s', (seconds, text) => {
    expect(relativeTime(seconds, now)).toBe(text);
  });

  // A past event never reads as a time to come, even a little ahead of this clock.
  it.each<[number | null, string]>([
    [null, 'never'],
    [at(0), 'just now'],
    [at(300), 'just now'],
    [at(-7200), '2 hours ago'],
  ])('the past event %s reads %s', (seconds, text) => {
    expect(pastTime(seconds, now)).toBe(text);
  });
});

describe('overdue', () => {
  it.each<[Schedule, number | null]>([
    [{ kind: 'manual' }, null],
    [{ kind: 'interval', minutes: 15 }, 172800],
    [{ kind: 'interval', minutes: 10080 }, 1814400],
    [{ kind: 'daily', hour: 0, minute: 0 }, 259200],
    [{ kind: 'weekly', weekday: 0, hour: 0, minute: 0 }, 864000],
    [{ kind: 'monthly', day: 1, hour: 0, minute: 0 }, 3456000],
    [{ kind: 'yearly', month: 1, day: 1, hour: 0, minute: 0 }, 32832000],
  ])('%j has the limit %s', (schedule, limit) => {
    expect(overdueAfterSeconds(schedule)).toBe(limit);
  });

  it('is exceeded one second after the limit, counted from the last success or else the creation', () => {
    const p = plan('p', local('/data'), [local('/usb')]);
    const target = { ...p.spec.targets[0], schedule: { kind: 'monthly', day: 1, hour: 0, minute: 0 } as Schedule };
    const success = 2_000_000;
    p.targets = [{ target_id: target.id, next_run: null, last_run: null, last_success_at: success, last_source_bytes: null, blocked: null }];
    expect(isTargetOverdue(p, target, (success + 3456000) * 1000)).toBe(false);
    expect(isTargetOverdue(p, target, (success + 3456001) * 1000)).toBe(true);
    p.targets = [];
    expect(isTargetOverdue(p, target, (1_000_000 + 3456001) * 1000)).toBe(true);
    expect(isTargetOverdue({ ...p, enabled: false }, target, 9e15)).toBe(false);
  });
});

describe('placeContains', () => {
  it.each<[Place, Place, boolean]>([
    [local(''), local('/anything'), true],
    [local('/data'), local('/data/x'), true],
    [local('/data/'), local('/data'), true],
    [local('/data'), local('/database'), false],
    [local('C:\\data'), local('C:\\data\\x'), true],
    [local('/data/x'), local('/data'), false],
    [conn('c1', '/docs'), conn('c1', 'docs/a'), true],
    [conn('c1', 'docs'), conn('c2', 'docs/a'), false],
    [storage('p1', 'b', 'a/'), storage('p1', 'b', 'a/b/'), true],
    [storage('p1', 'b'), storage('p2', 'b'), false],
    [storage('p1', 'b'), storage('p1', 'c'), false],
    [local('/x'), storage('p1', 'b'), false],
  ])('%j contains %j: %s', (a, b, expected) => {
    expect(placeContains(a, b)).toBe(expected);
  });

  it('finds the same place in both directions only', () => {
    expect(samePlace(local('/a/'), local('/a'))).toBe(true);
    expect(samePlace(local('/a'), local('/a/b'))).toBe(false);
  });
});

describe('hasSecondCopy', () => {
  const db = (host: string): Source =>
    ({ kind: 'database', engine: 'postgres', host, port: 5432, user: 'u', tls: 'prefer', databases: [], windows_auth: false, server_folder: '', local_folder: '', auth_database: '' }) as Source;

  it('counts another destination of the same plan unless it is the same place', () => {
    const two = plan('a', local('/data'), [storage('p', 'b1'), local('/usb')]);
    expect(hasSecondCopy(two, two.spec.targets[0], [two])).toBe(true);
    const same = plan('a', local('/data'), [local('/usb'), local('/usb/')]);
    expect(hasSecondCopy(same, same.spec.targets[0], [same])).toBe(false);
    const one = plan('a', local('/data'), [local('/usb')]);
    expect(hasSecondCopy(one, one.spec.targets[0], [one])).toBe(false);
  });

  it('counts plans of the same database server with identical settings', () => {
    const a = plan('a', db('h'), [storage('p', 'b1', 'x/')]);
    const b = plan('b', db('h'), [storage('p', 'b2', 'x/')]);
    const c = plan('c', db('other'), [storage('p', 'b3', 'x/')]);
    expect(hasSecondCopy(a, a.spec.targets[0], [a, b])).toBe(true);
    expect(hasSecondCopy(b, b.spec.targets[0], [a, b])).toBe(true);
    expect(hasSecondCopy(a, a.spec.targets[0], [a, c])).toBe(false);
  });

  it('counts a plan that copies this destination onward to another place', () => {
    const first = plan('a', local('/data'), [storage('p', 'b1', 'backup/')]);
    const onward = plan('b', storage('p', 'b1', 'backup/'), [local('/usb')]);
    expect(hasSecondCopy(first, first.spec.targets[0], [first, onward])).toBe(true);
    const back = plan('b', storage('p', 'b1', 'backup/'), [storage('p', 'b1', 'backup/')]);
    expect(hasSecondCopy(first, first.spec.targets[0], [first, back])).toBe(false);
  });
});

describe('progress', () => {
  it.each([
    ['Copying', 'Copying'],
    ['Preparing', 'Running the command first'],
    ['Cleaning up', 'Removing old copies'],
    ['Dumping', 'Dumping the databases'],
    ['Waiting for another run', 'Waiting for another run into this encrypted backup'],
    ['Waiting to start', 'Waiting to start'],
    ['Dumping ketoan', 'Dumping ketoan'],
    ['Downloading disk 1', 'Downloading disk 1'],
    ['Snapshot of vm-1', 'Snapshot of vm-1'],
    ['Waiting for the snapshot of vm 2', 'Waiting for the snapshot of vm 2'],
    ['Waiting for another backup of vg0/root', 'Waiting for another backup of vg0/root'],
    ['Something new', 'Something new'],
  ])('phase %s shows %s', (phase, label) => {
    expect(phaseLabel(phase)).toBe(label);
  });

  const base = { job_id: null, run_id: 'r', phase: 'Copying', bytes: 0, total_bytes: 0, transfers: 0, total_transfers: 0, speed: 0 };
  it.each([
    [base, 'Copying', null],
    [{ ...base, bytes: 512, total_bytes: 1024 }, 'Copying · 512 B of 1.00 KB', 50],
    [{ ...base, bytes: 4096, total_bytes: 1024, transfers: 2, total_transfers: 5, speed: 2048 }, 'Copying · 4.00 KB of 1.00 KB · 2 of 5 files · 2.00 KB/s', 100],
    // Sizes as the run's result writes them, counts grouped.
    [{ ...base, bytes: 13_149_143, total_bytes: 13_149_143, transfers: 1700, total_transfers: 2000 }, 'Copying · 12.54 MB of 12.54 MB · 1,700 of 2,000 files', 100],
  ])('caption and bar of %j', (progress, caption, percent) => {
    expect(progressCaption(progress)).toBe(caption);
    expect(progressPercent(progress)).toBe(percent);
  });
});
