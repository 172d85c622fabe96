// Rules of the server-image source forms, kept apart from the components so they read as tables.
import { msg, t } from '../i18n';
import type { ImagePlatform, ImageSource } from './types';

export type HostPlatform = Exclude<ImagePlatform, 'collector'>;

interface MachineTexts {
  label: string;
  placeholder: string;
  button: string;
}

export const MACHINE_TEXTS: Record<HostPlatform, MachineTexts> = {
  kvm: { label: msg('Virtual machines'), placeholder: 'erp-db01', button: msg('List virtual machines') },
  lvm: { label: msg('Volumes (group/volume)'), placeholder: 'vg0/root', button: msg('List volumes') },
  openstack: { label: msg('Instances'), placeholder: 'erp-app01', button: msg('List instances') },
};

export const PLATFORM_INFO: Record<HostPlatform, string> = {
  kvm: msg(
    'Each run: a disk-only snapshot (file systems frozen when qemu-guest-agent runs), each disk packed as compressed qcow2 with qemu-img on the host, then the snapshot is merged back. The machine keeps running; its definition (domain.xml) goes along.',
  ),
  lvm: msg(
    'Each run: LVM snapshot, packed as compressed qcow2 (with qemu-img on the server, or here), then the snapshot is removed. The volume stays in use.',
  ),
  openstack: msg(
    'Each run: snapshot of the instance, download (Ceph raw disks are packed as compressed qcow2), then the temporary image is deleted in OpenStack. Instances that boot from a volume are not supported yet.',
  ),
};

/** Whether the list button may start: a host to ask, or for OpenStack its address, credential and a secret. */
export function canList(source: ImageSource, secretTyped: boolean, savedSecret: boolean): boolean {
  if (source.platform === 'openstack') return !!source.auth_url && !!source.credential_id && (secretTyped || savedSecret);
  return !!source.connection_id;
}

/** The line under the list button once an answer came, or null when there is none to show. */
export function listedText(platform: HostPlatform, count: number): string | null {
  if (platform === 'lvm' && count === 0)
    return t(
      'This server has no LVM volume (its disks are plain partitions), so there is nothing to snapshot over SSH. Back up its databases with a database plan, or the whole virtual machine from its host or cloud.',
    );
  return t('{count} found; pick them above', { count });
}

const SUDO_REFUSALS = [
  /is not in the sudoers file/i,
  /is not allowed to (execute|run sudo)/i,
  /may not run sudo/i,
  /a password is required/i,
  /incorrect password attempt/i,
  /did not accept the connection's password/i,
  /a terminal is required/i,
];

/** Whether a failure reads as sudo refusing the SSH user, so the form offers the sudoers rule. */
export const sudoRefused = (sudo: boolean, error: string) => sudo && SUDO_REFUSALS.some((re) => re.test(error));

/**
 * The user as it may stand in a sudoers rule: a portable user name, and never one of capitals, digits and
 * underscores only, which sudoers reads as an alias ("ALL" being every user). Anything else becomes a word the
 * reader replaces.
 */
export const sudoersName = (user: string) =>
  /^[A-Za-z_][A-Za-z0-9_.-]*$/.test(user) && !/^[A-Z][A-Z0-9_]*$/.test(user) ? user : 'USER';

// The programs a run starts with sudo on each kind of host; qemu-img may be missing on an LVM server.
const SUDO_PROGRAMS: Record<'kvm' | 'lvm', string[]> = {
  kvm: ['virsh', 'qemu-img', 'chown', 'rm'],
  lvm: ['lvs', 'lvcreate', 'lvremove', 'dd', 'qemu-img', 'chown', 'rm'],
};

const SUDOERS_FILE = '/etc/sudoers.d/kel-data';

/**
 * The commands that let the user run, without a password, the programs a run needs. The full paths are looked
 * up on the server by a non-interactive shell, so they match whatever that system installed and no alias of
 * root's own shell takes their place; a rule that does not check is removed again, since a broken file in
 * sudoers.d stops sudo for everyone.
 */
export function sudoCommands(platform: 'kvm' | 'lvm', user: string): string {
  const programs = SUDO_PROGRAMS[platform].join(' ');
  const paths = `$(bash -c 'for p in ${programs}; do type -P "$p"; done' | paste -sd, -)`;
  return [
    'su -',
    `echo "${sudoersName(user)} ALL=(root) NOPASSWD: ${paths}" > ${SUDOERS_FILE}`,
    `chmod 440 ${SUDOERS_FILE} && visudo -cf ${SUDOERS_FILE} || rm -f ${SUDOERS_FILE}`,
    'exit',
  ].join('\n');
}
