import DeleteIcon from '@mui/icons-material/Delete';
import ExpandLessIcon from '@mui/icons-material/ExpandLess';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import {
  Alert,
  Box,
  Button,
  Checkbox,
  CircularProgress,
  FormControlLabel,
  IconButton,
  Pagination,
  Paper,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { type ChangeEvent, useEffect, useRef, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { useT } from '../i18n';
import { urlApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import {
  DEFAULT_URL_LIMIT,
  type ImportEntry,
  MAX_KEY_BYTES,
  MAX_MANIFEST_BYTES,
  MAX_URL_IMPORTS,
  parseUrlImports,
  utf8Length,
  validateImport,
} from '../lib/urlImport';
import { useProfileStore } from '../stores/profileStore';
import { toast } from '../stores/toastStore';
import { useTransferStore } from '../stores/transferStore';

const GIB = 2 ** 30;
const ROWS_PER_PAGE = 10;

interface ImportRow {
  id: number;
  entry: ImportEntry;
  headersText: string;
  expanded: boolean;
}

export interface UrlImportLimits {
  max_bytes?: number;
  sha256?: string | null;
  max_attempts?: number;
}

export interface UrlImportDialogProps {
  bucket: string;
  region: string;
  prefix: string;
  profileId: string | null;
  onClose: () => void;
  initialPath?: string;
  initialLimits?: UrlImportLimits;
}

/** The first problem of a row, or an empty text. */
export function rowProblem(row: ImportRow, rows: ImportRow[], prefix: string, t: ReturnType<typeof useT>): string {
  let headers: unknown;
  try {
    headers = JSON.parse(row.headersText || '{}');
  } catch {
    return t('Headers must be a valid JSON object.');
  }
  const problem = validateImport({ ...row.entry, headers: headers as Record<string, unknown> });
  if (problem) return problem;
  if (utf8Length(prefix + row.entry.path) > MAX_KEY_BYTES) return t('Full destination key exceeds 1,024 bytes.');
  if (rows.some((other) => other.id !== row.id && other.entry.path === row.entry.path)) {
    return t('Duplicate destination path. Rename or remove this entry.');
  }
  return '';
}

const hostOf = (address: string): string | null => {
  try {
    return new URL(address).host;
  } catch {
    return null;
  }
};

/** Queues downloads of files from web addresses into the bucket folder. */
export function UrlImportDialog({ bucket, region, prefix, profileId, onClose, initialPath, initialLimits }: UrlImportDialogProps) {
  const t = useT();
  const replacement = initialPath !== undefined;
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const [text, setText] = useState('');
  const [rows, setRows] = useState<ImportRow[]>([]);
  const [error, setError] = useState('');
  const [reading, setReading] = useState(false);
  const [running, setRunning] = useState(false);
  const [page, setPage] = useState(1);
  const [discarding, setDiscarding] = useState(false);
  const nextId = useRef(1);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const open = useRef(true);

  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  const addEntries = (entries: ImportEntry[]) => {
    if (rows.length + entries.length > MAX_URL_IMPORTS) {
      setError(t('At most {count} files per batch.', { count: MAX_URL_IMPORTS }));
      return;
    }
    if (replacement && (rows.length !== 0 || entries.length !== 1)) {
      setError(t('Add one replacement source URL for this file.'));
      return;
    }
    const added = entries.map((entry) => {
      const shaped: ImportEntry = replacement
        ? {
            ...entry,
            path: initialPath ?? '',
            max_bytes: initialLimits?.max_bytes || DEFAULT_URL_LIMIT,
            sha256: initialLimits?.sha256 ?? null,
            max_attempts: initialLimits?.max_attempts || 3,
          }
        : entry;
      return { id: nextId.current++, entry: shaped, headersText: JSON.stringify(shaped.headers, null, 2), expanded: false };
    });
    setRows((list) => [...list, ...added]);
    setText('');
    setError('');
  };
  const parseAndAdd = (body: string, kind: 'text' | 'csv' | 'json') => {
    try {
      addEntries(parseUrlImports(body, kind));
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const readFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (!file) return;
    if (file.size > MAX_MANIFEST_BYTES) {
      setError(t('Import file exceeds 2 MiB.'));
      return;
    }
    const lower = file.name.toLowerCase();
    if (!lower.endsWith('.csv') && !lower.endsWith('.json')) {
      setError(t('Choose a CSV or JSON file.'));
      return;
    }
    setReading(true);
    try {
      const body = await file.text();
      if (open.current) parseAndAdd(body, lower.endsWith('.csv') ? 'csv' : 'json');
    } catch (e) {
      if (open.current) setError(errorMessage(e));
    } finally {
      if (open.current) setReading(false);
    }
  };

  const updateRow = (id: number, change: (row: ImportRow) => ImportRow) =>
    setRows((list) => list.map((row) => (row.id === id ? change(row) : row)));
  const updateEntry = (id: number, change: Partial<ImportEntry>) =>
    updateRow(id, (row) => ({ ...row, entry: { ...row.entry, ...change } }));
  const removeRow = (id: number) => {
    setRows((list) => list.filter((row) => row.id !== id));
    setPage(1);
  };

  const problems = new Map(rows.map((row) => [row.id, rowProblem(row, rows, prefix, t)]));
  const wrongProfile = profileId !== activeProfileId;
  const canImport =
    !running && !reading && text.trim() === '' && rows.length > 0 && [...problems.values()].every((p) => !p) && !wrongProfile;

  const runImport = async () => {
    if (!canImport) return;
    setRunning(true);
    setError('');
    try {
      const entries = rows.map((row) => ({ ...row.entry, headers: JSON.parse(row.headersText || '{}') }));
      const count = Number(await urlApi.importUrls(bucket, region, prefix, entries, profileId));
      if (!open.current) return;
      const store = useTransferStore.getState();
      void store.refreshJobs();
      store.showPanel();
      toast.success(
        count === 1 ? t('{count} URL import queued', { count }) : t('{count} URL imports queued', { count }),
        t('Follow progress in Uploads.'),
      );
      onClose();
    } catch (e) {
      if (open.current) setError(errorMessage(e));
    } finally {
      if (open.current) setRunning(false);
    }
  };
  const requestClose = () => {
    if (running || reading) return;
    if (rows.length > 0 || text.trim() !== '') setDiscarding(true);
    else onClose();
  };

  const pageCount = Math.ceil(rows.length / ROWS_PER_PAGE);
  const shown = rows.slice((page - 1) * ROWS_PER_PAGE, page * ROWS_PER_PAGE);
  const destination = `s3://${bucket}/${prefix}${replacement ? initialPath : ''}`;

  return (
    <>
      <BaseDialog
        open
        onClose={requestClose}
        closeDisabled={running || reading}
        maxWidth="md"
        title={replacement ? t('Replace import source') : t('Import from URLs')}
        actions={
          <>
            <Button onClick={requestClose} disabled={running || reading}>
              {t('Cancel')}
            </Button>
            <Button variant="contained" onClick={runImport} disabled={!canImport}>
              {running ? t('Queueing...') : t('Import files')}
            </Button>
          </>
        }
      >
        <Stack spacing={2}>
          <Typography variant="body2">{t('Destination: {path}', { path: destination })}</Typography>
          <Typography variant="body2" color="text.secondary">
            {t(
              'Files pass through this computer using temporary disk space. URLs and headers are kept only for this session. Public internet sources only.',
            )}
          </Typography>
          <TextField
            label={t('Source URLs')}
            multiline
            minRows={3}
            maxRows={6}
            value={text}
            onChange={(e) => setText(e.target.value)}
            helperText={t('One URL per line. Add links to review before importing. No S3 permissions are changed.')}
            slotProps={{ htmlInput: { autoComplete: 'off', spellCheck: false } }}
          />
          <Stack direction="row" spacing={1} alignItems="center">
            <Button variant="outlined" onClick={() => parseAndAdd(text, 'text')} disabled={!text.trim() || running}>
              {t('Add links')}
            </Button>
            <Button variant="outlined" onClick={() => fileInput.current?.click()} disabled={reading || running}>
              {t('Import CSV / JSON')}
            </Button>
            <input
              ref={fileInput}
              type="file"
              accept=".csv,.json"
              aria-label={t('Import URL file')}
              hidden
              onChange={(e) => void readFile(e)}
            />
            {reading ? <CircularProgress size={18} /> : null}
          </Stack>
          <Typography variant="caption" color="text.secondary">
            {t(
              'CSV requires a url column. JSON accepts an array of URLs or objects. Optional fields: path, replace, headers, sha256, max_bytes, max_attempts. Up to {count} files / 2 MiB.',
              { count: MAX_URL_IMPORTS },
            )}
          </Typography>
          {rows.length > 0 ? (
            <Typography variant="subtitle2">
              {rows.length === 1
                ? t('{count} file to review', { count: 1 })
                : t('{count} files to review', { count: rows.length })}
            </Typography>
          ) : null}
          {shown.map((row) => {
            const name = row.entry.path;
            const problem = problems.get(row.id) ?? '';
            return (
              <Paper key={row.id} variant="outlined" sx={{ p: 1.5 }}>
                <Stack direction="row" spacing={1} alignItems="flex-start">
                  <TextField
                    size="small"
                    fullWidth
                    label={t('Destination filename / path')}
                    value={row.entry.path}
                    onChange={(e) => updateEntry(row.id, { path: e.target.value })}
                    slotProps={{ htmlInput: { readOnly: replacement } }}
                    error={Boolean(problem)}
                    helperText={problem || undefined}
                  />
                  <IconButton
                    aria-label={name ? t('Configure {name}', { name }) : t('Configure file')}
                    onClick={() => updateRow(row.id, (r) => ({ ...r, expanded: !r.expanded }))}
                  >
                    {row.expanded ? <ExpandLessIcon /> : <ExpandMoreIcon />}
                  </IconButton>
                  <IconButton
                    aria-label={name ? t('Remove {name} from import', { name }) : t('Remove file from import')}
                    onClick={() => removeRow(row.id)}
                  >
                    <DeleteIcon />
                  </IconButton>
                </Stack>
                <Typography variant="caption" color="text.secondary">
                  {hostOf(row.entry.url) ?? t('Invalid URL')} ·{' '}
                  {row.entry.replace ? t('Replace only if destination is unchanged') : t('Do not replace existing files')}
                </Typography>
                {row.expanded ? (
                  <Stack spacing={1.5} sx={{ mt: 1.5 }}>
                    <TextField
                      size="small"
                      type="password"
                      label={t('Source URL')}
                      value={row.entry.url}
                      onChange={(e) => updateEntry(row.id, { url: e.target.value.trim() })}
                      helperText={t('Hidden to protect signed URL tokens. Paste a fresh URL here if it expires.')}
                      slotProps={{ htmlInput: { autoComplete: 'off' } }}
                    />
                    <FormControlLabel
                      control={
                        <Checkbox
                          checked={row.entry.replace}
                          onChange={(e) => updateEntry(row.id, { replace: e.target.checked })}
                        />
                      }
                      label={t('Allow replacement of this destination file')}
                    />
                    <TextField
                      size="small"
                      type="number"
                      label={t('Maximum download size (GiB)')}
                      value={row.entry.max_bytes / GIB}
                      onChange={(e) => updateEntry(row.id, { max_bytes: Math.round(Number(e.target.value) * GIB) })}
                      helperText={t('Default {size} GiB. Adjust for large files. Requires available temporary disk space.', {
                        size: DEFAULT_URL_LIMIT / GIB,
                      })}
                    />
                    <TextField
                      size="small"
                      label={t('Expected SHA-256 (optional)')}
                      value={row.entry.sha256 ?? ''}
                      onChange={(e) => updateEntry(row.id, { sha256: e.target.value.trim() || null })}
                    />
                    <TextField
                      size="small"
                      type="number"
                      label={t('Download attempts')}
                      value={row.entry.max_attempts}
                      onChange={(e) => updateEntry(row.id, { max_attempts: Number(e.target.value) })}
                      helperText={t('1 to 5 attempts, including the first. Only temporary download failures retry automatically.')}
                    />
                    <TextField
                      size="small"
                      multiline
                      minRows={2}
                      label={t('Source headers (JSON, optional)')}
                      value={row.headersText}
                      onChange={(e) => updateRow(row.id, (r) => ({ ...r, headersText: e.target.value }))}
                      helperText={t(
                        'Example: {"Authorization":"Bearer token"}. Headers are not forwarded to another origin on redirects.',
                      )}
                      slotProps={{ htmlInput: { autoComplete: 'off', spellCheck: false } }}
                    />
                  </Stack>
                ) : null}
              </Paper>
            );
          })}
          {pageCount > 1 ? <Pagination count={pageCount} page={page} onChange={(_, p) => setPage(p)} /> : null}
          {rows.some((row) => row.entry.replace) ? (
            <Alert severity="warning">
              {t(
                'You have allowed replacement for some files. Those files will be replaced only if their destination ETag still matches the queue-time check.',
              )}
            </Alert>
          ) : null}
          {wrongProfile ? <Alert severity="warning">{t("Switch back to this transfer's connection before importing.")}</Alert> : null}
          {running ? (
            <Stack direction="row" spacing={1} alignItems="center">
              <CircularProgress size={18} />
              <Typography variant="body2">{t('Checking replacement destinations and queueing imports...')}</Typography>
            </Stack>
          ) : null}
          {error ? <Alert severity="error">{error}</Alert> : null}
          <Box />
        </Stack>
      </BaseDialog>
      <ConfirmDialog
        open={discarding}
        onClose={() => setDiscarding(false)}
        onConfirm={() => {
          setDiscarding(false);
          onClose();
        }}
        isDestructive
        title={t('Discard import draft?')}
        message={t('These URLs have not been queued. Discard the draft or keep reviewing.')}
        confirmLabel={t('Discard draft')}
        cancelLabel={t('Keep reviewing')}
      />
    </>
  );
}
