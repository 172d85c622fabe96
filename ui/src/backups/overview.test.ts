import { describe, expect, it } from 'vitest';
import { jobView } from './fixtures';
import { backupFigures, storageBuckets } from './overview';
import type { TargetState } from './types';

const now = Date.now();
const secs = Math.floor(now / 1000);
const state = (patch: Partial<TargetState>): TargetState => ({
  target_id: 't0',
  next_run: null,
  last_run: null,
  last_success_at: null,
  last_source_bytes: null,
  blocked: null,
  ...patch,
});
const bucket = (name: string) => ({ kind: 'storage' as const, profile_id: 'p1', bucket: name, prefix: 'x/' });

describe('the home figures', () => {
  it('counts recent, second copies, old versions, Object Lock and the unread buckets', () => {
    const fresh = jobView('a', 'Fresh', [bucket('locked'), { kind: 'local', path: '/usb' }], {
      targets: [state({ last_success_at: secs - 60 }), state({ target_id: 't1', last_success_at: secs - 30 })],
    });
    const stale = jobView('b', 'Stale', [bucket('plain')], {
      created_at: secs - 10 * 86400,
      targets: [state({ last_success_at: secs - 5 * 86400 })],
    });
    const unread = jobView('c', 'Unread', [bucket('unknown')]);
    const protection = {
      'p1\nlocked': { bucket: 'locked', versioning: 'Enabled', object_lock: true },
      'p1\nplain': { bucket: 'plain', versioning: 'Suspended', object_lock: false },
      'p1\nunknown': null,
    };
    const figures = backupFigures([fresh, stale, unread], protection, now);
    expect(figures).toMatchObject({ sources: 3, recent: 1, secondCopy: 1, oldVersions: 1, objectLock: 1, unchecked: 1, lastBackup: secs - 30 });
    expect(figures.attention.map((a) => [a.plan.id, a.reason])).toEqual([['b', 'overdue']]);
    expect(storageBuckets([fresh, stale, unread, fresh]).map((b) => b.bucket)).toEqual(['locked', 'plain', 'unknown']);
  });

  it('lists blocked, then failed, then overdue plans, and leaves paused ones out', () => {
    const old = secs - 30 * 86400;
    const overdue = jobView('o', 'Overdue', [bucket('b')], { created_at: old });
    const failed = jobView('f', 'Failed', [bucket('b')], {
      targets: [state({ last_success_at: secs, last_run: { status: 'failed' } as TargetState['last_run'] })],
    });
    const blocked = jobView('k', 'Blocked', [bucket('b')], {
      targets: [state({ last_success_at: secs, blocked: { run_id: 'r', at: secs, report: {} as never } })],
    });
    const paused = jobView('p', 'Paused', [bucket('b')], { created_at: old, enabled: false });
    const order = backupFigures([overdue, failed, paused, blocked], {}, now).attention.map((a) => a.reason);
    expect(order).toEqual(['blocked', 'failed', 'overdue']);
  });
});
