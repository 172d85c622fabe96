import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { canList, listedText, sudoCommands, sudoersName, sudoRefused } from './imageRules';
import { newSource, newSpec, planProblem } from './planRules';
import type { ImageSource } from './types';

const image = (platform: ImageSource['platform'], patch: Partial<ImageSource> = {}): ImageSource => ({
  ...(newSource(platform, 'p1', [], [{ id: 'k1' }]) as ImageSource),
  ...patch,
});

describe('image source problems', () => {
  it.each<[string, ImageSource, string | null]>([
    ['kvm without host', image('kvm', { machines: ['web'] }), 'Choose the connection to the server.'],
    ['relative temporary folder', image('kvm', { connection_id: 's1', temp_dir: 'tmp', machines: ['web'] }), 'The temporary folder on the server must start with /.'],
    ['kvm without machines', image('kvm', { connection_id: 's1' }), 'Choose the machines to back up.'],
    ['lvm without volumes', image('lvm', { connection_id: 's1' }), 'Choose the volumes to back up.'],
    ['openstack without address', image('openstack', { credential_id: 'c', machines: ['app'] }), 'Enter the Identity (Keystone) address and the application credential ID.'],
    ['collector without server', image('collector', { collector_id: '' }), 'Choose the server, or add one with K-EL Secure Data Collector.'],
    ['collector with every disk', image('collector'), null],
    ['kvm ready', image('kvm', { connection_id: 's1', machines: ['web'] }), null],
  ])('%s', (_, source, problem) => {
    const spec = { ...newSpec(null), name: 'Images', source };
    spec.targets = [{ ...spec.targets[0], destination: { kind: 'local', path: '/backup' }, keep: 4 }];
    expect(planProblem(spec, [], false, true)?.text ?? null).toBe(problem);
  });
});

describe('listing machines', () => {
  it.each<[string, ImageSource, boolean, boolean, boolean]>([
    ['a host', image('kvm', { connection_id: 's1' }), false, false, true],
    ['no host', image('lvm', { connection_id: '' }), false, false, false],
    ['openstack with a typed secret', image('openstack', { auth_url: 'https://k', credential_id: 'c' }), true, false, true],
    ['openstack with a saved secret', image('openstack', { auth_url: 'https://k', credential_id: 'c' }), false, true, true],
    ['openstack without a secret', image('openstack', { auth_url: 'https://k', credential_id: 'c' }), false, false, false],
    ['openstack without credential', image('openstack', { auth_url: 'https://k' }), true, true, false],
  ])('%s', (_, source, typed, saved, enabled) => {
    expect(canList(source, typed, saved)).toBe(enabled);
  });

  it('explains an LVM server without volumes instead of counting', () => {
    expect(listedText('kvm', 0)).toBe('0 found; pick them above');
    expect(listedText('lvm', 2)).toBe('2 found; pick them above');
    expect(listedText('lvm', 0)).toMatch(/^This server has no LVM volume/);
  });
});

describe('sudo help', () => {
  it.each<[string, boolean, boolean]>([
    ['backup is not in the sudoers file.  This incident will be reported.', true, true],
    ['Sorry, user backup is not allowed to execute /usr/bin/virsh list --all as root', true, true],
    ['Sorry, user backup is NOT ALLOWED TO RUN SUDO on web.', true, true],
    ['Sorry, user backup may not run sudo on web.', true, true],
    ['sudo: a password is required', true, true],
    ['sudo: 1 incorrect password attempt', true, true],
    ["sudo on web did not accept the connection's password for backup, or asked for more than a password.", true, true],
    ['sudo: a terminal is required to read the password', true, true],
    ['sudo: a password is required', false, false],
    ['virsh: command not found', true, false],
    ['is not allowed to connect', true, false],
  ])('%j with sudo %s offers help: %s', (error, sudo, offered) => {
    expect(sudoRefused(sudo, error)).toBe(offered);
  });

  it.each([
    ['backup', 'backup'],
    ['_svc.backup-1', '_svc.backup-1'],
    ['my user', 'USER'],
    ['1backup', 'USER'],
    ['a"; rm -rf / #', 'USER'],
    ['', 'USER'],
    // sudoers reads names of capitals, digits and underscores as aliases, ALL as every user.
    ['ALL', 'USER'],
    ['BACKUP', 'USER'],
    ['BACKUP_2', 'USER'],
    ['all', 'all'],
    ['Backup', 'Backup'],
    ['BACKUP.1', 'BACKUP.1'],
    ['_BACKUP', '_BACKUP'],
  ])('writes the user %j as %j', (user, name) => {
    expect(sudoersName(user)).toBe(name);
  });

  it('allows only the programs of a run, never every command', () => {
    const [su, rule, check, exit] = sudoCommands('lvm', 'my user').split('\n');
    expect([su, exit]).toEqual(['su -', 'exit']);
    expect(rule).toBe(
      `echo "USER ALL=(root) NOPASSWD: $(bash -c 'for p in lvs lvcreate lvremove dd qemu-img chown rm; do type -P "$p"; done' | paste -sd, -)" > /etc/sudoers.d/kel-data`,
    );
    expect(check).toBe('chmod 440 /etc/sudoers.d/kel-data && visudo -cf /etc/sudoers.d/kel-data || rm -f /etc/sudoers.d/kel-data');
    expect(sudoCommands('kvm', 'backup')).toContain('for p in virsh qemu-img chown rm;');
    // An alias in root's shell (rm='rm -i') would stand in the rule instead of a path.
    expect(sudoCommands('kvm', 'backup')).not.toContain('command -v');
    expect(sudoCommands('kvm', 'backup')).not.toContain('ALL=(ALL)');
  });

  // The image tests sign in as users whose sudo rule the test host makes by running these very files.
  it.each(['kvm', 'lvm'] as const)('is what the test host runs for its %s user', (platform) => {
    const file = join(process.cwd(), '..', 'tests', 'peers', 'image-host-rules', platform);
    expect(readFileSync(file, 'utf8')).toBe(`${sudoCommands(platform, `kelimg-${platform}`)}\n`);
  });
});
