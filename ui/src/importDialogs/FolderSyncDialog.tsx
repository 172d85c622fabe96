import {
  Alert,
  Box,
  Button,
  Checkbox,
  CircularProgress,
  FormControl,
  FormControlLabel,
  InputLabel,
  MenuItem,
  Select,
  Stack,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { SaveAsPlanButton } from '../backups/SaveAsPlanButton';
import { BaseDialog } from '../components/BaseDialog';
import { msg, useT } from '../i18n';
import { syncApi } from '../lib/api';
import { formatSize } from '../lib/format';
import { errorMessage, getShell } from '../lib/shell';
import { toast } from '../stores/toastStore';
import { useTransferStore } from '../stores/transferStore';

export interface SyncPreviewEntry {
  key: string;
  size: number;
  action: 'New' | 'Changed' | 'Unverified' | 'Unchanged' | 'Filtered' | 'Skipped';
}

export interface SyncPreview {
  id: string;
  entries: SyncPreviewEntry[];
  new_files: number;
  changed_files: number;
  unverified_files: number;
  unchanged_files: number;
  remote_only_files: number;
  filtered_files?: number;
  skipped_files?: number;
  upload_bytes: number;
}

const PAGE_SIZE = 50;

const ACTIONS: Record<SyncPreviewEntry['action'], string> = {
  New: msg('New'),
  Changed: msg('Changed'),
  Unverified: msg('Unverified'),
  Unchanged: msg('Unchanged'),
  Filtered: msg('Filtered'),
  Skipped: msg('Skipped'),
};

/** The lines of a pattern field; blank lines are dropped, spaces are kept. */
export const patternLines = (text: string) => text.split('\n').filter((line) => line !== '');

export interface FolderSyncDialogProps {
  bucket: string;
  region: string;
  prefix: string;
  profileId: string | null;
  onClose: () => void;
}

/** Compares a local folder with the bucket folder and queues the uploads the comparison calls for. */
export function FolderSyncDialog({ bucket, region, prefix, profileId, onClose }: FolderSyncDialogProps) {
  const t = useT();
  const [folder, setFolder] = useState<string | null>(null);
  const [include, setInclude] = useState('');
  const [exclude, setExclude] = useState('');
  const [existing, setExisting] = useState<'replace' | 'skip'>('replace');
  const [preview, setPreview] = useState<SyncPreview | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [error, setError] = useState('');
  const [page, setPage] = useState(0);
  const [running, setRunning] = useState<'preview' | 'start' | null>(null);
  const open = useRef(true);

  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  const reset = () => {
    setPreview(null);
    setConfirmed(false);
    setError('');
    setPage(0);
  };
  const chooseFolder = async () => {
    try {
      const shell = await getShell();
      const chosen = await shell.dialog.open({ title: t('Choose a folder to sync'), directory: true, multiple: false });
      if (chosen && chosen[0]) {
        setFolder(chosen[0]);
        reset();
      }
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const runPreview = async () => {
    if (!folder) return;
    setRunning('preview');
    setError('');
    try {
      const options = { include: patternLines(include), exclude: patternLines(exclude), skip_existing: existing === 'skip' };
      const answer = (await syncApi.preview(folder, bucket, region, prefix, profileId, options)) as SyncPreview;
      if (!open.current) return;
      setPreview(answer);
      setConfirmed(false);
      setPage(0);
    } catch (e) {
      if (open.current) setError(errorMessage(e));
    } finally {
      if (open.current) setRunning(null);
    }
  };

  const replacing = preview ? preview.changed_files + preview.unverified_files : 0;
  const uploads = preview ? preview.new_files + replacing : 0;
  const canStart = preview != null && running == null && uploads > 0 && (replacing === 0 || confirmed);

  const start = async () => {
    if (!preview || !canStart) return;
    setRunning('start');
    setError('');
    try {
      const count = Number(await syncApi.start(preview.id, replacing > 0 && confirmed, profileId));
      if (!open.current) return;
      void useTransferStore.getState().refreshJobs();
      toast.success(
        count === 1
          ? t('{count} sync upload queued. View progress in Uploads.', { count })
          : t('{count} sync uploads queued. View progress in Uploads.', { count }),
      );
      onClose();
    } catch (e) {
      if (!open.current) return;
      // A preview is used once: after a failed start the user previews again.
      setError(errorMessage(e));
      setPreview(null);
      setConfirmed(false);
    } finally {
      if (open.current) setRunning(null);
    }
  };

  const pages = preview ? Math.max(1, Math.ceil(preview.entries.length / PAGE_SIZE)) : 1;
  const rows = preview ? preview.entries.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE) : [];
  const remoteOnly = preview?.remote_only_files ?? 0;

  return (
    <BaseDialog
      open
      onClose={onClose}
      closeDisabled={running === 'start'}
      maxWidth="md"
      title={t('Sync local folder to S3')}
      actions={
        <>
          {folder && profileId ? (
            <Box sx={{ mr: 'auto' }}>
              <SaveAsPlanButton
                disabled={running != null}
                choice={{
                  folder,
                  profileId,
                  bucket,
                  prefix,
                  skipExisting: existing === 'skip',
                  include: patternLines(include),
                  exclude: patternLines(exclude),
                }}
              />
            </Box>
          ) : null}
          <Button onClick={onClose} disabled={running === 'start'}>
            {t('Close')}
          </Button>
          <Button onClick={runPreview} disabled={!folder || running != null}>
            {preview ? t('Refresh preview') : t('Preview changes')}
          </Button>
          <Button variant="contained" onClick={start} disabled={!canStart}>
            {t('Start sync')}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        <Typography variant="body2">
          {t('Copies this folder\'s contents into the destination below. Local files and remote-only objects are never deleted. Previewing makes no changes.')}
        </Typography>
        <Stack direction="row" spacing={1} alignItems="center">
          <Button variant="outlined" onClick={chooseFolder} disabled={running != null}>
            {t('Choose folder')}
          </Button>
          <Typography variant="body2" sx={{ fontFamily: folder ? 'monospace' : undefined, wordBreak: 'break-all' }}>
            {folder ?? t('No local folder selected')}
          </Typography>
        </Stack>
        <Typography variant="body2">{t('Destination: {path}', { path: `s3://${bucket}/${prefix}` })}</Typography>
        <Stack direction={{ xs: 'column', sm: 'row' }} spacing={2}>
          <TextField
            label={t('Include patterns')}
            multiline
            minRows={2}
            maxRows={4}
            fullWidth
            value={include}
            onChange={(e) => {
              setInclude(e.target.value);
              reset();
            }}
            helperText={t('One per line. Empty includes all files.')}
          />
          <TextField
            label={t('Exclude patterns')}
            multiline
            minRows={2}
            maxRows={4}
            fullWidth
            value={exclude}
            onChange={(e) => {
              setExclude(e.target.value);
              reset();
            }}
            helperText={t('One per line. Exclusions take priority.')}
          />
        </Stack>
        <Typography variant="caption" color="text.secondary">
          {t(
            'Case-sensitive paths relative to the chosen folder. Use *.txt for its root, **/*.txt for all levels, or cache/** for a folder. Blank lines are ignored; spaces are literal.',
          )}
        </Typography>
        <FormControl size="small" sx={{ maxWidth: 360 }}>
          <InputLabel id="sync-existing">{t('Existing objects')}</InputLabel>
          <Select
            labelId="sync-existing"
            label={t('Existing objects')}
            value={existing}
            onChange={(e) => {
              setExisting(e.target.value as 'replace' | 'skip');
              reset();
            }}
          >
            <MenuItem value="replace">{t('Replace changed files after confirmation')}</MenuItem>
            <MenuItem value="skip">{t('Skip all existing objects')}</MenuItem>
          </Select>
        </FormControl>
        {running === 'preview' ? (
          <Stack direction="row" spacing={1} alignItems="center">
            <CircularProgress size={18} />
            <Typography variant="body2">
              {t('Reading local files and comparing S3 objects. Large folders may take a few minutes.')}
            </Typography>
          </Stack>
        ) : null}
        {running === 'start' ? (
          <Stack direction="row" spacing={1} alignItems="center">
            <CircularProgress size={18} />
            <Typography variant="body2">{t('Queueing sync uploads...')}</Typography>
          </Stack>
        ) : null}
        {preview ? (
          <Box>
            <Typography variant="body2">
              {t('{new} new, {changed} changed, {unverified} unverified, {unchanged} unchanged, {filtered} filtered, {skipped} skipped. Upload: {size}.', {
                new: preview.new_files,
                changed: preview.changed_files,
                unverified: preview.unverified_files,
                unchanged: preview.unchanged_files,
                filtered: preview.filtered_files ?? 0,
                skipped: preview.skipped_files ?? 0,
                size: formatSize(preview.upload_bytes),
              })}
            </Typography>
            <Typography variant="body2" color="text.secondary">
              {remoteOnly === 1
                ? t('{count} remote-only object will be kept. Preview expires after 15 minutes.', { count: remoteOnly })
                : t('{count} remote-only objects will be kept. Preview expires after 15 minutes.', { count: remoteOnly })}
            </Typography>
            {preview.unverified_files > 0 ? (
              <Alert severity="warning" sx={{ mt: 1 }}>
                {t(
                  'Some objects have no comparable content hash, including multipart or KMS-encrypted objects. They will be uploaded again, even if their contents may match.',
                )}
              </Alert>
            ) : null}
            {uploads === 0 ? (
              <Alert severity="success" sx={{ mt: 1 }}>
                {preview.entries.length > 0
                  ? t('No uploads are needed with these rules. Review the actions below.')
                  : t('This local folder contains no files. Nothing to upload.')}
              </Alert>
            ) : null}
            {preview.entries.length > 0 ? (
              <Table size="small" aria-label={t('Sync preview')} sx={{ mt: 1 }}>
                <TableHead>
                  <TableRow>
                    <TableCell>{t('Object')}</TableCell>
                    <TableCell>{t('Action')}</TableCell>
                    <TableCell>{t('Size')}</TableCell>
                  </TableRow>
                </TableHead>
                <TableBody>
                  {rows.map((entry) => (
                    <TableRow key={entry.key}>
                      <TableCell sx={{ wordBreak: 'break-all' }}>{entry.key}</TableCell>
                      <TableCell>{ACTIONS[entry.action] ? t(ACTIONS[entry.action]) : entry.action}</TableCell>
                      <TableCell>{formatSize(entry.size)}</TableCell>
                    </TableRow>
                  ))}
                </TableBody>
              </Table>
            ) : null}
            {preview.entries.length > PAGE_SIZE ? (
              <Stack direction="row" spacing={1} alignItems="center" justifyContent="flex-end" sx={{ mt: 1 }}>
                <Button size="small" disabled={page === 0} onClick={() => setPage((p) => p - 1)}>
                  {t('Previous')}
                </Button>
                <Typography variant="caption">{t('Page {page} of {total}', { page: page + 1, total: pages })}</Typography>
                <Button size="small" disabled={page + 1 >= pages} onClick={() => setPage((p) => p + 1)}>
                  {t('Next')}
                </Button>
              </Stack>
            ) : null}
            {replacing > 0 ? (
              <FormControlLabel
                sx={{ mt: 1 }}
                control={
                  <Checkbox
                    checked={confirmed}
                    onChange={(e) => setConfirmed(e.target.checked)}
                    slotProps={{ input: { 'aria-label': t('Confirm replacement of existing objects') } }}
                  />
                }
                label={
                  replacing === 1
                    ? t(
                        'Replace {count} existing object with this local file. Without bucket versioning, previous contents may not be recoverable.',
                        { count: replacing },
                      )
                    : t(
                        'Replace {count} existing objects with these local files. Without bucket versioning, previous contents may not be recoverable.',
                        { count: replacing },
                      )
                }
              />
            ) : null}
          </Box>
        ) : null}
        {error ? <Alert severity="error">{error}</Alert> : null}
        <Typography variant="caption" color="text.secondary">
          {t(
            'Up to 10,000 local files. Symlinks are not followed. Uploads use temporary disk space to verify the previewed content. S3 request and transfer charges may apply.',
          )}
        </Typography>
      </Stack>
    </BaseDialog>
  );
}
