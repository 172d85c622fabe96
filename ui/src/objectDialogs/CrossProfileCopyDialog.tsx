import { Alert, Button, Stack, Typography } from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useT } from '../i18n';
import { operationsApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import type { ClipboardItem } from '../stores/clipboardStore';
import { useProfileStore } from '../stores/profileStore';
import { toast } from '../stores/toastStore';
import { useTransferStore } from '../stores/transferStore';

interface Props {
  open: boolean;
  onClose(): void;
  bucket: string;
  region: string;
  prefix: string;
  profileId: string;
  items: ClipboardItem[];
}

export function CrossProfileCopyDialog({ open, onClose, bucket, region, prefix, profileId, items }: Props) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const source = profiles.find((p) => p.id === items[0]?.profileId) ?? null;
  const destination = profiles.find((p) => p.id === profileId) ?? null;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const copy = async () => {
    setBusy(true);
    setError(null);
    try {
      const count = (await operationsApi.copyBetweenProfiles(items, bucket, region, prefix, profileId)) as number;
      if (!alive.current) return;
      if (count === 0) toast.info(t('The selected folders contain no objects. Nothing was queued.'));
      else toast.success(count === 1 ? t('{count} copy queued. View progress in Uploads.', { count }) : t('{count} copies queued. View progress in Uploads.', { count }));
      void useTransferStore.getState().refreshJobs();
      onClose();
    } catch (failure) {
      if (alive.current) setError(errorMessage(failure));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const count = items.length;
  const rest = count - 5;
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={busy}
      title={t('Copy between profiles')}
      maxWidth="sm"
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>
            {t('Cancel')}
          </Button>
          <Button variant="contained" disabled={busy || !source || !destination} onClick={() => void copy()}>
            {t('Copy to destination')}
          </Button>
        </>
      }
    >
      <Stack spacing={1.5}>
        <Typography>{source ? t('From: {name}', { name: source.name }) : t('Source profile unavailable')}</Typography>
        <Typography>
          {destination ? t('To: {name} / s3://{bucket}/{prefix}', { name: destination.name, bucket, prefix }) : t('Destination profile unavailable')}
        </Typography>
        <Typography>
          {count === 1 ? t('{count} selected item. Folders include their contents.', { count }) : t('{count} selected items. Folders include their contents.', { count })}
        </Typography>
        <Stack spacing={0.25}>
          {items.slice(0, 5).map((item) => (
            <Typography key={`${item.bucket}/${item.key}`} variant="body2" sx={{ fontFamily: 'monospace' }}>
              s3://{item.bucket}/{item.key}
            </Typography>
          ))}
          {rest > 0 ? (
            <Typography variant="body2">
              {rest === 1 ? t('And {count} more selected item.', { count: rest }) : t('And {count} more selected items.', { count: rest })}
            </Typography>
          ) : null}
        </Stack>
        {!source || !destination ? <Alert severity="error">{t('A profile is no longer available. Close this dialog and copy the items again.')}</Alert> : null}
        <Alert severity="info">
          {t(
            "Source objects stay unchanged. Existing destination objects will fail safely without replacement. Copies use this computer's connection and temporary disk space. S3 request and transfer charges may apply.",
          )}
        </Alert>
        <Typography variant="body2">
          {t('Copies contents and content metadata only, not tags, permissions, version history or retention settings. Destination defaults control encryption and storage class.')}
        </Typography>
        <Typography variant="body2">
          {t('Up to 10,000 objects per batch. Progress in Uploads includes both download and upload bytes. Cancel queued or running copies there; completed copies remain.')}
        </Typography>
        {busy ? <Typography variant="body2">{t('Checking source objects and queueing copies. Large selections can take a few minutes.')}</Typography> : null}
        {error ? <Alert severity="error">{error}</Alert> : null}
      </Stack>
    </BaseDialog>
  );
}
