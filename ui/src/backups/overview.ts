// The home page's figures of how the backups stand.
import { hasSecondCopy, isOverdue, targetState } from './labels';
import type { BucketProtection, SyncJob } from './types';

export type Attention = 'blocked' | 'failed' | 'overdue';

export interface BackupFigures {
  sources: number;
  recent: number;
  secondCopy: number;
  oldVersions: number;
  objectLock: number;
  unchecked: number;
  lastBackup: number | null;
  attention: { plan: SyncJob; reason: Attention }[];
}

const key = (profileId: string, bucket: string) => `${profileId}\n${bucket}`;

/** The distinct (profile, bucket) pairs of the plans' storage destinations. */
export function storageBuckets(plans: readonly SyncJob[]): { profileId: string; bucket: string; key: string }[] {
  const seen = new Map<string, { profileId: string; bucket: string; key: string }>();
  for (const plan of plans)
    for (const target of plan.spec.targets) {
      const place = target.destination;
      if (place.kind === 'storage' && place.profile_id && place.bucket)
        seen.set(key(place.profile_id, place.bucket), { profileId: place.profile_id, bucket: place.bucket, key: key(place.profile_id, place.bucket) });
    }
  return [...seen.values()];
}

const ORDER: Attention[] = ['blocked', 'failed', 'overdue'];

export function backupFigures(
  plans: readonly SyncJob[],
  protection: Record<string, BucketProtection | null>,
  now: number,
): BackupFigures {
  const bucketOf = (plan: SyncJob) =>
    plan.spec.targets.flatMap((t) => (t.destination.kind === 'storage' ? [protection[key(t.destination.profile_id, t.destination.bucket)] ?? null] : []));
  const count = (rule: (plan: SyncJob) => boolean) => plans.filter(rule).length;
  let lastBackup: number | null = null;
  for (const plan of plans)
    for (const state of plan.targets)
      if (state.last_success_at && (lastBackup === null || state.last_success_at > lastBackup)) lastBackup = state.last_success_at;
  const attention = plans
    .filter((plan) => plan.enabled)
    .flatMap((plan) => {
      const states = plan.spec.targets.map((t) => targetState(plan, t.id));
      const reason: Attention | null = states.some((s) => s.blocked)
        ? 'blocked'
        : states.some((s) => s.last_run?.status === 'failed')
          ? 'failed'
          : isOverdue(plan, now)
            ? 'overdue'
            : null;
      return reason ? [{ plan, reason }] : [];
    })
    .sort((a, b) => ORDER.indexOf(a.reason) - ORDER.indexOf(b.reason));
  return {
    sources: plans.length,
    recent: count(
      (plan) => plan.spec.targets.every((t) => !!targetState(plan, t.id).last_success_at) && !isOverdue(plan, now),
    ),
    secondCopy: count((plan) => plan.spec.targets.some((t) => hasSecondCopy(plan, t, plans))),
    oldVersions: count(
      (plan) =>
        plan.spec.source.kind === 'database' ||
        plan.spec.source.kind === 'image' ||
        plan.spec.targets.some((t) => t.engine === 'encrypted') ||
        bucketOf(plan).some((p) => p?.versioning === 'Enabled'),
    ),
    objectLock: count((plan) => bucketOf(plan).some((p) => p?.object_lock === true)),
    unchecked: count((plan) => bucketOf(plan).some((p) => p === null)),
    lastBackup,
    attention,
  };
}
