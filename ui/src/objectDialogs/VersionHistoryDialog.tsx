import {
  Alert,
  Button,
  Checkbox,
  FormControlLabel,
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
import { BaseDialog } from '../components/BaseDialog';
import { localeTag, msg, t, useLanguage, useT } from '../i18n';
import { versionsApi } from '../lib/api';
import { formatSize } from '../lib/format';
import { errorMessage } from '../lib/shell';
import { failureText, isFailed } from '../lib/transfers';
import { isFinalStatus, useTransferStore } from '../stores/transferStore';
import { toast } from '../stores/toastStore';

export interface VersionEntry {
  version_id: string;
  is_latest: boolean;
  is_delete_marker: boolean;
  modified?: string | null;
  size?: number | null;
}

export interface VersionCursor {
  key_marker: string;
  version_id_marker: string | null;
}

export interface VersionPage {
  versions: VersionEntry[];
  versioning: string;
  next?: VersionCursor | null;
}

const MAX_PAGES = 100;
export const CURSOR_REPEATED = msg('History cursor repeated. Refresh history.');

const sameCursor = (a?: VersionCursor | null, b?: VersionCursor | null) =>
  !!a && !!b && a.key_marker === b.key_marker && (a.version_id_marker ?? null) === (b.version_id_marker ?? null);

/** Adds a loaded page; refuses a page whose cursor repeats one already held. */
/** Tells the user once the queued restore has finished, whichever page is open by then. */
export function announceRestore(jobId: string, key: string) {
  const stop = useTransferStore.subscribe((state) => {
    const job = state.jobsMap.get(jobId);
    if (!job || !isFinalStatus(job.status)) return;
    stop();
    if (job.status === 'Completed') toast.success(t('Version restored'), t('{name} is the current version again.', { name: key }));
    else if (isFailed(job)) toast.error(t('Version restore failed'), failureText(job));
  });
}

export function appendVersionPage(pages: VersionPage[], page: VersionPage, fresh: boolean): VersionPage[] {
  const held = fresh ? [] : pages;
  if (page.next && held.some((p) => sameCursor(p.next, page.next))) throw new Error(t(CURSOR_REPEATED));
  return [...held, page];
}

export function versioningWarning(state: string): string | null {
  if (state === 'Enabled') return null;
  if (state === 'Suspended')
    return t('Bucket versioning is suspended. History is read-only. Restore requires versioning to be enabled through your storage provider.');
  if (state === 'Disabled')
    return t('Bucket versioning is disabled. History is read-only. Restore requires versioning to be enabled through your storage provider.');
  return t('Bucket versioning is {status}. History is read-only. Restore requires versioning to be enabled through your storage provider.', {
    status: state.toLowerCase(),
  });
}

interface Props {
  open: boolean;
  onClose(): void;
  bucket: string;
  region: string;
  initialKey: string;
  profileId: string;
}

export function VersionHistoryDialog({ open, onClose, bucket, region, initialKey, profileId }: Props) {
  const t = useT();
  const language = useLanguage();
  const [key, setKey] = useState(initialKey);
  const [pages, setPages] = useState<VersionPage[]>([]);
  const [shown, setShown] = useState(0);
  const [selected, setSelected] = useState<string | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [busy, setBusy] = useState<'load' | 'restore' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mark = useRef(0);
  useEffect(() => () => void mark.current++, []);

  const load = async (fresh: boolean) => {
    if (busy || !key) return;
    const number = ++mark.current;
    const cursor = fresh ? null : (pages.at(-1)?.next ?? null);
    setBusy('load');
    setError(null);
    try {
      const page = (await versionsApi.list(bucket, region, key, cursor, profileId)) as VersionPage;
      if (number !== mark.current) return;
      const next = appendVersionPage(pages, page, fresh);
      setPages(next);
      setShown(next.length - 1);
      setSelected(null);
      setConfirmed(false);
    } catch (failure) {
      if (number === mark.current) setError(errorMessage(failure));
    } finally {
      if (number === mark.current) setBusy(null);
    }
  };

  useEffect(() => {
    if (initialKey && !initialKey.endsWith('/')) void load(true);
    // Opened for one object, its history loads by itself.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const first = pages[0];
  const versioning = first?.versioning ?? '';
  const enabled = versioning === 'Enabled';
  const latest = first?.versions.find((v) => v.is_latest) ?? null;
  const page = pages[shown];
  const last = shown === pages.length - 1;
  const canLoadMore = !!pages.at(-1)?.next && pages.length < MAX_PAGES;

  const restore = async () => {
    if (!selected || !latest || !confirmed || busy || !enabled) return;
    const number = ++mark.current;
    setBusy('restore');
    setError(null);
    try {
      const jobId = await versionsApi.restore(bucket, region, key, selected, latest.version_id, true, profileId);
      if (number !== mark.current) return;
      if (typeof jobId === 'string') announceRestore(jobId, key);
      void useTransferStore.getState().refreshJobs();
      toast.success(t('Version restore queued. View progress in Uploads.'));
      onClose();
    } catch (failure) {
      if (number !== mark.current) return;
      setError(errorMessage(failure));
      setPages([]);
      setSelected(null);
    } finally {
      if (number === mark.current) setBusy(null);
    }
  };

  // The service names the version written before versioning was turned on "null".
  const versionName = (id: string) => (id === 'null' ? t('Before versioning') : id);
  const stateOf = (v: VersionEntry) =>
    v.is_latest && v.is_delete_marker ? t('Current deletion') : v.is_delete_marker ? t('Delete marker') : v.is_latest ? t('Current') : t('Older version');
  const modifiedOf = (v: VersionEntry) => {
    const stamp = v.modified ? Date.parse(v.modified) : NaN;
    return Number.isNaN(stamp) ? t('Not provided') : new Date(stamp).toLocaleString(localeTag(language));
  };

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={busy === 'restore'}
      title={t('Version history')}
      maxWidth="md"
      actions={
        <>
          <Button onClick={onClose} disabled={busy === 'restore'}>
            {t('Close')}
          </Button>
          <Button variant="contained" color="warning" disabled={!selected || !latest || !confirmed || !!busy || !enabled} onClick={() => void restore()}>
            {t('Restore selected version')}
          </Button>
        </>
      }
    >
      <Stack spacing={1.5}>
        <Stack direction="row" spacing={1} alignItems="flex-start">
          <TextField
            fullWidth
            size="small"
            label={t('Exact object key')}
            helperText={t('Enter the full key, including folders, to find existing or deleted objects.')}
            value={key}
            onChange={(e) => {
              mark.current++;
              setKey(e.target.value);
              setPages([]);
              setSelected(null);
              setConfirmed(false);
              setError(null);
              setBusy(null);
            }}
            onKeyDown={(e) => e.key === 'Enter' && void load(true)}
            slotProps={{ htmlInput: { autoCapitalize: 'off', autoCorrect: 'off', spellCheck: false } }}
          />
          <Button variant="outlined" disabled={!!busy || !key} onClick={() => void load(true)} sx={{ flexShrink: 0, whiteSpace: 'nowrap' }}>
            {pages.length > 0 ? t('Refresh') : t('Load history')}
          </Button>
        </Stack>
        <Typography variant="body2" sx={{ fontFamily: 'monospace' }}>
          {t('Object: s3://{bucket}/{key}', { bucket, key })}
        </Typography>
        {busy === 'load' ? <Typography>{t('Reading version history...')}</Typography> : null}
        {busy === 'restore' ? <Typography>{t('Checking the selected version and queueing restore...')}</Typography> : null}
        {error ? <Alert severity="error">{error}</Alert> : null}
        {first && versioningWarning(versioning) ? <Alert severity="warning">{versioningWarning(versioning)}</Alert> : null}
        {latest?.is_delete_marker ? (
          <Alert severity="info">{t('This object is currently deleted. Select an older data version to recover its contents without removing the delete marker.')}</Alert>
        ) : null}
        {page ? (
          page.versions.length === 0 ? (
            <Typography>{t('No versions found for this exact key on this page.')}</Typography>
          ) : (
            <Table size="small" aria-label={t('Object versions')}>
              <TableHead>
                <TableRow>
                  <TableCell>{t('Version ID')}</TableCell>
                  <TableCell>{t('State')}</TableCell>
                  <TableCell>{t('Modified')}</TableCell>
                  <TableCell>{t('Size')}</TableCell>
                  <TableCell>{t('Restore')}</TableCell>
                </TableRow>
              </TableHead>
              <TableBody>
                {page.versions.map((v) => (
                  <TableRow key={v.version_id} selected={selected === v.version_id}>
                    <TableCell sx={{ fontFamily: 'monospace', wordBreak: 'break-all' }}>
                      {versionName(v.version_id)}
                    </TableCell>
                    <TableCell>{stateOf(v)}</TableCell>
                    <TableCell>{modifiedOf(v)}</TableCell>
                    <TableCell>{v.size == null ? <span aria-label={t('Not applicable')}>{t('N/A')}</span> : formatSize(v.size)}</TableCell>
                    <TableCell>
                      <Button
                        size="small"
                        variant={selected === v.version_id ? 'contained' : 'outlined'}
                        aria-label={t('Select version {id}', { id: versionName(v.version_id) })}
                        disabled={!!busy || v.is_latest || v.is_delete_marker || !latest || !enabled}
                        onClick={() => {
                          setSelected(v.version_id);
                          setConfirmed(false);
                        }}
                      >
                        {selected === v.version_id ? t('Selected') : t('Select')}
                      </Button>
                    </TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          )
        ) : null}
        {pages.length > 0 ? (
          <Stack direction="row" spacing={1} alignItems="center">
            <Button
              size="small"
              disabled={shown === 0 || !!busy}
              onClick={() => {
                setShown(shown - 1);
                setSelected(null);
              }}
            >
              {t('Previous')}
            </Button>
            <Typography variant="body2">{t('Page {page}', { page: shown + 1 })}</Typography>
            <Button
              size="small"
              disabled={!!busy || (last && !canLoadMore)}
              onClick={() => {
                setSelected(null);
                if (last) void load(false);
                else setShown(shown + 1);
              }}
            >
              {t('Next')}
            </Button>
          </Stack>
        ) : null}
        {pages.length >= MAX_PAGES && pages.at(-1)?.next ? (
          <Alert severity="info">{t("Loaded the 10,000-entry history limit. Use your provider's tools to inspect older versions.")}</Alert>
        ) : null}
        {selected ? (
          <>
            <Typography>{t('Restore version: {id}', { id: versionName(selected) })}</Typography>
            <FormControlLabel
              control={<Checkbox checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} />}
              label={t('Create a new current version from the selected contents. Existing versions and delete markers will not be deleted.')}
            />
          </>
        ) : null}
        <Typography variant="caption" color="text.secondary">
          {t(
            'Restores contents and content metadata. For an existing object, current permissions, tags, encryption and retention are kept; for a deleted object, bucket defaults apply. Uses temporary disk space and this computer\'s connection. Request and transfer charges may apply.',
          )}
        </Typography>
      </Stack>
    </BaseDialog>
  );
}
