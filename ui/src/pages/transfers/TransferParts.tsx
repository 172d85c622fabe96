// Pieces shared by the uploads and downloads pages and the transfer panel.
import CancelIcon from '@mui/icons-material/Cancel';
import FolderOpenIcon from '@mui/icons-material/FolderOpen';
import LinkIcon from '@mui/icons-material/Link';
import { Alert, Box, IconButton, Stack, Typography } from '@mui/material';
import { Tooltip } from '../../components/Tooltip';
import { useState } from 'react';
import { endpointLink } from '../../browser/paths';
import { useOpenBucketLocation } from '../../browser/useOpenBucketLocation';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { useT } from '../../i18n';
import { copyToClipboard } from '../../lib/clipboard';
import { errorMessage } from '../../lib/shell';
import { isActive, keyFolder } from '../../lib/transfers';
import type { TransferJob } from '../../lib/types';
import { useProfileStore } from '../../stores/profileStore';
import { toast } from '../../stores/toastStore';
import { useTransferStore } from '../../stores/transferStore';

export interface UploadDestination {
  profileId: string | null;
  bucket: string;
  region: string | null;
  folder: string;
  key: string | null;
}

export function uploadDestination(job: TransferJob): UploadDestination {
  const key = job.key ?? '';
  return {
    profileId: job.profile_id ?? null,
    bucket: job.bucket ?? '',
    region: job.bucket_region ?? null,
    folder: keyFolder(key),
    key,
  };
}

const destinationAddress = (d: UploadDestination) => `s3://${d.bucket}/${d.key || d.folder}`;

export function UploadDestinationText({ destination }: { destination: UploadDestination }) {
  const t = useT();
  const address = destinationAddress(destination);
  return (
    <Tooltip title={address}>
      <Typography
        variant="caption"
        color="text.secondary"
        aria-label={t('Uploaded to {path}', { path: address })}
        sx={{ display: 'block', wordBreak: 'break-all' }}
      >
        {destination.bucket}/{destination.folder}
      </Typography>
    </Tooltip>
  );
}

export function UploadDestinationActions({
  destination,
  name,
  size = 'small',
}: {
  destination: UploadDestination;
  name: string;
  size?: 'small' | 'tiny';
}) {
  const t = useT();
  const openLocation = useOpenBucketLocation();
  const activeId = useProfileStore((s) => s.activeProfileId);
  const profiles = useProfileStore((s) => s.profiles);
  const owner = profiles.find((p) => p.id === destination.profileId);
  const canOpen = owner != null && owner.id === activeId;
  const openTip = canOpen
    ? t('Open in bucket')
    : owner
      ? t('Uploaded with {name}. Switch to that connection to open it.', { name: owner.name })
      : t('The connection used for this upload no longer exists');
  const iconSize = size === 'tiny' ? 'inherit' : 'small';
  const buttonSx = size === 'tiny' ? { p: 0.25, fontSize: 14 } : undefined;

  const open = () =>
    openLocation({
      bucket: destination.bucket,
      region: destination.region ?? undefined,
      prefix: destination.folder,
      select: destination.key || undefined,
    });
  const copyLink = async () => {
    if (!owner) return;
    try {
      const link = endpointLink(owner, destination.bucket, destination.key || destination.folder);
      await copyToClipboard(link);
      toast.success(t('Copied: {path}', { path: link }));
    } catch (error) {
      toast.error(t('Failed to copy link'), errorMessage(error));
    }
  };

  return (
    <Stack direction="row" spacing={0.25} sx={{ display: 'inline-flex' }}>
      <Tooltip title={openTip}>
        <span>
          <IconButton size="small" sx={buttonSx} disabled={!canOpen} aria-label={t('Open {name} in bucket', { name })} onClick={open}>
            <FolderOpenIcon fontSize={iconSize} />
          </IconButton>
        </span>
      </Tooltip>
      <Tooltip title={t('Copy link')}>
        <span>
          <IconButton size="small" sx={buttonSx} disabled={!owner} aria-label={t('Copy link of {name}', { name })} onClick={copyLink}>
            <LinkIcon fontSize={iconSize} />
          </IconButton>
        </span>
      </Tooltip>
    </Stack>
  );
}

/** A confirmation's question with the failure of its last attempt under it. */
export function MessageWithError({ text, error }: { text: string; error: string }) {
  return (
    <Box component="span">
      {text}
      {error ? (
        <Alert severity="error" sx={{ mt: 1 }}>
          {error}
        </Alert>
      ) : null}
    </Box>
  );
}

/** Cancels a running job after a confirmation; a job that finished meanwhile is left alone. */
export function CancelTransferButton({ job }: { job: TransferJob }) {
  const t = useT();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  if (!isActive(job) && !confirming) return null;
  const upload = job.transfer_type === 'Upload';
  const name = job.key ?? '';

  const close = () => {
    if (busy) return;
    setConfirming(false);
    setError('');
  };
  const confirm = async () => {
    if (busy) return;
    const current = useTransferStore.getState().jobsMap.get(job.id);
    if (!current || !isActive(current)) {
      close();
      return;
    }
    setBusy(true);
    setError('');
    try {
      await useTransferStore.getState().cancelJob(job.id);
      setConfirming(false);
    } catch (failure) {
      const text = errorMessage(failure);
      setError(upload ? t('Could not cancel the upload. {error}', { error: text }) : t('Could not cancel the download. {error}', { error: text }));
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <Tooltip title={t('Cancel')}>
        <IconButton
          size="small"
          color="error"
          aria-label={upload ? t('Cancel upload') : t('Cancel download')}
          onClick={() => setConfirming(true)}
        >
          <CancelIcon fontSize="small" />
        </IconButton>
      </Tooltip>
      <ConfirmDialog
        open={confirming}
        onClose={close}
        onConfirm={confirm}
        isDestructive
        isLoading={busy}
        title={upload ? t('Cancel upload?') : t('Cancel download?')}
        confirmLabel={upload ? t('Cancel upload') : t('Cancel download')}
        cancelLabel={t('Keep transferring')}
        message={
          <MessageWithError
            text={
              upload
                ? t('Stop uploading "{name}"? You can retry it later.', { name })
                : t('Stop downloading "{name}"? You can retry it later.', { name })
            }
            error={error}
          />
        }
      />
    </>
  );
}
