// Small plan records for the backup page's tests.
import { newSpec, newTarget } from './planRules';
import type { JobView, Place, RunRecord, Target } from './types';

export function jobView(id: string, name: string, destinations: Place[], patch: Partial<JobView> = {}): JobView {
  const spec = newSpec('p1');
  spec.name = name;
  spec.source = { kind: 'local', path: `/data/${id}` };
  spec.targets = destinations.map((destination, i): Target => ({ ...newTarget(spec.source, 'p1'), id: `t${i}`, destination }));
  return {
    id,
    spec,
    enabled: true,
    created_at: Math.floor(Date.now() / 1000),
    updated_at: 0,
    targets: [],
    running: [],
    has_source_secret: false,
    ...patch,
  };
}

export function record(patch: Partial<RunRecord>): RunRecord {
  return {
    id: 'r1',
    job_id: null,
    target_id: null,
    name: 'Run',
    trigger: 'manual',
    started_at: 1_700_000_000,
    finished_at: null,
    status: 'running',
    message: '',
    copied_files: 0,
    copied_bytes: 0,
    archived_files: 0,
    deleted_files: 0,
    errors: 0,
    verify_mismatches: 0,
    guard: null,
    snapshot_id: null,
    ...patch,
  };
}
