// The words of a running run's progress line.
import { msg, t } from '../i18n';
import { formatCount, runSize } from './labels';
import type { Progress } from './types';

const AS_IS = new Set(['Scanning', 'Checking', 'Copying', 'Verifying', 'Restoring', 'Connecting']);
// Listed so the catalogue check sees them: they are passed to t() by name.
msg('Scanning');
msg('Checking');
msg('Copying');
msg('Verifying');
msg('Restoring');
msg('Connecting');

const RENAMED: Record<string, string> = {
  Preparing: msg('Running the command first'),
  'Cleaning up': msg('Removing old copies'),
  Dumping: msg('Dumping the databases'),
  'Waiting for another run': msg('Waiting for another run into this encrypted backup'),
  'Waiting to start': msg('Waiting to start'),
};

const FIRST_WORD: Record<string, string> = {
  Dumping: msg('Dumping {name}'),
  Packing: msg('Packing {name}'),
  Copying: msg('Copying {name}'),
  Downloading: msg('Downloading {name}'),
};

const PREFIXES: [string, string][] = [
  ['Snapshot of ', msg('Snapshot of {name}')],
  ['Merging the snapshot of ', msg('Merging the snapshot of {name}')],
  ['Waiting for the snapshot of ', msg('Waiting for the snapshot of {name}')],
  ['Waiting for another backup of ', msg('Waiting for another backup of {name}')],
];

export function phaseLabel(phase: string): string {
  if (AS_IS.has(phase)) return t(phase);
  if (RENAMED[phase]) return t(RENAMED[phase]);
  const blank = phase.indexOf(' ');
  if (blank > 0) {
    const word = phase.slice(0, blank);
    const rest = phase.slice(blank + 1);
    if (FIRST_WORD[word] && rest) return t(FIRST_WORD[word], { name: rest });
  }
  for (const [prefix, text] of PREFIXES) {
    if (phase.startsWith(prefix)) return t(text, { name: phase.slice(prefix.length) });
  }
  return phase;
}

export function progressCaption(progress: Progress): string {
  const parts = [phaseLabel(progress.phase)];
  if (progress.total_bytes > 0)
    parts.push(t('{done} of {total}', { done: runSize(progress.bytes), total: runSize(progress.total_bytes) }));
  if (progress.total_transfers > 0)
    parts.push(
      t('{done} of {total} files', { done: formatCount(progress.transfers), total: formatCount(progress.total_transfers) }),
    );
  if (progress.speed > 0) parts.push(`${runSize(progress.speed)}/s`);
  return parts.join(' · ');
}

/** The bar's percentage, or null for an indeterminate bar. */
export function progressPercent(progress: Progress | null | undefined): number | null {
  if (!progress || !(progress.total_bytes > 0)) return null;
  return Math.min(100, (progress.bytes / progress.total_bytes) * 100);
}
