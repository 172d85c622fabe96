import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { useCollectorStore } from '../stores/collectorStore';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { deferred, installFakeShell } from '../test/fakeShell';
import { ImageForm } from './ImageForm';
import { newSource } from './planRules';
import type { CollectorView, ConnectionView, DiskView, HostView, ImageSource, PairedView } from './types';

const FINGERPRINT = '3f1c2d4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0011';

const collector = (id: string, name: string, plans: string[] = []): CollectorView => ({
  id,
  name,
  host: `${name}.lan`,
  port: 19644,
  fingerprint: FINGERPRINT,
  os: 'linux',
  os_name: 'Debian GNU/Linux 12',
  version: '1.4.0',
  paired_at: 0,
  connection_id: '',
  plans,
});

const disk = (id: string, patch: Partial<DiskView> = {}): DiskView => ({
  id,
  model: 'Virtio',
  size: 500_107_862_016,
  table: 'gpt',
  supported: true,
  reason: '',
  partitions: [],
  ...patch,
});

const info = (disks: DiskView[], problems: string[] = []): HostView => ({
  collector_id: 'c-1',
  version: '1.4.0',
  hostname: 'db1',
  os: 'linux',
  os_name: 'Debian GNU/Linux 12',
  arch: 'x86_64',
  kernel: '6.1.0',
  disks,
  config: { port: 19644, listen: '0.0.0.0', cpu_percent: 50, memory_mb: 1024, min_free_percent: 10, work_dir: '/var/tmp/kel' },
  work_free: 42e9,
  problems,
});

const ssh: ConnectionView = {
  id: 's1',
  name: 'db1 ssh',
  kind: { type: 'sftp', host: 'db1.lan', port: 22, user: 'backup', key_file: null },
  created_at: 0,
  updated_at: 0,
  has_secret: true,
};

const collectorSource = (patch: Partial<ImageSource> = {}) => ({
  ...(newSource('collector', 'p1', [], [{ id: 'c-1' }]) as ImageSource),
  ...patch,
});

let current: ImageSource;
function Form({ initial, connections = [ssh] }: { initial: ImageSource; connections?: ConnectionView[] }) {
  const [source, setSource] = useState(initial);
  current = source;
  return (
    <ImageForm
      source={source}
      onChange={setSource}
      connections={connections}
      onAddConnection={() => {}}
      secret=""
      onSecret={() => {}}
      savedSecret={false}
      jobId={null}
    />
  );
}

const diskBox = (id: string) => screen.getByRole('checkbox', { name: id }) as HTMLInputElement;

beforeEach(() => {
  useProfileStore.setState({ profiles: [], lockedProfileIds: [], activeProfileId: 'p1' });
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
  useToastStore.setState({ toasts: [] });
  useCollectorStore.setState({ collectors: [] });
});

describe('the collector form', () => {
  it('lists the disks, stores the choice and checks the server', async () => {
    const checks = [
      { ok: true, problems: [], work_needed: 2_500_000_000, disks: [] },
      { ok: false, problems: ['No room for a snapshot in vg0.', 'sdb is busy.'], work_needed: 0, disks: [] },
    ];
    const shell = installFakeShell({
      collector_list: () => [collector('c-1', 'db1')],
      collector_info: () =>
        info(
          [
            disk('sda', { partitions: [{ number: 1, start: 0, size: 2e9, fs: 'ext4', mount: '/', label: '', used: 1.2e9, method: 'clone', reason: '', volumes: [] }] }),
            disk('sdb', { model: '', table: 'none', size: 4e9 }),
            disk('sr0', { supported: false, reason: 'a CD drive has nothing to back up' }),
          ],
          ['a CD drive has nothing to back up', 'The work folder is almost full.'],
        ),
      collector_check: () => {
        const answer = checks.shift();
        if (!answer) throw 'K-EL Secure Data cannot reach the collector at db1.lan:19644 (Connection refused (os error 111)).';
        return answer;
      },
    });
    render(<Form initial={collectorSource()} />);
    expect(await screen.findByText('sda · 500.1 GB · GPT · Virtio')).toBeTruthy();
    expect(screen.getByText('db1.lan:19644 · Debian GNU/Linux 12')).toBeTruthy();
    expect(screen.getByText('#1 · ext4 · / · 2.0 GB · copied file by file · 1.2 GB used')).toBeTruthy();
    expect(screen.getByText('sdb · 4.0 GB')).toBeTruthy();
    // The host's problem that only repeats a disk's reason is not shown twice.
    expect(screen.getAllByText('a CD drive has nothing to back up')).toHaveLength(1);
    expect(screen.getByText('The work folder is almost full.')).toBeTruthy();
    expect([diskBox('sda').checked, diskBox('sdb').checked, diskBox('sr0').checked, diskBox('sr0').disabled]).toEqual([true, true, false, true]);

    fireEvent.click(diskBox('sdb'));
    expect(current.machines).toEqual(['sda']);
    fireEvent.click(diskBox('sdb'));
    expect(current.machines).toEqual([]);

    const check = screen.getByRole('button', { name: 'Check the server' });
    fireEvent.click(check);
    expect(await screen.findByText('Ready: needs 2.5 GB of work space on the server')).toBeTruthy();
    expect(shell.calls.find((c) => c.command === 'collector_check')!.args).toMatchObject({ source: current });
    fireEvent.click(check);
    expect(await screen.findByText('No room for a snapshot in vg0.')).toBeTruthy();
    expect(screen.getByText('sdb is busy.')).toBeTruthy();
    fireEvent.click(check);
    expect(await screen.findByText(/cannot reach the collector at db1.lan:19644/)).toBeTruthy();
  });

  it('never lets the disks of a server left behind replace the newer ones', async () => {
    const answers: Record<string, ReturnType<typeof deferred<HostView>>> = { 'c-1': deferred(), 'c-2': deferred() };
    installFakeShell({
      collector_list: () => [collector('c-1', 'db1'), collector('c-2', 'web1')],
      collector_info: ({ id }) => answers[id as string].promise,
    });
    render(<Form initial={collectorSource({ machines: ['sda'] })} />);
    expect(screen.getByText('Reading the server’s disks…')).toBeTruthy();
    fireEvent.mouseDown(await screen.findByRole('combobox', { name: 'Server (K-EL Secure Data Collector)' }));
    fireEvent.click(await screen.findByRole('option', { name: 'web1' }));
    expect(current).toMatchObject({ collector_id: 'c-2', machines: [] });
    await act(async () => answers['c-2'].resolve(info([disk('vda')])));
    await act(async () => answers['c-1'].resolve(info([disk('old-sda')])));
    expect(screen.getByRole('checkbox', { name: 'vda' })).toBeTruthy();
    expect(screen.queryByRole('checkbox', { name: 'old-sda' })).toBeNull();
  });
});

describe('adding a server', () => {
  const openAdd = async () => {
    fireEvent.mouseDown(await screen.findByRole('combobox', { name: 'Server (K-EL Secure Data Collector)' }));
    fireEvent.click(await screen.findByRole('option', { name: 'Add a server…' }));
    return screen.findByRole('dialog', { name: 'Add a server with K-EL Secure Data Collector' });
  };

  it('pairs by code, shows the full fingerprint and uses the server', async () => {
    const paired: PairedView = { link: collector('c-9', 'files1'), info: info([disk('vda'), disk('vdb')]), warning: '', notes: ['Port 19644 is open.'] };
    const pairs = [() => {
      throw 'The server at files1.lan:19644 does not match this pairing code. Check the address, and use the newest code from `kel-data-collector pair` on that server.';
    }, () => paired];
    const shell = installFakeShell({
      collector_list: () => (pairs.length ? [] : [collector('c-9', 'files1')]),
      collector_installers: () => null,
      collector_pair: () => pairs.shift()!(),
      collector_info: () => info([disk('vda')]),
    });
    render(<Form initial={collectorSource({ collector_id: '', machines: ['old'] })} connections={[]} />);
    const dialog = await openAdd();
    // Without an SFTP connection the dialog starts at the code, and offers the manual install.
    expect(within(dialog).getByText('Copy the kel-data-collector program to the server and run: sudo ./kel-data-collector install')).toBeTruthy();
    const pair = within(dialog).getByRole('button', { name: 'Pair' }) as HTMLButtonElement;
    fireEvent.change(within(dialog).getByLabelText('Server address'), { target: { value: ' files1.lan ' } });
    fireEvent.change(within(dialog).getByLabelText('Pairing code'), { target: { value: 'q2xn-5hta w8gj-3prc' } });
    expect(pair.disabled).toBe(false);
    fireEvent.change(within(dialog).getByLabelText('Collector port'), { target: { value: '1023' } });
    expect(pair.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Collector port'), { target: { value: '19644' } });

    fireEvent.click(pair);
    expect(await within(dialog).findByText(/does not match this pairing code/)).toBeTruthy();
    expect((within(dialog).getByLabelText('Pairing code') as HTMLInputElement).value).toBe('Q2XN-5HTA W8GJ-3PRC');
    fireEvent.click(pair);
    expect(await within(dialog).findByText('Paired with files1')).toBeTruthy();
    expect(shell.calls.filter((c) => c.command === 'collector_pair').at(-1)!.args).toMatchObject({ host: 'files1.lan', port: 19644, code: 'Q2XN-5HTA W8GJ-3PRC' });
    expect(within(dialog).getByLabelText('The collector’s certificate fingerprint (SHA-256)').textContent).toBe(FINGERPRINT);
    expect(within(dialog).getByText(/Compare it with the fingerprint the collector shows on the server/)).toBeTruthy();
    expect(within(dialog).getByText('Debian GNU/Linux 12 · x86_64 · 2 disk(s) · port 19644')).toBeTruthy();
    expect(within(dialog).getByText('Port 19644 is open.')).toBeTruthy();

    fireEvent.click(within(dialog).getByRole('button', { name: 'Use this server' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(current).toMatchObject({ collector_id: 'c-9', machines: [] });
    expect(await screen.findByRole('checkbox', { name: 'vda' })).toBeTruthy();
  });

  it('installs over SSH: sudo refused advises the sudo password, not a rule; an unreachable install warns', async () => {
    const unreachable: PairedView = {
      link: { ...collector('c-7', 'db1'), os_name: '', connection_id: 's1' },
      info: null,
      warning: 'K-EL Secure Data cannot reach the collector at db1.lan:19644 (Connection timed out).',
      notes: [],
    };
    const installs = [() => {
      throw 'Installing the collector failed: backup is not in the sudoers file.';
    }, () => unreachable];
    const shell = installFakeShell({
      collector_list: () => [],
      collector_installers: () => ({ linux: 'curl -fsSL https://rel.example/latest/install-collector.sh | sudo sh', windows: 'powershell …' }),
      collector_install: () => installs.shift()!(),
    });
    render(<Form initial={collectorSource({ collector_id: '' })} />);
    const dialog = await openAdd();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install and pair' }));
    expect(await within(dialog).findByText('Installing the collector failed: backup is not in the sudoers file.')).toBeTruthy();
    expect(shell.calls.find((c) => c.command === 'collector_install')!.args).toMatchObject({ connectionId: 's1', port: 19644, sudo: true });
    expect(within(dialog).getByText('backup may not run these commands with sudo on this server yet.')).toBeTruthy();
    expect(within(dialog).getByText(/gives sudo the password saved in this connection/)).toBeTruthy();
    expect(dialog.textContent).not.toMatch(/NOPASSWD|sudoers\.d/);

    // The code tab clears the failure and offers the one-line installers.
    fireEvent.click(within(dialog).getByRole('tab', { name: 'Pairing code' }));
    expect(within(dialog).queryByText(/not in the sudoers file/)).toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Copy Linux' }));
    await waitFor(() => expect(shell.clipboard.writeText).toHaveBeenCalledWith('curl -fsSL https://rel.example/latest/install-collector.sh | sudo sh'));

    fireEvent.click(within(dialog).getByRole('tab', { name: 'Install over SSH (Linux)' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install and pair' }));
    expect(await within(dialog).findByText('Installed on db1.lan, but K-EL Secure Data cannot reach it yet.')).toBeTruthy();
    expect(within(dialog).getByText(unreachable.warning)).toBeTruthy();
    expect(within(dialog).getByText('port 19644')).toBeTruthy();
    expect(within(dialog).getByLabelText('The collector’s certificate fingerprint (SHA-256)').textContent).toBe(FINGERPRINT);
  });
});

describe('the collector settings', () => {
  it('saves the settings, and keeps a server that plans use from being unpaired', async () => {
    const shell = installFakeShell({
      collector_list: () => [collector('c-1', 'db1', ['Nightly db1', 'Weekly db1'])],
      collector_info: () => info([disk('sda')]),
      collector_configure: ({ config }) => config,
    });
    render(<Form initial={collectorSource()} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Collector settings' }));
    const dialog = await screen.findByRole('dialog', { name: 'Collector on db1' });
    expect(within(dialog).getByText('db1.lan:19644 · Debian GNU/Linux 12 · K-EL Secure Data Collector 1.4.0')).toBeTruthy();
    expect(within(dialog).getByText('Used by Nightly db1, Weekly db1: change those plans before unpairing.')).toBeTruthy();
    expect((within(dialog).getByRole('button', { name: 'Unpair' }) as HTMLButtonElement).disabled).toBe(true);
    const port = (await within(dialog).findByLabelText('Collector port')) as HTMLInputElement;
    expect(within(dialog).getByText(/^42.0 GB free\./)).toBeTruthy();
    fireEvent.change(port, { target: { value: '20a001' } });
    fireEvent.change(within(dialog).getByLabelText('CPU (% of one core)'), { target: { value: '' } });
    const infoReads = shell.calls.filter((c) => c.command === 'collector_info').length;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    const { id, config } = shell.calls.find((c) => c.command === 'collector_configure')!.args;
    expect([id, config]).toEqual([
      'c-1',
      { port: 20001, listen: '0.0.0.0', cpu_percent: 0, memory_mb: 1024, min_free_percent: 10, work_dir: '/var/tmp/kel' },
    ]);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['Collector settings saved']);
    // Closing the settings reads the disks again, as the port may have moved.
    await waitFor(() => expect(shell.calls.filter((c) => c.command === 'collector_info').length).toBe(infoReads + 1));
  });
});
