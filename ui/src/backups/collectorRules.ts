// Rules of the collector screens, kept apart from the components so they read as tables.
import { msg, t } from '../i18n';
import type { DiskView, HostView, PartitionView } from './types';

/** A size in decimal units as the collector screens show it: TB and GB with one decimal, else whole MB. */
export function sizeText(bytes: number): string {
  const n = Math.max(0, bytes);
  if (n >= 1e12) return `${(n / 1e12).toFixed(1)} TB`;
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  return `${Math.round(n / 1e6)} MB`;
}

/** A port the collector may listen on: a whole number from 1024 to 65535. */
export const portValid = (text: string) => /^\d+$/.test(text) && Number(text) >= 1024 && Number(text) <= 65535;

/** The pairing code as typed: upper case, at most 24 characters. */
export const typedCode = (text: string) => text.toUpperCase().slice(0, 24);

/** Whether a typed code holds the 16 characters of a pairing code once blanks and hyphens are gone. */
export const codeComplete = (code: string) => code.replace(/[\s-]/g, '').length === 16;

export const canPair = (host: string, port: string, code: string) => host.trim() !== '' && portValid(port) && codeComplete(code);

const supportedIds = (disks: readonly DiskView[]) => disks.filter((d) => d.supported).map((d) => d.id);

/** A disk is ticked when it is chosen by name, or when nothing is named and it is one the collector can take. */
export function diskTicked(disk: DiskView, machines: readonly string[]): boolean {
  if (!disk.supported) return false;
  return machines.length === 0 || machines.includes(disk.id);
}

/**
 * The disk list after one box is toggled. An empty list means every supported disk, so a choice equal to
 * that set is stored empty: a disk added to the server later is then taken too.
 */
export function toggledDisks(disks: readonly DiskView[], machines: readonly string[], id: string, on: boolean): string[] {
  const defaults = supportedIds(disks);
  const start = machines.length === 0 ? defaults : [...machines];
  const next = on ? (start.includes(id) ? start : [...start, id]) : start.filter((m) => m !== id);
  const same = next.length === defaults.length && defaults.every((d) => next.includes(d));
  return same ? [] : next;
}

const METHODS: Record<string, string> = {
  clone: msg('copied file by file'),
  lvm: msg('LVM snapshot'),
  vss: msg('VSS snapshot'),
  stable: msg('read until two reads match'),
  header: msg('swap: header only'),
  raw: msg('read as it is'),
};

/** The parts of a disk's heading line: its id, size, partition table and model. */
export function diskLine(disk: DiskView): string {
  const table = disk.table && disk.table.toLowerCase() !== 'none' ? disk.table.toUpperCase() : '';
  return [disk.id, sizeText(disk.size), table, disk.model].filter(Boolean).join(' · ');
}

/** One partition's line, and whether it reads as a problem (the collector cannot read it). */
export function partitionLine(p: PartitionView): { text: string; problem: boolean } {
  const problem = p.method === 'none';
  const method = problem ? p.reason : t(METHODS[p.method] ?? msg('not supported'));
  const used = p.method === 'clone' && p.used > 0 ? t('{used} used', { used: sizeText(p.used) }) : '';
  const parts = [
    p.number ? `#${p.number}` : t('whole disk'),
    p.fs || t('no file system'),
    p.mount,
    sizeText(p.size),
    method,
    used,
    p.volumes.join(', '),
  ];
  return { text: parts.filter(Boolean).join(' · '), problem };
}

/** The host's problems that do not only repeat why a disk cannot be taken. */
export const hostWarnings = (info: HostView) =>
  info.problems.filter((problem) => !info.disks.some((d) => d.reason && d.reason === problem));

export const usesLvmSnapshots = (disks: readonly DiskView[]) => disks.some((d) => d.partitions.some((p) => p.method === 'lvm'));

export const excludePlaceholder = (os: string) =>
  os.toLowerCase() === 'windows' ? 'C:\\Windows\\Temp' : '/var/cache\n/tmp';

/** The folders to leave out as typed, one per line: trimmed, empty lines dropped. */
export const excludeLines = (text: string) =>
  text
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean);

/** A number field of the settings: digits only, and 0 shows as empty. */
export const numberText = (n: number) => (n ? String(n) : '');
export const digitsOf = (text: string) => {
  const digits = text.replace(/\D/g, '').slice(0, 15);
  return digits ? Number(digits) : 0;
};

export const configLine = (host: string, port: number, osName: string, version: string) =>
  [`${host}:${port}`, osName, version ? `K-EL Secure Data Collector ${version}` : ''].filter(Boolean).join(' · ');
