import { fireEvent, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { describe, expect, it } from 'vitest';
import type { TransferJob } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { useTransferStore } from '../stores/transferStore';
import { installFakeShell } from '../test/fakeShell';
import { VersionHistoryDialog, announceRestore, type VersionPage } from './VersionHistoryDialog';

const job = (status: TransferJob['status']): TransferJob => ({ id: 'r1', transfer_type: 'Upload', status, key: 'docs/a.txt' });

describe('version restore', () => {
  it('says once that the restore finished, after the dialog has gone', () => {
    useToastStore.getState().clearToasts();
    useTransferStore.setState({ jobs: [job('Pending')], jobsMap: new Map([['r1', job('Pending')]]) });
    announceRestore('r1', 'docs/a.txt');
    useTransferStore.setState({ jobsMap: new Map([['r1', job('InProgress')]]) });
    expect(useToastStore.getState().toasts).toHaveLength(0);
    useTransferStore.setState({ jobsMap: new Map([['r1', job('Completed')]]) });
    useTransferStore.setState({ jobsMap: new Map([['r1', { ...job('Completed'), processed_bytes: 1 }]]) });
    expect(useToastStore.getState().toasts.map((t) => [t.type, t.message, t.details])).toEqual([
      ['success', 'Version restored', 'docs/a.txt is the current version again.'],
    ]);
  });

  it('names the version written before versioning by its label, in its row and in the confirmation', async () => {
    useProfileStore.setState({ activeProfileId: 'p1' });
    const page: VersionPage = {
      versioning: 'Enabled',
      versions: [
        { version_id: 'v2', is_latest: true, is_delete_marker: false, modified: '2026-12-27T08:07:00Z', size: 103 },
        { version_id: 'null', is_latest: false, is_delete_marker: false, modified: '2026-12-20T08:07:00Z', size: 99 },
      ],
    };
    installFakeShell({ list_object_versions: () => page });
    render(createElement(VersionHistoryDialog, { open: true, onClose: () => {}, bucket: 'b', region: 'r', initialKey: 'docs/a.txt', profileId: 'p1' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Select version Before versioning' }));
    expect(screen.getByText('Restore version: Before versioning')).toBeTruthy();
    expect(screen.queryByText(/null/)).toBeNull();
  });
});
