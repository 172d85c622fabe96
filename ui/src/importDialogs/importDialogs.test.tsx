import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { useProfileStore } from '../stores/profileStore';
import { useTransferStore } from '../stores/transferStore';
import { installFakeShell } from '../test/fakeShell';
import { FolderSyncDialog, type SyncPreview } from './FolderSyncDialog';
import { UrlImportDialog } from './UrlImportDialog';

beforeEach(() => {
  useProfileStore.setState({ profiles: [], lockedProfileIds: [], activeProfileId: 'p1' });
  useTransferStore.setState({ jobs: [], jobsMap: new Map(), isPanelOpen: false, isPanelHidden: false });
});

const addLinks = (text: string) => {
  fireEvent.change(screen.getByLabelText('Source URLs'), { target: { value: text } });
  fireEvent.click(screen.getByRole('button', { name: 'Add links' }));
};

describe('URL import dialog', () => {
  it('marks both rows of a duplicate path and imports once one is renamed', async () => {
    const shell = installFakeShell({ queue_url_imports: () => 2, list_transfers: () => [] });
    let closed = false;
    render(<UrlImportDialog bucket="photos" region="us-east-1" prefix="in/" profileId="p1" onClose={() => (closed = true)} />);
    addLinks('https://a.example/x/report.pdf\nhttps://b.example/report.pdf');
    expect(screen.getByText('2 files to review')).toBeTruthy();
    expect(screen.getAllByText('Duplicate destination path. Rename or remove this entry.')).toHaveLength(2);
    const importButton = screen.getByRole('button', { name: 'Import files' }) as HTMLButtonElement;
    expect(importButton.disabled).toBe(true);
    fireEvent.change(screen.getAllByLabelText('Destination filename / path')[1], { target: { value: 'b/report.pdf' } });
    expect(importButton.disabled).toBe(false);
    fireEvent.click(importButton);
    await waitFor(() => expect(closed).toBe(true));
    const sent = shell.calls.find((c) => c.command === 'queue_url_imports')!.args;
    expect(sent).toMatchObject({ bucket: 'photos', region: 'us-east-1', prefix: 'in/', expectedProfileId: 'p1' });
    expect((sent.entries as { path: string; headers: unknown }[]).map((e) => [e.path, e.headers])).toEqual([
      ['report.pdf', {}],
      ['b/report.pdf', {}],
    ]);
    expect(useTransferStore.getState().isPanelOpen).toBe(true);
  });

  it('in replacement mode takes exactly one address and keeps the earlier limits', () => {
    installFakeShell({});
    render(
      <UrlImportDialog
        bucket="photos"
        region="us-east-1"
        prefix=""
        profileId="p1"
        initialPath="in/report.pdf"
        initialLimits={{ max_bytes: 1024, sha256: null, max_attempts: 0 }}
        onClose={() => undefined}
      />,
    );
    addLinks('https://a.example/1\nhttps://a.example/2');
    expect(screen.getByText('Add one replacement source URL for this file.')).toBeTruthy();
    addLinks('https://a.example/fresh?token=1');
    const path = screen.getByLabelText('Destination filename / path') as HTMLInputElement;
    expect([path.value, path.readOnly]).toEqual(['in/report.pdf', true]);
    fireEvent.click(screen.getByRole('button', { name: 'Configure in/report.pdf' }));
    expect((screen.getByLabelText('Download attempts') as HTMLInputElement).value).toBe('3');
    expect((screen.getByLabelText('Maximum download size (GiB)') as HTMLInputElement).value).toBe(String(1024 / 2 ** 30));
  });

  it('refuses a bad headers text and asks before discarding a draft', () => {
    installFakeShell({});
    let closed = false;
    render(<UrlImportDialog bucket="photos" region="us-east-1" prefix="" profileId="p1" onClose={() => (closed = true)} />);
    addLinks('https://a.example/a.bin');
    fireEvent.click(screen.getByRole('button', { name: 'Configure a.bin' }));
    fireEvent.change(screen.getByLabelText('Source headers (JSON, optional)'), { target: { value: '{"Cookie":"x"}' } });
    expect(screen.getByText('A source header is reserved by the downloader.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Source headers (JSON, optional)'), { target: { value: '{' } });
    expect(screen.getByText('Headers must be a valid JSON object.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByText('Discard import draft?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Discard draft' }));
    expect(closed).toBe(true);
  });

  it('refuses to import while another connection is active', () => {
    installFakeShell({});
    render(<UrlImportDialog bucket="photos" region="us-east-1" prefix="" profileId="p2" onClose={() => undefined} />);
    addLinks('https://a.example/a.bin');
    expect(screen.getByText("Switch back to this transfer's connection before importing.")).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Import files' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

const preview: SyncPreview = {
  id: 'plan-1',
  entries: [
    { key: 'in/a.txt', size: 10, action: 'New' },
    { key: 'in/b.txt', size: 20, action: 'Changed' },
  ],
  new_files: 1,
  changed_files: 1,
  unverified_files: 0,
  unchanged_files: 0,
  remote_only_files: 1,
  upload_bytes: 30,
};

describe('folder sync dialog', () => {
  it('needs the replacement confirmation, and a failed start asks for a new preview', async () => {
    const shell = installFakeShell({
      preview_folder_sync: () => preview,
      start_folder_sync: () => Promise.reject('The preview expired.'),
    });
    shell.dialog.open = async () => ['/home/u/site'];
    render(<FolderSyncDialog bucket="photos" region="us-east-1" prefix="in/" profileId="p1" onClose={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    expect(await screen.findByText('/home/u/site')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Exclude patterns'), { target: { value: '*.tmp\n\n cache/**' } });
    fireEvent.click(screen.getByRole('button', { name: 'Preview changes' }));
    expect(await screen.findByText('1 new, 1 changed, 0 unverified, 0 unchanged, 0 filtered, 0 skipped. Upload: 30.0 B.')).toBeTruthy();
    expect(shell.calls[0].args).toMatchObject({
      localPath: '/home/u/site',
      bucketName: 'photos',
      prefix: 'in/',
      options: { include: [], exclude: ['*.tmp', ' cache/**'], skip_existing: false },
    });
    const start = screen.getByRole('button', { name: 'Start sync' }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Confirm replacement of existing objects' }));
    expect(start.disabled).toBe(false);
    fireEvent.click(start);
    expect(await screen.findByText('The preview expired.')).toBeTruthy();
    expect(shell.calls[1].args).toMatchObject({ planId: 'plan-1', replaceExisting: true });
    expect(screen.queryByText(/1 new, 1 changed/)).toBeNull();
    expect(start.disabled).toBe(true);
  });
});
