import { Alert, FormControlLabel, Typography } from '@mui/material';
import { useState } from 'react';
import { useT } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { toast } from '../stores/toastStore';
import { CommandDialog, useDialogCommand } from './CommandDialog';
import { GuardReportView } from './GuardReportView';
import { formatTime, targetState } from './labels';
import { StyledCheckbox } from './pieces';
import type { JobView } from './types';

export interface BlockedReviewProps {
  plan: JobView;
  targetId: string;
  onClose: () => void;
  onDone: () => void;
}

/** Shows what the guard found and lets the user continue the stopped run. */
export function BlockedReviewDialog({ plan, targetId, onClose, onDone }: BlockedReviewProps) {
  const t = useT();
  const [checked, setChecked] = useState(false);
  const { busy, error, run } = useDialogCommand();
  const target = plan.spec.targets.find((x) => x.id === targetId);
  const blocked = targetState(plan, targetId).blocked;
  if (!target || !blocked) return null;
  const encrypted = target.engine === 'encrypted';
  const time = formatTime(blocked.at);

  const approve = () =>
    run(
      () => syncJobsApi.approveBlocked(plan.id, targetId),
      () => {
        toast.success(t('Continuing the run'));
        onDone();
      },
    );

  return (
    <CommandDialog
      title={t('Stopped: {name}', { name: plan.spec.name })}
      onClose={onClose}
      busy={busy}
      error={error}
      cancelLabel={t('Keep it stopped')}
      confirm={[t('Continue with these changes'), t('Starting…')]}
      confirmColor="error"
      canConfirm={checked}
      onConfirm={() => void approve()}
    >
      <Alert severity="error" sx={{ mb: 1 }}>
        {encrypted
          ? t(
              'On {time} the ransomware guard flagged the changes in this snapshot. The snapshot was saved like any other, earlier snapshots are untouched, and removing old snapshots is paused.',
              { time },
            )
          : t(
              'On {time} the ransomware guard stopped this run before anything was written. The destination still holds the previous files.',
              { time },
            )}
      </Alert>
      <GuardReportView report={blocked.report} />
      <Typography variant="body2" sx={{ my: 1 }}>
        {t(
          'If you or your team made these changes on purpose (for example, reorganised or re-exported many files), continue. If not, keep it stopped: check the computer or server for ransomware, disconnect it from the network, and restore the files from object storage as they were before (Restore or download).',
        )}
      </Typography>
      <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
        {encrypted
          ? t(
              'Scheduled runs of this plan wait until you decide. Continuing runs the plan again and then removes snapshots past the retention policy, so restore anything you need from the earlier snapshots first.',
            )
          : t(
              'Scheduled runs to this destination wait until you decide. Continuing still keeps every replaced or deleted file in the archive or as an old version in object storage.',
            )}
      </Typography>
      <FormControlLabel
        sx={{ ml: 0, gap: 1 }}
        control={
          <StyledCheckbox
            label={t('I checked these files')}
            checked={checked}
            onChange={setChecked}
            disabled={busy}
          />
        }
        label={t('I checked these files and the changes are ours.')}
      />
    </CommandDialog>
  );
}
