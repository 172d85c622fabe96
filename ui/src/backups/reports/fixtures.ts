// Small report records for the central reports' tests.
import type { MachineReport, PlanReport } from './rules';

const DAY = 86400;

/** A healthy daily destination that succeeded an hour before `now` (milliseconds). */
export function planReport(now: number, patch: Partial<PlanReport> = {}): PlanReport {
  const seconds = Math.floor(now / 1000);
  return {
    id: 'p1',
    target_id: 'main',
    name: 'Documents',
    data_kind: 'business_data',
    engine: 'files',
    source_kind: 'local',
    schedule: { kind: 'daily', hour: 1, minute: 0 },
    enabled: true,
    created_at: seconds - 30 * DAY,
    source: '/home/ana/Documents',
    destination: '',
    destination_kind: 'storage',
    bucket: 'backups',
    prefix: 'docs/',
    last_status: 'completed',
    last_run_at: seconds - 3600,
    last_success_at: seconds - 3600,
    blocked: false,
    second_copy: true,
    retention: null,
    key_saved: null,
    ...patch,
  };
}

/** A computer that reported ten minutes before `now` (milliseconds). */
export function machineReport(name: string, now: number, patch: Partial<MachineReport> = {}): MachineReport {
  return {
    format: 'kel-data-machine-status',
    version: 1,
    machine_id: `id-${name}`,
    machine_name: name,
    os: 'linux x86_64',
    app_version: '0.1.2',
    published_at: Math.floor(now / 1000) - 600,
    plans: [],
    ...patch,
  };
}
