import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState, type ReactElement } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useLanguageStore } from '../i18n';
import { useProfileStore } from '../stores/profileStore';
import { deferred, installFakeShell } from '../test/fakeShell';
import { ConnectionEditor } from './ConnectionEditor';
import { ConnectionFolderPicker } from './pickers';
import { PlanEditor } from './PlanEditor';
import { FolderRestoreDialog, ImportKeyDialog, SnapshotRestoreDialog } from './RestoreDialogs';
import { jobView } from './fixtures';
import type { RepositoryView, Snapshot } from './types';

beforeEach(() => {
  useProfileStore.setState({ profiles: [], lockedProfileIds: [], activeProfileId: null });
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
});

function Picker() {
  const [path, setPath] = useState('');
  return <ConnectionFolderPicker connectionId="c1" path={path} onChange={setPath} />;
}

describe('stale answers', () => {
  it('never shows the folders of a path the picker has left', async () => {
    const asked: { path: string; answer: ReturnType<typeof deferred<string[]>> }[] = [];
    installFakeShell({
      sync_list_folders: ({ path }) => {
        const answer = deferred<string[]>();
        asked.push({ path: path as string, answer });
        return answer.promise;
      },
    });
    render(<Picker />);
    await waitFor(() => expect(asked).toHaveLength(1));
    await act(async () => asked[0].answer.resolve(['docs']));
    fireEvent.click(await screen.findByText('docs'));
    await waitFor(() => expect(asked.map((a) => a.path)).toEqual(['', 'docs']));
    fireEvent.click(screen.getByRole('button', { name: 'Top level' }));
    await waitFor(() => expect(asked).toHaveLength(3));
    await act(async () => asked[1].answer.resolve(['2026']));
    expect(screen.queryByText('2026')).toBeNull();
    await act(async () => asked[2].answer.resolve(['docs', 'photos']));
    expect(await screen.findByText('photos')).toBeTruthy();
  });

  it('shows only the snapshots of the backup chosen last', async () => {
    const repo = (id: string): RepositoryView => ({
      id,
      name: `Backup ${id}`,
      place: { kind: 'local', path: `/r/${id}` },
      fingerprint: 'f',
      created_at: 0,
      key_saved_at: null,
      imported: false,
      has_key: true,
      plans: [],
    });
    const snap = (id: string): Snapshot => ({ id, short_id: id, time: '2026-01-01T00:00:00Z', hostname: 'pc', paths: ['/d'], tags: [], summary: null });
    const answers = { a: deferred<Snapshot[]>(), b: deferred<Snapshot[]>() };
    installFakeShell({ backup_list_snapshots: ({ repositoryId }) => answers[repositoryId as 'a' | 'b'].promise });
    render(
      <SnapshotRestoreDialog repositories={[repo('a'), repo('b')]} connections={[]} preselected="a" onClose={() => {}} onStarted={() => {}} />,
    );
    fireEvent.mouseDown(screen.getByRole('combobox', { name: 'Encrypted backup' }));
    fireEvent.click(await screen.findByRole('option', { name: 'Backup b · /r/b' }));
    await act(async () => answers.a.resolve([snap('early')]));
    expect(screen.queryByText('early')).toBeNull();
    await act(async () => answers.b.resolve([snap('late')]));
    expect(await screen.findByText('late')).toBeTruthy();
    expect(screen.queryByText('early')).toBeNull();
  });
});

describe('the plan editor', () => {
  it('shows its blocking problem in the language the window switches to', () => {
    installFakeShell({});
    render(<PlanEditor plan={null} connections={[]} onClose={() => {}} onSaved={() => {}} />);
    expect(screen.getByRole('button', { name: 'Give the plan a name.' })).toBeTruthy();
    act(() => useLanguageStore.setState({ preference: 'vi', language: 'vi' }));
    expect(screen.getByRole('button', { name: 'Hãy đặt tên cho kế hoạch.' })).toBeTruthy();
  });

  it('leads to the first problem and sends the cleaned spec', async () => {
    const shell = installFakeShell({
      sync_save_job: ({ spec }) => ({ id: 'j1', spec, enabled: true, created_at: 0, updated_at: 0, targets: [] }),
    });
    shell.dialog.open = vi.fn(async () => ['/home/me/docs']);
    const onSaved = vi.fn();
    render(<PlanEditor plan={null} connections={[]} onClose={() => {}} onSaved={onSaved} />);
    const create = screen.getByRole('button', { name: 'Create plan' }) as HTMLButtonElement;
    expect(screen.getByRole('button', { name: 'Give the plan a name.' })).toBeTruthy();
    expect(create.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Plan name'), { target: { value: '  Docs ' } });
    expect(await screen.findByRole('button', { name: 'Choose the folder to back up.' })).toBeTruthy();
    const [sourceFolder] = screen.getAllByRole('button', { name: 'Choose folder' });
    fireEvent.click(sourceFolder);
    expect(await screen.findByRole('button', { name: 'Destination 1: Choose the folder on this computer.' })).toBeTruthy();
    const destinationFolder = screen.getAllByRole('button', { name: 'Choose folder' })[1];
    shell.dialog.open = vi.fn(async () => ['/home/me/docs/inside']);
    fireEvent.click(destinationFolder);
    expect(await screen.findByRole('button', { name: 'Destination 1: The destination is the source folder, or inside it.' })).toBeTruthy();
    shell.dialog.open = vi.fn(async () => ['/media/usb']);
    fireEvent.click(destinationFolder);
    await waitFor(() => expect(create.disabled).toBe(false));
    fireEvent.click(create);
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    const sent = shell.calls.find((c) => c.command === 'sync_save_job')!.args;
    expect(sent).toMatchObject({ id: null, sourceSecret: null });
    expect(sent.spec).toMatchObject({
      name: 'Docs',
      source: { kind: 'local', path: '/home/me/docs' },
      targets: [{ destination: { kind: 'local', path: '/media/usb' }, engine: 'files', skip_existing: false }],
      exclude: ['*.tmp', '~$*', '.DS_Store', 'Thumbs.db', 'desktop.ini'],
    });
  });

  it('lets a number be typed over, holding it within its limits, and never saves an emptied field', async () => {
    const shell = installFakeShell({ sync_save_job: ({ spec }) => ({ id: 'a', spec, enabled: true, created_at: 0, updated_at: 0, targets: [] }) });
    const plan = jobView('a', 'Docs', [{ kind: 'local', path: '/media/usb' }]);
    plan.spec.targets[0].engine = 'encrypted';
    render(<PlanEditor plan={plan} connections={[]} onClose={() => {}} onSaved={() => {}} />);
    fireEvent.click(screen.getByText('More options'));
    const save = screen.getByRole('button', { name: 'Save changes' }) as HTMLButtonElement;
    const percent = screen.getByLabelText('Stop above (% of files)') as HTMLInputElement;
    for (const typed of ['5', '50']) {
      fireEvent.change(percent, { target: { value: typed } });
      expect(percent.value).toBe(typed);
    }
    fireEvent.blur(percent);
    expect(percent.value).toBe('50');
    fireEvent.change(percent, { target: { value: '150' } });
    fireEvent.blur(percent);
    expect(percent.value).toBe('100');
    // An emptied field says its range, keeps the plan from saving, and takes back its last number when left.
    const emptied: [string, string, string][] = [
      ['Stop above (% of files)', 'Stop above (% of files): enter a number from 1 to 100.', '100'],
      ['Stop above (files)', 'Stop above (files): enter a number from 1 to 1,000,000.', '500'],
      ['Daily', 'Daily: enter a number from 0 to 1,000.', '7'],
    ];
    fireEvent.click(screen.getByRole('button', { name: 'Edit destination 1' }));
    for (const [label, sentence, before] of emptied) {
      const field = screen.getByLabelText(label) as HTMLInputElement;
      fireEvent.change(field, { target: { value: '' } });
      expect(screen.getByRole('button', { name: sentence })).toBeTruthy();
      expect(screen.getByText(sentence.slice(sentence.indexOf(': ') + 2).replace(/^e/, 'E'))).toBeTruthy();
      expect(save.disabled).toBe(true);
      fireEvent.blur(field);
      expect(field.value).toBe(before);
      expect(screen.queryByRole('button', { name: sentence })).toBeNull();
    }
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    await waitFor(() => expect(shell.calls.some((c) => c.command === 'sync_save_job')).toBe(true));
    const sent = shell.calls.find((c) => c.command === 'sync_save_job')!.args.spec as { guard: unknown; targets: { retention: { daily: number } }[] };
    expect(sent.guard).toEqual({ max_changed_percent: 100, max_changed_files: 500 });
    expect(sent.targets[0].retention.daily).toBe(7);
  });

  it('refuses an eleventh destination', async () => {
    installFakeShell({});
    render(<PlanEditor plan={null} connections={[]} onClose={() => {}} onSaved={() => {}} />);
    const add = screen.getByRole('button', { name: 'Add destination' }) as HTMLButtonElement;
    for (let i = 0; i < 9; i++) fireEvent.click(add);
    expect(screen.getByText('Back up to (10 destination(s))')).toBeTruthy();
    expect(add.disabled).toBe(true);
    // Ten destination forms take seconds to draw in the test document on a busy machine.
  }, 60_000);
});

describe('the connection editor', () => {
  it('sends the typed password only with test and save, and keeps it out of the log', async () => {
    const { useMonitorStore } = await import('../stores/monitorStore');
    const shell = installFakeShell({
      sync_test_connection: () => {
        throw 'Permission denied for secret-pass.';
      },
      sync_save_connection: ({ input }) => ({ ...(input as object), id: 'c9', created_at: 0, updated_at: 0 }),
    });
    const onSaved = vi.fn();
    render(<ConnectionEditor connection={null} onClose={() => {}} onSaved={onSaved} />);
    fireEvent.change(screen.getByLabelText('Server address'), { target: { value: 'nas.local' } });
    fireEvent.change(screen.getByLabelText('User name'), { target: { value: 'backup' } });
    expect(screen.getByText('Enter the password.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Password', { selector: 'input[type=password]' }), { target: { value: 'hunter2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Test' }));
    expect(within(screen.getByRole('button', { name: 'Testing…' })).getByRole('progressbar')).toBeTruthy();
    expect(await screen.findByText('Permission denied for secret-pass.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    expect(shell.calls.find((c) => c.command === 'sync_save_connection')!.args.input).toMatchObject({
      name: 'nas.local',
      secret: 'hunter2',
      kind: { type: 'sftp', host: 'nas.local', port: 22, user: 'backup', key_file: null },
    });
    expect(JSON.stringify(useMonitorStore.getState())).not.toContain('hunter2');
    expect(window.location.href).not.toContain('hunter2');
  });

  it.each([
    [null, false, 'Kept in the system keychain, never in a file.'],
    [null, true, 'Leave empty to keep the saved one. Kept in the system keychain.'],
    ['/data/secrets.json', false, 'Kept in /data/secrets.json, which only your user account can read; no system keychain is used here.'],
    ['/data/secrets.json', true, 'Leave empty to keep the saved one. Kept in /data/secrets.json, which only your user account can read.'],
  ])('tells where the password is kept (secrets file %s, editing %s)', async (file, editing, help) => {
    installFakeShell({ sync_engine_status: () => ({ available: true, secrets_file: file }) });
    const saved = { id: 'c1', name: 'NAS', kind: { type: 'sftp', host: 'nas', port: 22, user: 'u', key_file: null }, created_at: 0, updated_at: 0, has_secret: true } as const;
    render(<ConnectionEditor connection={editing ? saved : null} onClose={() => {}} onSaved={() => {}} />);
    expect(await screen.findByText(help)).toBeTruthy();
  });

  it.each([false, true])('names no place for the password when the back end cannot say where (editing %s)', async (editing) => {
    const status = deferred<never>();
    installFakeShell({ sync_engine_status: () => status.promise });
    const saved = { id: 'c1', name: 'NAS', kind: { type: 'sftp', host: 'nas', port: 22, user: 'u', key_file: null }, created_at: 0, updated_at: 0, has_secret: true } as const;
    render(<ConnectionEditor connection={editing ? saved : null} onClose={() => {}} onSaved={() => {}} />);
    await act(async () => {
      status.reject('The sync engine could not be checked.');
      await new Promise((done) => setTimeout(done, 20));
    });
    expect(screen.queryByText(/Kept in|keychain/)).toBeNull();
    expect(screen.queryAllByText('Leave empty to keep the saved one.')).toHaveLength(editing ? 1 : 0);
  });

  it('shows My Drive, whose id is empty, as the chosen drive after a Google sign-in', async () => {
    installFakeShell({
      sync_sign_in: () => ({
        sign_in_id: 's1',
        provider: 'google_drive',
        account: 'ana@example.com',
        read_only: true,
        drives: [
          { id: '', name: 'My Drive', drive_type: 'my_drive' },
          { id: 'team', name: 'Team', drive_type: 'shared_drive' },
        ],
      }),
    });
    render(<ConnectionEditor connection={null} initialType="google_drive" onClose={() => {}} onSaved={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Sign in with Google' }));
    expect((await screen.findByRole('combobox', { name: 'Drive' })).textContent).toBe('My Drive');
  });
});

describe('closing a form with changes', () => {
  const forms: [string, (onClose: () => void) => ReactElement, string][] = [
    ['plan editor', (onClose) => <PlanEditor plan={null} connections={[]} onClose={onClose} onSaved={() => {}} />, 'Plan name'],
    ['connection editor', (onClose) => <ConnectionEditor connection={null} onClose={onClose} onSaved={() => {}} />, 'Server address'],
  ];
  const escape = () => fireEvent.keyDown(screen.getAllByRole('dialog').at(-1)!, { key: 'Escape' });

  it.each(forms)('the %s closes at once untouched and asks once something is typed', async (_, form, field) => {
    installFakeShell({});
    const onClose = vi.fn();
    const { unmount } = render(form(onClose));
    escape();
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount();
    onClose.mockClear();
    render(form(onClose));
    fireEvent.change(screen.getByLabelText(field), { target: { value: 'Office' } });
    escape();
    expect(await screen.findByText('Discard unsaved changes?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Keep editing' }));
    await waitFor(() => expect(screen.queryByText('Discard unsaved changes?')).toBeNull());
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByLabelText(field) as HTMLInputElement).value).toBe('Office');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Discard changes' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('counts a bucket the destination picks by itself as nothing typed', async () => {
    useProfileStore.setState({
      profiles: [{ id: 'p1', name: 'Lab', credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://x', access_key_id: 'a' }, region: 'r', is_default: true }],
      activeProfileId: 'p1',
    });
    const listed = vi.fn(() => ['backups', 'photos']);
    installFakeShell({ list_destination_buckets: listed, quick_upload_list_folders: () => [] });
    const onClose = vi.fn();
    render(<PlanEditor plan={null} connections={[]} onClose={onClose} onSaved={() => {}} />);
    await waitFor(() => expect(listed).toHaveBeenCalled());
    await screen.findAllByText('backups');
    escape();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('the restore dialogs', () => {
  it('shows this computer as the chosen place of a folder restore', () => {
    installFakeShell({ sync_list_folders: () => [] });
    render(<FolderRestoreDialog connections={[]} onClose={() => {}} onStarted={() => {}} />);
    expect(screen.getByRole('combobox', { name: 'Place' }).textContent).toBe('Folder on this computer');
  });

  it('says before Start that a bucket without old versions restores no file as it was', async () => {
    useProfileStore.setState({
      profiles: [{ id: 'p1', name: 'Lab', credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://x', access_key_id: 'a' }, region: 'r', is_default: true }],
      activeProfileId: 'p1',
    });
    const versioning: Record<string, string> = { plain: '', kept: 'Enabled', paused: 'Suspended' };
    installFakeShell({
      list_destination_buckets: () => Object.keys(versioning),
      quick_upload_list_folders: () => [],
      sync_list_folders: () => [],
      sync_bucket_protection: ({ bucket }) => ({ bucket, versioning: versioning[bucket as string], object_lock: false }),
    });
    render(<FolderRestoreDialog connections={[]} onClose={() => {}} onStarted={() => {}} />);
    const warning = /This bucket keeps no old versions/;
    await screen.findAllByText('plain');
    expect(screen.queryByText(warning)).toBeNull();
    fireEvent.click(screen.getByLabelText('The files as they were at a point in time (before ransomware or a mistake)'));
    expect(await screen.findByText(warning)).toBeTruthy();
    for (const [bucket, warned] of [['kept', false], ['paused', false], ['plain', true]] as const) {
      fireEvent.mouseDown(screen.getByRole('combobox', { name: 'Bucket' }));
      fireEvent.click(await screen.findByRole('option', { name: bucket }));
      if (warned) expect(await screen.findByText(warning)).toBeTruthy();
      else await waitFor(() => expect(screen.queryByText(warning)).toBeNull());
    }
  });

  it.each([
    ['a time', '2026-03-04T05:06:07Z', new Date('2026-03-04T05:06:07Z').toLocaleString('en')],
    ['a text that is no time', 'last spring', 'last spring'],
    ['nothing', '', '—'],
  ])('shows when a key file was saved, from %s in the file', async (_, written, shown) => {
    const shell = installFakeShell({
      backup_read_key_file: () => ({
        name: 'Ledger',
        kind: 'local',
        endpoint: '',
        bucket: '',
        prefix: '',
        path: '/media/usb/ledger',
        server: '',
        fingerprint: '60D4-4657-4957',
        created_at: written,
      }),
    });
    shell.dialog.open = async () => ['/media/usb/ledger.kelkey'];
    render(<ImportKeyDialog connections={[]} onClose={() => {}} onImported={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Choose key file…' }));
    const label = await screen.findByText('Saved');
    expect(label.nextElementSibling?.textContent).toBe(shown);
  });
});
