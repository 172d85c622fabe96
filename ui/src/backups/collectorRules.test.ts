import { describe, expect, it } from 'vitest';
import { canPair, diskTicked, partitionLine, sizeText, toggledDisks, typedCode } from './collectorRules';
import type { DiskView, PartitionView } from './types';

const disk = (id: string, supported = true): DiskView => ({ id, model: '', size: 0, table: 'gpt', supported, reason: '', partitions: [] });
const disks = [disk('sda'), disk('sdb'), disk('sr0', false)];

describe('choosing disks', () => {
  it('ticks the supported disks when none is named, and never an unsupported one', () => {
    expect(disks.map((d) => diskTicked(d, []))).toEqual([true, true, false]);
    expect(disks.map((d) => diskTicked(d, ['sdb', 'sr0']))).toEqual([false, true, false]);
  });

  it.each<[string, string[], string, boolean, string[]]>([
    ['untick from every disk', [], 'sdb', false, ['sda']],
    ['tick the last missing one', ['sda'], 'sdb', true, []],
    ['untick down to nothing', ['sda'], 'sda', false, []],
    ['tick a disk twice', ['sda'], 'sda', true, ['sda']],
    ['a named disk the server no longer lists stays', ['old'], 'sda', true, ['old', 'sda']],
  ])('%s', (_, machines, id, on, expected) => {
    expect(toggledDisks(disks, machines, id, on)).toEqual(expected);
  });

  it('stores an empty list once every supported disk is ticked one by one', () => {
    let machines = toggledDisks(disks, [], 'sda', false);
    machines = toggledDisks(disks, machines, 'sdb', false);
    expect(machines).toEqual([]);
    machines = toggledDisks(disks, ['sr0'], 'sda', true);
    expect(toggledDisks(disks, machines, 'sdb', true)).toEqual(['sr0', 'sda', 'sdb']);
  });
});

describe('pairing fields', () => {
  it.each<[string, string, string, boolean]>([
    ['db1.lan', '19644', 'q2xn-5hta w8gj-3prc', true],
    ['db1.lan', '1023', 'Q2XN5HTAW8GJ3PRC', false],
    ['db1.lan', '65536', 'Q2XN5HTAW8GJ3PRC', false],
    ['db1.lan', '1024', 'Q2XN5HTAW8GJ3PR', false],
    ['  ', '19644', 'Q2XN5HTAW8GJ3PRC', false],
  ])('%j port %s code %j: %s', (host, port, code, ok) => {
    expect(canPair(host, port, typedCode(code))).toBe(ok);
  });

  it('upper-cases the code and holds it to 24 characters', () => {
    expect(typedCode('q2xn-5hta-w8gj-3prc-extra-text')).toBe('Q2XN-5HTA-W8GJ-3PRC-EXTR');
  });
});

describe('texts of disks', () => {
  it.each([
    [0, '0 MB'],
    [-5, '0 MB'],
    [499_500_000, '500 MB'],
    [1e9, '1.0 GB'],
    [500_107_862_016, '500.1 GB'],
    [2.05e12, '2.0 TB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  const part = (patch: Partial<PartitionView>): PartitionView => ({
    number: 1, start: 0, size: 2e9, fs: 'ext4', mount: '/', label: '', used: 0, method: 'clone', reason: '', volumes: [], ...patch,
  });
  it.each<[string, Partial<PartitionView>, string, boolean]>([
    ['a file copy with its used size', { used: 1.2e9 }, '#1 · ext4 · / · 2.0 GB · copied file by file · 1.2 GB used', false],
    ['a whole-disk LVM member', { number: 0, fs: '', mount: '', method: 'lvm', volumes: ['vg0/root', 'vg0/home'] }, 'whole disk · no file system · 2.0 GB · LVM snapshot · vg0/root, vg0/home', false],
    ['a partition it cannot read', { method: 'none', reason: 'bitlocker is locked' }, '#1 · ext4 · / · 2.0 GB · bitlocker is locked', true],
    ['a method it does not know', { method: 'used blocks' }, '#1 · ext4 · / · 2.0 GB · not supported', false],
  ])('%s', (_, patch, text, problem) => {
    expect(partitionLine(part(patch))).toEqual({ text, problem });
  });
});
