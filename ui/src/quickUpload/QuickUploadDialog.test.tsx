import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { Profile } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { installFakeShell } from '../test/fakeShell';
import { QuickUploadDialog, type UploadRequest } from './QuickUploadDialog';

const lab: Profile = {
  id: 'p1',
  name: 'Lab',
  credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://127.0.0.1:8000', access_key_id: 'AK1' },
  region: 'us-east-1',
  is_default: true,
};

const request = (id: string, path: string): UploadRequest => ({
  request_id: id,
  items: [{ path, is_dir: false }],
  files: 1,
  folders: 0,
  created_at: 1,
});

beforeEach(() => {
  useProfileStore.setState({ profiles: [lab], lockedProfileIds: [], activeProfileId: 'p1' });
  useToastStore.getState().clearToasts();
});

describe('quick-upload dialog', () => {
  it('shows the first of three requests, uploads it to the chosen folder and moves to the next', async () => {
    const shell = installFakeShell({
      list_quick_upload_requests: () => [request('r1', '/home/u/a.txt'), request('r2', '/home/u/b.txt'), request('r3', '/home/u/c.txt')],
      list_pinned_destinations: () => [{ id: 'd1', profile_id: 'gone', bucket: 'old', prefix: '', last_used_at: 1 }],
      list_destination_buckets: () => ['photos', 'zeta'],
      list_destination_folders: () => [],
      submit_quick_upload: () => 1,
    });
    render(<QuickUploadDialog />);
    expect(await screen.findByText('a.txt')).toBeTruthy();
    expect(screen.getByText('2 more waiting')).toBeTruthy();
    // The pin of a deleted profile is not offered.
    expect(screen.queryByText(/Removed profile/)).toBeNull();
    expect(await screen.findByText('No sub-folders. Files go here.')).toBeTruthy();

    for (const typed of ['../x', 'a//b']) {
      fireEvent.change(screen.getByLabelText('New folder'), { target: { value: typed } });
      fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    }
    fireEvent.change(screen.getByLabelText('New folder'), { target: { value: '/reports/2024/' } });
    fireEvent.keyDown(screen.getByLabelText('New folder'), { key: 'Enter' });
    expect(await screen.findByText('s3://photos/reports/2024/')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Upload' }));
    expect(await screen.findByText('b.txt')).toBeTruthy();
    expect(screen.getByText('1 more waiting')).toBeTruthy();
    expect(shell.calls.find((c) => c.command === 'submit_quick_upload')!.args).toMatchObject({
      requestId: 'r1',
      profileId: 'p1',
      bucket: 'photos',
      prefix: 'reports/2024/',
      pin: true,
    });
    expect(useToastStore.getState().toasts[0]).toMatchObject({ message: '1 file queued', details: 's3://photos/reports/2024/' });
  });

  it('keeps the request and shows the refusal when the upload cannot be queued; cancel drops it', async () => {
    const shell = installFakeShell({
      list_quick_upload_requests: () => [request('r1', '/home/u/a.txt')],
      list_pinned_destinations: () => [],
      list_destination_buckets: () => ['photos'],
      list_destination_folders: () => [],
      submit_quick_upload: () => Promise.reject('The file is gone.'),
      cancel_quick_upload: () => Promise.reject('Unknown request.'),
    });
    render(<QuickUploadDialog />);
    await screen.findByText('s3://photos/');
    fireEvent.click(screen.getByRole('button', { name: 'Upload' }));
    expect(await screen.findByText('The file is gone.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(shell.calls.find((c) => c.command === 'cancel_quick_upload')!.args).toMatchObject({ requestId: 'r1' });
  });
  it('forgets the bucket of the profile it leaves until the new profile has answered', async () => {
    useProfileStore.setState({ profiles: [lab, { ...lab, id: 'p2', name: 'Archive', is_default: false }] });
    let answerArchive: (names: string[]) => void = () => {};
    const shell = installFakeShell({
      list_quick_upload_requests: () => [request('r1', '/home/u/a.txt')],
      list_pinned_destinations: () => [],
      list_destination_buckets: ({ profileId }) =>
        profileId === 'p1' ? ['photos'] : new Promise<string[]>((resolve) => (answerArchive = resolve)),
      list_destination_folders: () => [],
      submit_quick_upload: () => 1,
    });
    render(<QuickUploadDialog />);
    await screen.findByText('s3://photos/');
    fireEvent.mouseDown(screen.getByRole('combobox', { name: 'Profile' }));
    fireEvent.click(await screen.findByRole('option', { name: 'Archive' }));

    await waitFor(() => expect(screen.queryByText('s3://photos/')).toBeNull());
    expect((screen.getByRole('button', { name: 'Upload' }) as HTMLButtonElement).disabled).toBe(true);
    answerArchive(['vault']);
    expect(await screen.findByText('s3://vault/')).toBeTruthy();
    const folderCalls = shell.calls.filter((c) => c.command === 'list_destination_folders').map((c) => c.args);
    expect(folderCalls).not.toContainEqual(expect.objectContaining({ profileId: 'p2', bucket: 'photos' }));
  });
});
