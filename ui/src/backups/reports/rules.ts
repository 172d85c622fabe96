// The judgements and the CSV text of the central reports overview, built from report objects alone.
import { msg, t } from '../../i18n';
import { overdueAfterSeconds } from '../labels';
import type { BackupEngine, DataKind, Retention, RunStatus, Schedule } from '../types';

/** One destination of a plan, as another computer reported it. */
export interface PlanReport {
  id: string;
  target_id: string;
  name: string;
  data_kind: DataKind;
  engine: BackupEngine;
  source_kind: string;
  schedule: Schedule;
  enabled: boolean;
  created_at: number;
  source: string;
  destination: string;
  destination_kind: string;
  bucket: string;
  prefix: string;
  last_status: RunStatus | null;
  last_run_at: number | null;
  last_success_at: number | null;
  blocked: boolean;
  second_copy: boolean;
  retention: Retention | null;
  key_saved: boolean | null;
}

export interface MachineReport {
  format: string;
  version: number;
  machine_id: string;
  machine_name: string;
  os: string;
  app_version: string;
  published_at: number;
  plans: PlanReport[];
}

export type Severity = 'error' | 'warning';

export interface Problem {
  /** The plan's name, or null for a problem of the computer itself. */
  plan: string | null;
  text: string;
  severity: Severity;
}

const STALE_AFTER_SECONDS = 172800;

/** The problems of one reported destination; `now` is in milliseconds. */
export function planProblems(row: PlanReport, now: number): Problem[] {
  const found: Problem[] = [];
  const add = (text: string, severity: Severity) => found.push({ plan: row.name, text: t(text), severity });
  if (row.blocked) add(msg('Stopped by the ransomware guard; waiting for review'), 'error');
  if (row.last_status === 'failed') add(msg('Last run failed'), 'error');
  const limit = overdueAfterSeconds(row.schedule) ?? null;
  if (limit !== null && row.enabled && now / 1000 - (row.last_success_at || row.created_at) > limit)
    add(msg('Overdue'), 'warning');
  if (row.schedule.kind === 'manual' || !row.enabled) add(msg('Not scheduled or paused'), 'warning');
  if (!row.second_copy) add(msg('No second copy (3-2-1)'), 'warning');
  if (row.key_saved === false) add(msg('Key file not saved'), 'error');
  return found;
}

/** The problems of the computer itself: a stale report or no plans. */
export function ownProblems(machine: MachineReport, now: number): Problem[] {
  const found: Problem[] = [];
  if (now / 1000 - machine.published_at > STALE_AFTER_SECONDS)
    found.push({ plan: null, text: t('No report for more than 2 days'), severity: 'warning' });
  if (machine.plans.length === 0) found.push({ plan: null, text: t('No backup plan'), severity: 'error' });
  return found;
}

export const machineProblems = (machine: MachineReport, now: number): Problem[] => [
  ...ownProblems(machine, now),
  ...machine.plans.flatMap((row) => planProblems(row, now)),
];

export type Tone = 'error' | 'warning' | 'success';

export function problemTone(problems: readonly Problem[]): Tone {
  if (problems.some((p) => p.severity === 'error')) return 'error';
  return problems.length ? 'warning' : 'success';
}

export const destinationText = (row: Pick<PlanReport, 'destination' | 'bucket' | 'prefix'>) =>
  row.destination || `${row.bucket}/${row.prefix}`;

export const CSV_FILE_NAME = 'K-EL Secure Data - backup overview.csv';

/** ISO 8601 in UTC; empty for no time, and for a time no date can hold. */
export function isoTime(seconds: number | null | undefined): string {
  if (!seconds) return '';
  const date = new Date(seconds * 1000);
  return Number.isNaN(date.getTime()) ? '' : date.toISOString();
}

// Names come from other computers' reports: a spreadsheet would run a cell that starts like a formula,
// also after white space or invisible characters (bidi controls, soft hyphens...), which it skips, and with
// the full-width signs, which it reads as the plain ones.
const FORMULA_START = /^(?:[\t\r]|[\s\p{Cc}\p{Cf}]*[=+\-@\uFF1D\uFF0B\uFF0D\uFF20])/u;

export function csvCell(value: string): string {
  const text = FORMULA_START.test(value) ? `'${value}` : value;
  return `"${text.replaceAll('"', '""')}"`;
}

/** One row per reported destination; a computer's own problems lead the problems of each of its rows. */
export function overviewCsv(machines: readonly MachineReport[], now: number): string {
  const rows: string[][] = [
    [
      t('Computer'),
      t('Last report'),
      t('Plan'),
      t('Kind of data'),
      t('Method'),
      t('Destination'),
      t('Last success'),
      t('Problems'),
    ],
  ];
  const joined = (problems: Problem[]) => problems.map((p) => p.text).join('; ');
  for (const machine of machines) {
    const own = ownProblems(machine, now);
    const reported = isoTime(machine.published_at);
    if (machine.plans.length === 0) rows.push([machine.machine_name, reported, '', '', '', '', '', joined(own)]);
    for (const row of machine.plans)
      rows.push([
        machine.machine_name,
        reported,
        row.name,
        row.data_kind,
        row.engine,
        destinationText(row),
        isoTime(row.last_success_at),
        joined([...own, ...planProblems(row, now)]),
      ]);
  }
  return `\uFEFF${rows.map((cells) => `${cells.map(csvCell).join(',')}\r\n`).join('')}`;
}
