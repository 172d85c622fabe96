import { describe, expect, it } from 'vitest';
import type { TransferJob } from '../lib/types';
import { useToastStore } from '../stores/toastStore';
import { useTransferStore } from '../stores/transferStore';
import { announceRestore } from './VersionHistoryDialog';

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
});
