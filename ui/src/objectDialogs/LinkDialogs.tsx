import ContentCopyIcon from '@mui/icons-material/ContentCopy';
import {
  Alert,
  Box,
  Button,
  Chip,
  IconButton,
  MenuItem,
  Pagination,
  Select,
  Stack,
  TextField,
  Tooltip,
  Typography,
} from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { lastSegment } from '../browser/paths';
import { BaseDialog } from '../components/BaseDialog';
import { localeTag, msg, t, useLanguage, useT } from '../i18n';
import { objectApi, urlApi } from '../lib/api';
import { copyToClipboard } from '../lib/clipboard';
import { errorMessage } from '../lib/shell';
import { validateHttpUrl } from '../lib/validation';

export const LIFETIMES: [string, number][] = [
  [msg('15 minutes'), 900],
  [msg('1 hour'), 3600],
  [msg('6 hours'), 21600],
  [msg('12 hours'), 43200],
  [msg('24 hours'), 86400],
  [msg('7 days'), 604800],
];
const UNITS: [string, number][] = [
  [msg('Seconds'), 1],
  [msg('Minutes'), 60],
  [msg('Hours'), 3600],
  [msg('Days'), 86400],
];
const MAX_SECONDS = 604800;

/** The lifetime in seconds, or the sentence that refuses it. */
export function presignedSeconds(choice: number | 'custom', custom: string, unit: number): { seconds: number } | { error: string } {
  const seconds = choice === 'custom' ? (parseInt(custom, 10) || 0) * unit : choice;
  if (seconds <= 0) return { error: t('Expiry time must be greater than 0') };
  if (seconds > MAX_SECONDS) return { error: t('Expiry cannot exceed 7 days (604800 seconds) for most AWS credential types') };
  return { seconds };
}

/** "{count} minute(s)" and the like, rounded to the largest whole unit below the next. */
export function durationText(seconds: number): string {
  const pick = (count: number, one: string, many: string) => t(count === 1 ? one : many, { count });
  if (seconds < 60) return pick(seconds, msg('{count} second'), msg('{count} seconds'));
  if (seconds < 3600) return pick(Math.round(seconds / 60), msg('{count} minute'), msg('{count} minutes'));
  if (seconds < 86400) return pick(Math.round(seconds / 3600), msg('{count} hour'), msg('{count} hours'));
  return pick(Math.round(seconds / 86400), msg('{count} day'), msg('{count} days'));
}

interface PresignedProps {
  open: boolean;
  onClose(): void;
  bucket: string;
  region: string;
  objectKey: string;
}

export function PresignedUrlDialog({ open, onClose, bucket, region, objectKey }: PresignedProps) {
  const t = useT();
  const language = useLanguage();
  const [choice, setChoice] = useState<number | 'custom'>(3600);
  const [custom, setCustom] = useState('');
  const [unit, setUnit] = useState(3600);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<{ url: string; seconds: number; at: number } | null>(null);
  const [copied, setCopied] = useState(false);
  const mark = useRef(0);

  useEffect(() => {
    mark.current++;
    setChoice(3600);
    setCustom('');
    setUnit(3600);
    setError(null);
    setResult(null);
    setBusy(false);
  }, [open]);

  const generate = async () => {
    const checked = presignedSeconds(choice, custom, unit);
    if ('error' in checked) {
      setError(checked.error);
      return;
    }
    const number = ++mark.current;
    setBusy(true);
    setError(null);
    try {
      const url = await objectApi.getPresignedUrl(bucket, region, objectKey, checked.seconds);
      if (number === mark.current) setResult({ url, seconds: checked.seconds, at: Date.now() });
    } catch (failure) {
      if (number === mark.current) setError(t('Failed to generate URL: {error}', { error: errorMessage(failure) }));
    } finally {
      if (number === mark.current) setBusy(false);
    }
  };

  const name = lastSegment(objectKey);
  const [before, after] = t('Generate a temporary URL that allows anyone with the link to access {name}').split('{name}');
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      title={t('Generate Presigned URL')}
      maxWidth="sm"
      actions={
        result ? (
          <Button onClick={() => setResult(null)}>{t('Generate Another')}</Button>
        ) : (
          <>
            <Button onClick={onClose}>{t('Cancel')}</Button>
            <Button variant="contained" disabled={busy || (choice === 'custom' && custom === '')} onClick={() => void generate()}>
              {busy ? t('Generating...') : t('Generate URL')}
            </Button>
          </>
        )
      }
    >
      <Typography sx={{ mb: 2 }}>
        {before}
        <b>{name}</b>
        {after}
      </Typography>
      {error ? <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert> : null}
      {result ? (
        <Stack spacing={1.5}>
          <Stack direction="row" spacing={1} alignItems="flex-start">
            <TextField
              fullWidth
              multiline
              rows={4}
              value={result.url}
              slotProps={{ htmlInput: { readOnly: true, 'aria-label': t('Presigned URL') }, input: { sx: { fontFamily: 'monospace', fontSize: 12 } } }}
            />
            <Tooltip title={copied ? t('Copied!') : t('Copy URL')}>
              <IconButton
                aria-label={t('Copy URL')}
                onClick={() =>
                  copyToClipboard(result.url)
                    .then(() => {
                      setCopied(true);
                      setTimeout(() => setCopied(false), 2000);
                    })
                    .catch(() => setError(t('Failed to copy to clipboard')))
                }
              >
                <ContentCopyIcon />
              </IconButton>
            </Tooltip>
          </Stack>
          <Box>
            <Chip label={t('Requested lifetime: {duration}', { duration: durationText(result.seconds) })} />
          </Box>
          <Typography variant="body2">
            {t('Requested expiry: {time}. Temporary credentials can expire sooner.', {
              time: new Date(result.at + result.seconds * 1000).toLocaleString(localeTag(language)),
            })}
          </Typography>
          <Alert severity="warning">{t('Anyone with this URL can access this object until it expires. Share carefully.')}</Alert>
        </Stack>
      ) : (
        <Stack spacing={2}>
          <Select size="small" value={choice} onChange={(e) => setChoice(e.target.value as number | 'custom')} inputProps={{ 'aria-label': t('Expires in') }}>
            {LIFETIMES.map(([label, seconds]) => (
              <MenuItem key={seconds} value={seconds}>
                {t(label)}
              </MenuItem>
            ))}
            <MenuItem value="custom">{t('Custom')}</MenuItem>
          </Select>
          {choice === 'custom' ? (
            <Stack direction="row" spacing={1}>
              <TextField size="small" type="number" value={custom} onChange={(e) => setCustom(e.target.value)} slotProps={{ htmlInput: { min: 1, 'aria-label': t('Custom') } }} />
              <Select size="small" value={unit} onChange={(e) => setUnit(Number(e.target.value))}>
                {UNITS.map(([label, factor]) => (
                  <MenuItem key={factor} value={factor}>
                    {t(label)}
                  </MenuItem>
                ))}
              </Select>
            </Stack>
          ) : null}
          <Typography variant="body2" color="text.secondary">
            {t('The maximum expiry for presigned URLs is 7 days for most AWS credential types. URLs generated with temporary credentials (STS) may have shorter limits.')}
          </Typography>
        </Stack>
      )}
    </BaseDialog>
  );
}

/** The check of one public address field; null when it may be copied. */
export function publicUrlProblem(text: string): string | null {
  const problem = validateHttpUrl(text);
  if (problem) return t(problem);
  if (new URL(text).search) return t('Use a public URL without query parameters. Generate signed links separately.');
  return null;
}

interface PublicProps {
  open: boolean;
  onClose(): void;
  bucket: string;
  region: string;
  keys: string[];
  profileId: string;
}

const PAGE = 10;

export function PublicUrlsDialog({ open, onClose, bucket, region, keys, profileId }: PublicProps) {
  const t = useT();
  const [defaults, setDefaults] = useState<string[]>([]);
  const [fields, setFields] = useState<string[]>([]);
  const [status, setStatus] = useState<Record<number, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [page, setPage] = useState(1);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  useEffect(() => {
    setBusy(true);
    urlApi
      .publicUrls(bucket, region, keys, profileId)
      .then((answer) => {
        if (!alive.current) return;
        const list = answer as string[];
        setDefaults(list);
        setFields(list);
      })
      .catch((failure) => alive.current && setError(errorMessage(failure)))
      .finally(() => alive.current && setBusy(false));
    // The dialog is made fresh for each opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // An empty field cannot be copied, but only a typed one shows why.
  const problems = fields.map((f) => (f ? publicUrlProblem(f) : ''));
  const invalid = (index: number) => !fields[index] || problems[index] != null;
  const anyInvalid = fields.length !== keys.length || fields.some((_, i) => invalid(i));

  const copy = async () => {
    setBusy(true);
    setError(null);
    try {
      const overrides = Object.fromEntries(keys.map((key, i) => [key, fields[i]]));
      const answer = (await urlApi.publicUrls(bucket, region, keys, profileId, overrides)) as string[];
      await copyToClipboard(answer.join('\n'));
      if (alive.current) setCopied(true);
    } catch (failure) {
      if (alive.current) setError(errorMessage(failure));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const check = async (index: number) => {
    setBusy(true);
    try {
      const answer = await urlApi.checkPublicUrl(bucket, region, keys[index], profileId, fields[index]);
      if (alive.current) setStatus((s) => ({ ...s, [index]: String(answer) }));
    } catch (failure) {
      if (alive.current) setStatus((s) => ({ ...s, [index]: errorMessage(failure) }));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const pages = Math.ceil(keys.length / PAGE);
  const shown = keys.map((key, index) => ({ key, index })).slice((page - 1) * PAGE, page * PAGE);
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      title={keys.length === 1 ? t('Copy public URL') : t('Copy public URLs')}
      maxWidth="md"
      actions={
        <>
          <Button onClick={onClose}>{t('Close')}</Button>
          <Button variant="contained" disabled={busy || anyInvalid} onClick={() => void copy()}>
            {copied ? t('Copied') : keys.length === 1 ? t('Copy URL') : t('Copy {count} URLs', { count: keys.length })}
          </Button>
        </>
      }
    >
      <Typography variant="body2" sx={{ mb: 1 }}>
        {t('Connection and bucket settings provide defaults. You can change any URL below for this copy only, including its host and path. Multiple URLs are copied one per line.')}
      </Typography>
      <Alert severity="info" sx={{ mb: 2 }}>
        {t('These links do not grant access. Files must already be public through S3 or your CDN. Access checks send an anonymous HEAD request only when you choose Check access.')}
      </Alert>
      {busy ? <Typography variant="body2">{t('Working...')}</Typography> : null}
      {error ? <Alert severity="error" sx={{ mb: 1 }}>{error}</Alert> : null}
      {fields.length === keys.length
        ? shown.map(({ key, index }) => (
            <Box key={key} sx={{ mb: 2 }}>
              <Typography variant="body2" sx={{ fontFamily: 'monospace', mb: 0.5 }}>
                {key}
              </Typography>
              <TextField
                fullWidth
                size="small"
                label={t('Public URL {number}', { number: index + 1 })}
                value={fields[index]}
                error={!!problems[index]}
                helperText={problems[index] || ' '}
                onChange={(e) => {
                  const value = e.target.value;
                  setFields((f) => f.map((old, i) => (i === index ? value : old)));
                  setStatus((s) => ({ ...s, [index]: '' }));
                  setCopied(false);
                }}
              />
              <Stack direction="row" spacing={1} alignItems="center">
                <Button size="small" disabled={busy || invalid(index)} onClick={() => void check(index)}>
                  {t('Check access')}
                </Button>
                {fields[index] !== defaults[index] ? (
                  <Button size="small" onClick={() => setFields((f) => f.map((old, i) => (i === index ? defaults[index] : old)))}>
                    {t('Reset to connection default')}
                  </Button>
                ) : null}
                {status[index] ? <Typography variant="body2">{status[index]}</Typography> : null}
              </Stack>
            </Box>
          ))
        : null}
      {pages > 1 ? <Pagination count={pages} page={page} onChange={(_, value) => setPage(value)} /> : null}
    </BaseDialog>
  );
}
