import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useLanguageStore } from '../i18n';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { deferred, installFakeShell } from '../test/fakeShell';
import { jobView } from './fixtures';
import { ImageForm } from './ImageForm';
import { PlanEditor } from './PlanEditor';
import { newSource } from './planRules';
import type { ConnectionView, ImageSource, MachineInfo } from './types';

const host = (id: string, user: string): ConnectionView => ({
  id,
  name: `host ${id}`,
  kind: { type: 'sftp', host: `${id}.lan`, port: 22, user, key_file: null },
  created_at: 0,
  updated_at: 0,
  has_secret: true,
});
const hosts = [host('a', 'backup'), host('b', 'my user')];
const kvm = (patch: Partial<ImageSource> = {}) => ({ ...(newSource('kvm', 'p1', hosts) as ImageSource), ...patch });

function Form({ initial }: { initial: ImageSource }) {
  const [source, setSource] = useState(initial);
  return (
    <ImageForm
      source={source}
      onChange={setSource}
      connections={hosts}
      onAddConnection={() => {}}
      secret=""
      onSecret={() => {}}
      savedSecret={false}
      jobId={null}
    />
  );
}

const chooseHost = async (name: RegExp) => {
  fireEvent.mouseDown(screen.getByRole('combobox', { name: 'KVM host (SSH)' }));
  fireEvent.click(await screen.findByRole('option', { name }));
};

beforeEach(() => {
  useProfileStore.setState({ profiles: [], lockedProfileIds: [], activeProfileId: 'p1' });
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
  useToastStore.setState({ toasts: [] });
});

describe('the image form', () => {
  it('never lets the listing of a host left behind replace the newer one', async () => {
    const answers: Record<string, ReturnType<typeof deferred<MachineInfo[]>>> = { a: deferred(), b: deferred() };
    installFakeShell({ sync_list_machines: ({ source }) => answers[(source as ImageSource).connection_id].promise });
    render(<Form initial={kvm()} />);
    fireEvent.click(screen.getByRole('button', { name: 'List virtual machines' }));
    await chooseHost(/^host b/);
    fireEvent.click(screen.getByRole('button', { name: 'List virtual machines' }));
    await act(async () => answers.b.resolve([{ name: 'web', detail: 'running' }]));
    await act(async () => answers.a.resolve([{ name: 'old-a', detail: 'shut off' }, { name: 'db', detail: 'running' }]));
    expect(screen.getByText('1 found; pick them above')).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole('combobox', { name: 'Virtual machines' }));
    const listbox = await screen.findByRole('listbox');
    expect(within(listbox).getByText('web')).toBeTruthy();
    expect(within(listbox).getByText('running')).toBeTruthy();
    expect(within(listbox).queryByText('old-a')).toBeNull();
  });

  it('advises the sudo password, and offers a sudoers rule said to be root, when sudo refuses', async () => {
    const shell = installFakeShell({
      sync_list_machines: () => {
        throw 'Listing the virtual machines failed: Sorry, user my user is not allowed to execute virsh as root.';
      },
    });
    render(<Form initial={kvm({ connection_id: 'b' })} />);
    fireEvent.click(screen.getByRole('button', { name: 'List virtual machines' }));
    expect(await screen.findByText('my user may not run these commands with sudo on this server yet.')).toBeTruthy();
    expect(screen.getByText(/gives sudo the password saved in this connection on each run/)).toBeTruthy();
    expect(screen.getByText(/this is the same as giving my user root/)).toBeTruthy();
    const block = screen.getByLabelText('Commands to run on the server');
    expect(block.textContent).toContain(`echo "USER ALL=(root) NOPASSWD: $(bash -c 'for p in virsh`);
    fireEvent.click(screen.getByRole('button', { name: 'Copy commands' }));
    await waitFor(() => expect(shell.clipboard.writeText).toHaveBeenCalledWith(block.textContent));
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['Commands copied']);
  });
});

describe('a plan with a server-image source', () => {
  it('opens in the editor, lists the host and saves the plan as it was', async () => {
    const plan = jobView('j1', 'Web server', [{ kind: 'local', path: '/backup' }]);
    plan.spec = { ...plan.spec, data_kind: 'server_image', exclude: [], source: kvm({ connection_id: 'a', machines: ['web'] }) };
    plan.spec.targets = plan.spec.targets.map((target) => ({ ...target, keep: 4 }));
    const shell = installFakeShell({
      sync_list_machines: () => [{ name: 'web', detail: 'running' }],
      sync_save_job: ({ spec }) => ({ id: 'j1', spec, enabled: true, created_at: 0, updated_at: 0, targets: [] }),
    });
    const onSaved = vi.fn();
    render(<PlanEditor plan={plan} connections={hosts} onClose={() => {}} onSaved={onSaved} />);
    fireEvent.click(screen.getByRole('button', { name: 'List virtual machines' }));
    expect(await screen.findByText('1 found; pick them above')).toBeTruthy();
    expect(shell.calls.find((c) => c.command === 'sync_list_machines')!.args).toMatchObject({ source: plan.spec.source, secret: null, jobId: 'j1' });
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    expect(shell.calls.find((c) => c.command === 'sync_save_job')!.args).toMatchObject({ id: 'j1', spec: plan.spec, sourceSecret: null });
  });
});
