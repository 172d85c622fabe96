import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import DeleteSweepIcon from '@mui/icons-material/DeleteSweep';
import EditIcon from '@mui/icons-material/Edit';
import ErrorIcon from '@mui/icons-material/Error';
import KeyboardArrowDownIcon from '@mui/icons-material/KeyboardArrowDown';
import KeyboardArrowRightIcon from '@mui/icons-material/KeyboardArrowRight';
import PlaylistRemoveIcon from '@mui/icons-material/PlaylistRemove';
import ReplayIcon from '@mui/icons-material/Replay';
import {
  Box,
  Button,
  Chip,
  IconButton,
  LinearProgress,
  Paper,
  Stack,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  Typography,
} from '@mui/material';
import { Tooltip } from '../../components/Tooltip';
import { type HTMLAttributes, type ReactNode, forwardRef, memo, useCallback, useDeferredValue, useEffect, useMemo, useState } from 'react';
import { TableVirtuoso, type TableComponents } from 'react-virtuoso';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { TransferActivityIcon } from '../../components/TransferActivityIcon';
import { type Translator, localeTag, useLanguage, useT } from '../../i18n';
import { formatSize, formatTransferSpeed } from '../../lib/format';
import { errorMessage } from '../../lib/shell';
import {
  type Direction,
  type TransferGroup,
  type TransferList,
  buildTransferList,
  failureLine,
  failureText,
  formatDownloadElapsed,
  formatRunningSince,
  formatUploadElapsed,
  isFailed,
  isFinished,
  jobName,
  jobPercent,
  jobSize,
  timeOf,
  transferPhaseLabel,
  unknownImportSize,
  uploadedFolder,
} from '../../lib/transfers';
import type { TransferJob } from '../../lib/types';
import { toast } from '../../stores/toastStore';
import { transferSpeed, useTransferStore } from '../../stores/transferStore';
import { UrlImportDialog } from '../../importDialogs/UrlImportDialog';
import { CancelTransferButton, MessageWithError, UploadDestinationActions, UploadDestinationText, uploadDestination } from './TransferParts';

/** File, Status, Size, Progress, Speed, Started, Finished, Elapsed, Actions: at 740 px a status chip reads whole and a date takes two lines. */
export const transferColumnWidths = ['16%', '14%', '8%', '11%', '7%', '12%', '12%', '8%', '12%'];

export const transferTableSx = {
  tableLayout: 'fixed',
  // Any narrower, the columns would cut a status chip and break a date over three lines: the table scrolls sideways instead.
  minWidth: 740,
  '& td, & th': { fontSize: '0.75rem', overflowWrap: 'anywhere', px: 1 },
  // A long status ("Partial (2 cancelled)") goes over two lines of its chip, never breaking inside a word.
  '& .MuiChip-root': { height: 'auto', minHeight: 24 },
  '& .MuiChip-label': { whiteSpace: 'normal', overflowWrap: 'normal', py: 0.25 },
  '@container (max-width: 850px)': { '& .MuiChip-icon': { display: 'none' } },
} as const;

interface UrlImportLimits {
  max_bytes?: number;
  sha256?: string | null;
  max_attempts?: number;
}

const dateTime = (ms: number, locale: string) => new Date(ms).toLocaleString(locale);

function elapsed(type: Direction, ms: number): string {
  return type === 'Upload' ? formatUploadElapsed(ms) : formatDownloadElapsed(ms);
}

function StatusChip({ job, t }: { job: TransferJob; t: Translator }) {
  const status = job.status;
  if (status === 'Completed') return <Chip size="small" color="success" icon={<CheckCircleIcon />} label={t('Completed')} />;
  if (status === 'InProgress') {
    return (
      <Chip
        size="small"
        color="info"
        icon={<TransferActivityIcon type={job.transfer_type} active size={16} />}
        label={job.transfer_type === 'Upload' ? t('Uploading') : t('Downloading')}
      />
    );
  }
  if (status === 'Pending') return <Chip size="small" label={t('Pending')} />;
  if (status === 'Cancelled') return <Chip size="small" label={t('Cancelled')} />;
  if (isFailed(job)) {
    return (
      <Tooltip title={failureText(job)}>
        <Chip size="small" color="error" icon={<ErrorIcon />} label={t('Failed')} />
      </Tooltip>
    );
  }
  return <Chip size="small" label={String(status)} />;
}

function Progress({ job, t }: { job: TransferJob; t: Translator }) {
  const unknown = unknownImportSize(job);
  const percent = jobPercent(job);
  const color = isFailed(job) ? 'error' : job.status === 'Completed' ? 'success' : 'primary';
  return (
    <Stack direction="row" spacing={1} alignItems="center">
      <LinearProgress
        sx={{ flex: 1 }}
        color={color}
        variant={unknown && job.status === 'InProgress' ? 'indeterminate' : 'determinate'}
        value={unknown ? 0 : Math.min(100, percent)}
      />
      <Typography variant="caption">{unknown ? t('Unknown') : `${Math.round(percent)}%`}</Typography>
    </Stack>
  );
}

function RetryButton({ job, type }: { job: TransferJob; type: Direction }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const possible = isFailed(job) || job.status === 'Cancelled';
  if (type === 'Upload' && !possible) return null;
  const retry = async () => {
    setBusy(true);
    try {
      await useTransferStore.getState().retryJob(job.id);
    } catch (error) {
      // The downloads page only reloads after a retry that worked.
      if (type === 'Upload') toast.error(t('Could not retry transfer'), errorMessage(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Tooltip title={possible ? t('Retry') : ''}>
      <span>
        <IconButton
          size="small"
          disabled={!possible || busy}
          aria-label={type === 'Upload' ? t('Retry upload') : t('Retry download')}
          onClick={retry}
        >
          <ReplayIcon fontSize="small" />
        </IconButton>
      </span>
    </Tooltip>
  );
}

function ImportActions({ job, onEdit }: { job: TransferJob; onEdit: (job: TransferJob) => void }) {
  const t = useT();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  if (!isFinished(job)) return null;
  const remove = async () => {
    setBusy(true);
    setError('');
    try {
      await useTransferStore.getState().removeJob(job.id);
      setConfirming(false);
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      {isFailed(job) || job.status === 'Cancelled' ? (
        <Tooltip title={t('Edit source and retry')}>
          <IconButton size="small" aria-label={t('Edit import source')} onClick={() => onEdit(job)}>
            <EditIcon fontSize="small" />
          </IconButton>
        </Tooltip>
      ) : null}
      <Tooltip title={t('Remove from list')}>
        <IconButton size="small" aria-label={t('Remove import from list')} onClick={() => setConfirming(true)}>
          <PlaylistRemoveIcon fontSize="small" />
        </IconButton>
      </Tooltip>
      <ConfirmDialog
        open={confirming}
        onClose={() => !busy && setConfirming(false)}
        onConfirm={remove}
        isLoading={busy}
        title={t('Remove transfer from list?')}
        confirmLabel={t('Remove from list')}
        message={<MessageWithError text={t('This removes the history entry only. The file in S3 will not be deleted.')} error={error} />}
      />
    </>
  );
}

interface RowContext {
  type: Direction;
  t: Translator;
  locale: string;
  now: number;
  onEditImport: (job: TransferJob) => void;
  onToggleGroup: (id: string) => void;
}

interface JobCellsProps {
  job: TransferJob;
  nested: boolean;
  /** The folder an upload's group went to; its files are named from there. */
  root?: string;
  ctx: RowContext;
}

const JobCells = memo(function JobCells({ job, nested, root, ctx }: JobCellsProps) {
  const { type, t, locale, now } = ctx;
  const running = job.status === 'InProgress';
  const key = job.key ?? '';
  const name = type === 'Upload' && root && key.startsWith(root) && key.length > root.length ? key.slice(root.length) : jobName(job);
  const created = timeOf(job.created_at);
  const finishedAt = timeOf(job.finished_at);
  let elapsedText = '—';
  if (isFinished(job) && finishedAt > 0 && created > 0) elapsedText = elapsed(type, finishedAt - created);
  else if (type === 'Download' && running && created > 0) elapsedText = formatRunningSince(created, now, t, locale);
  const speed = running ? formatTransferSpeed(transferSpeed(job)) : '-';
  const destination = uploadDestination(job);
  return (
    <>
      <TableCell sx={nested ? { pl: 5 } : undefined}>
        <Tooltip title={name}>
          <Typography variant="body2" sx={{ fontSize: '0.8rem', fontFamily: nested && type === 'Download' ? 'monospace' : undefined }}>
            {name}
          </Typography>
        </Tooltip>
        {type === 'Upload' && !nested ? <UploadDestinationText destination={destination} /> : null}
        {type === 'Download' && !nested ? (
          <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
            {job.bucket}
          </Typography>
        ) : null}
        {type === 'Upload' && running && job.phase ? (
          <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
            {transferPhaseLabel(t, job.phase)}
          </Typography>
        ) : null}
        {running ? (
          <Typography variant="caption" color="primary" sx={{ display: 'block' }}>
            {speed}
          </Typography>
        ) : null}
        {isFailed(job) ? (
          <Typography variant="caption" color="error" sx={{ display: 'block' }}>
            {failureLine(job, t)}
          </Typography>
        ) : null}
      </TableCell>
      <TableCell>
        <StatusChip job={job} t={t} />
      </TableCell>
      <TableCell>{formatSize(jobSize(job))}</TableCell>
      <TableCell>
        <Progress job={job} t={t} />
      </TableCell>
      <TableCell>{speed}</TableCell>
      <TableCell>{created > 0 ? dateTime(created, locale) : '—'}</TableCell>
      <TableCell>{finishedAt > 0 ? dateTime(finishedAt, locale) : '—'}</TableCell>
      <TableCell>{elapsedText}</TableCell>
      <TableCell>
        <Stack direction="row" flexWrap="wrap">
          {type === 'Upload' && job.status === 'Completed' ? (
            <UploadDestinationActions destination={destination} name={name} size="small" />
          ) : null}
          <RetryButton job={job} type={type} />
          <CancelTransferButton job={job} />
          {type === 'Upload' && job.url_import ? <ImportActions job={job} onEdit={ctx.onEditImport} /> : null}
        </Stack>
      </TableCell>
    </>
  );
});

function GroupCells({ group, open, ctx }: { group: TransferGroup; open: boolean; ctx: RowContext }) {
  const { type, t, locale } = ctx;
  const { summary } = group;
  const bucket = group.jobs[0]?.bucket ?? '';
  const stripped = group.name.replace(/^s3:\/\//, '');
  const count = group.jobs.length;
  const files = count === 1 ? t('{count} file', { count }) : t('{count} files', { count });
  // A group's keys never change and it only grows: its folder is worked out again only when it does.
  const folder = useMemo(
    () => (type === 'Upload' ? uploadedFolder(bucket, group.name, group.jobs.map((j) => j.key ?? '')) : ''),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [type, bucket, group.name, group.jobs.length],
  );
  let title: string;
  let details: ReactNode;
  if (type === 'Upload') {
    title = folder.split('/').filter(Boolean).pop() || stripped || bucket;
    const first = group.jobs[0];
    const destination = { ...uploadDestination(first), folder, key: null };
    details = (
      <>
        <UploadDestinationText destination={destination} />
        <Typography variant="caption" color="text.secondary">
          {files}
        </Typography>
        {summary.anyCompleted ? (
          <Box>
            <UploadDestinationActions destination={destination} name={title} size="tiny" />
          </Box>
        ) : null}
      </>
    );
  } else {
    title = stripped || t('Group');
    details = (
      <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
        {files}
      </Typography>
    );
  }
  if (group.name === 'Unknown Group') title = t('Unknown Group');
  let elapsedText = '—';
  if (summary.finished != null && summary.started != null) elapsedText = elapsed(type, summary.finished - summary.started);
  else if (summary.active > 0) elapsedText = t('In Progress');
  const toggle = () => ctx.onToggleGroup(group.id);
  return (
    <>
        <TableCell>
          <Stack direction="row" alignItems="flex-start" spacing={0.5}>
            <IconButton
              size="small"
              aria-label={t('expand row')}
              onClick={(e) => {
                e.stopPropagation();
                toggle();
              }}
            >
              {open ? <KeyboardArrowDownIcon fontSize="small" /> : <KeyboardArrowRightIcon fontSize="small" />}
            </IconButton>
            <Box sx={{ minWidth: 0 }} onClick={(e) => e.stopPropagation()}>
              <Typography variant="body2" sx={{ fontSize: '0.8rem', fontWeight: 600 }}>
                {title}
              </Typography>
              {details}
            </Box>
          </Stack>
        </TableCell>
        <TableCell>
          <Chip size="small" color={summary.color} label={t(summary.label, summary.labelValues)} />
        </TableCell>
        <TableCell>{formatSize(summary.size)}</TableCell>
        <TableCell>
          <Stack direction="row" spacing={1} alignItems="center">
            <LinearProgress sx={{ flex: 1 }} variant="determinate" value={Math.min(100, summary.percent)} />
            <Typography variant="caption">{Math.round(summary.percent)}%</Typography>
          </Stack>
        </TableCell>
        <TableCell>{summary.running ? formatTransferSpeed(summary.speed) : '-'}</TableCell>
        <TableCell>{summary.started != null ? dateTime(summary.started, locale) : '—'}</TableCell>
        <TableCell>{summary.finished != null ? dateTime(summary.finished, locale) : '—'}</TableCell>
        <TableCell>{elapsedText}</TableCell>
        <TableCell />
    </>
  );
}

/** One line of the virtualised table: a section heading, a folder transfer or a job. */
type Line =
  | { kind: 'section'; label: string }
  | { kind: 'group'; group: TransferGroup; open: boolean }
  | { kind: 'job'; job: TransferJob; nested: boolean; root?: string };

function tableLines(list: TransferList, open: ReadonlySet<string>, t: Translator): Line[] {
  const lines: Line[] = [];
  if (list.groups.length > 0) lines.push({ kind: 'section', label: t('Folders ({count})', { count: list.groups.length }) });
  for (const group of list.groups) {
    const expanded = open.has(group.id);
    lines.push({ kind: 'group', group, open: expanded });
    if (expanded) {
      // Files of a folder upload are named by their path inside it: ten a.txt of ten subfolders differ.
      const bucket = group.jobs[0]?.bucket ?? '';
      const root = uploadedFolder(bucket, group.name, group.jobs.map((j) => j.key ?? ''));
      for (const job of group.jobs) lines.push({ kind: 'job', job, nested: true, root });
    }
  }
  if (list.singles.length > 0) lines.push({ kind: 'section', label: t('Files ({count})', { count: list.singles.length }) });
  for (const job of list.singles) lines.push({ kind: 'job', job, nested: false });
  return lines;
}

const lineKey = (_: number, line: Line) =>
  line.kind === 'section' ? `section:${line.label.split(' ')[0]}` : line.kind === 'group' ? `group:${line.group.id}` : `job:${line.job.id}`;

// Kept the same from one render to the next, so a batch of updates does not redraw every row and the headings.
const lineContent = (_: number, line: Line, ctx: RowContext) => <LineCells line={line} ctx={ctx} />;

const TABLE_COMPONENTS: TableComponents<Line, RowContext> = {
  Table: (props) => <Table {...props} size="small" sx={transferTableSx} />,
  TableHead: forwardRef<HTMLTableSectionElement, HTMLAttributes<HTMLTableSectionElement>>((props, ref) => (
    <TableHead {...props} ref={ref} sx={{ bgcolor: 'background.paper' }} />
  )),
  TableBody: forwardRef<HTMLTableSectionElement, HTMLAttributes<HTMLTableSectionElement>>((props, ref) => (
    <TableBody {...props} ref={ref} />
  )),
  TableRow: ({ item, context, ...rest }) => {
    if (item.kind === 'group') {
      return (
        <TableRow
          {...rest}
          hover
          sx={{ cursor: 'pointer' }}
          data-group-id={item.group.id}
          onClick={() => context?.onToggleGroup(item.group.id)}
        />
      );
    }
    if (item.kind === 'job') return <TableRow {...rest} data-job-id={item.job.id} />;
    return <TableRow {...rest} />;
  },
};

function LineCells({ line, ctx }: { line: Line; ctx: RowContext }) {
  if (line.kind === 'section') {
    return (
      <TableCell colSpan={9} sx={{ bgcolor: 'action.hover', fontWeight: 700 }}>
        {line.label}
      </TableCell>
    );
  }
  if (line.kind === 'group') return <GroupCells group={line.group} open={line.open} ctx={ctx} />;
  return <JobCells job={line.job} nested={line.nested} root={line.root} ctx={ctx} />;
}

function TransferHeadings({ t }: { t: Translator }) {
  const columns = [t('File'), t('Status'), t('Size'), t('Progress'), t('Speed'), t('Started'), t('Finished'), t('Elapsed'), t('Actions')];
  return (
    <TableRow>
      {columns.map((label, i) => (
        // A heading too long for its column ("Dung lượng" at 800 pixels) goes on to a second line
        // between its words, never inside one; the row keeps the headings at its foot.
        <TableCell
          key={label}
          title={label}
          sx={{ width: transferColumnWidths[i], fontWeight: 700, bgcolor: 'background.paper', overflow: 'hidden', overflowWrap: 'normal', verticalAlign: 'bottom', lineHeight: 1.4 }}
        >
          {label}
        </TableCell>
      ))}
    </TableRow>
  );
}

function TransfersPage({ type }: { type: Direction }) {
  // Drawn at low priority: React draws a batch of a large folder's updates in slices between
  // which the window stays responsive, and skips a batch that a newer one has already replaced.
  const jobs = useDeferredValue(useTransferStore((s) => s.jobs));
  return <TransfersView type={type} jobs={jobs} />;
}

const TransfersView = memo(function TransfersView({ type, jobs }: { type: Direction; jobs: TransferJob[] }) {
  const t = useT();
  const locale = localeTag(useLanguage());
  const [now, setNow] = useState(() => Date.now());
  const [replacing, setReplacing] = useState<TransferJob | null>(null);
  // Which folder transfers are expanded, kept while the page is shown.
  const [openGroups, setOpenGroups] = useState<ReadonlySet<string>>(() => new Set());
  const toggleGroup = useCallback((id: string) => {
    setOpenGroups((before) => {
      const after = new Set(before);
      if (!after.delete(id)) after.add(id);
      return after;
    });
  }, []);

  useEffect(() => {
    void useTransferStore.getState().refreshJobs();
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);

  const list = useMemo(() => buildTransferList(jobs, type), [jobs, type]);
  const lines = useMemo(() => tableLines(list, openGroups, t), [list, openGroups, t]);
  const { counts } = list;
  const { failed, cancelled, finished, total } = counts;
  const upload = type === 'Upload';
  const empty = total === 0;
  let subtitle: string;
  if (counts.active > 0) {
    subtitle = t('{count} active • {processed} / {total}', {
      count: counts.active,
      processed: formatSize(counts.processed),
      total: formatSize(counts.size),
    });
  } else if (upload) {
    subtitle = total === 1 ? t('{count} total upload', { count: 1 }) : t('{count} total uploads', { count: total });
  } else {
    subtitle = total === 1 ? t('{count} total download', { count: 1 }) : t('{count} total downloads', { count: total });
  }
  const ctx = useMemo<RowContext>(
    () => ({ type, t, locale, now, onEditImport: setReplacing, onToggleGroup: toggleGroup }),
    [type, t, locale, now, toggleGroup],
  );
  const headings = useCallback(() => <TransferHeadings t={t} />, [t]);
  const limits = (replacing?.url_import ?? {}) as UrlImportLimits;

  return (
    <Box sx={{ p: 3, containerType: 'inline-size', display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0, boxSizing: 'border-box' }}>
      <Stack direction="row" alignItems="center" justifyContent="space-between" sx={{ mb: 2 }}>
        <Box>
          <Typography variant="h5" component="h1" sx={{ fontWeight: 700 }}>
            {upload ? t('Uploads') : t('Downloads')}
          </Typography>
          <Typography variant="body2" color="text.secondary">
            {subtitle}
          </Typography>
        </Box>
        {finished > 0 ? (
          <Button
            startIcon={<DeleteSweepIcon />}
            onClick={() =>
              useTransferStore
                .getState()
                .clearCompleted()
                .catch((e) => console.error('Could not clear finished transfers:', e))
            }
          >
            {t('Clear Finished')}
          </Button>
        ) : null}
      </Stack>
      {empty ? (
        <Paper variant="outlined" sx={{ p: 6, textAlign: 'center' }}>
          <TransferActivityIcon type={type} active={false} size={48} />
          <Typography variant="h6">{upload ? t('No uploads yet') : t('No downloads yet')}</Typography>
          <Typography variant="body2" color="text.secondary">
            {upload
              ? t('Upload files to your S3 buckets and they will appear here')
              : t('Download files from your S3 buckets and they will appear here')}
          </Typography>
        </Paper>
      ) : null}
      {/* The table is there, hidden, before the first job: building it when the first thousands of
          a folder arrive held the page for a fifth of a second. */}
      <Paper variant="outlined" sx={{ flex: 1, minHeight: 240, display: empty ? 'none' : 'flex', flexDirection: 'column' }}>
        <TableVirtuoso
          style={{ flex: 1 }}
          data={lines}
          context={ctx}
          components={TABLE_COMPONENTS}
          aria-label={upload ? t('Uploads') : t('Downloads')}
          increaseViewportBy={{ top: 400, bottom: 400 }}
          computeItemKey={lineKey}
          fixedHeaderContent={headings}
          itemContent={lineContent}
        />
      </Paper>
      {failed > 0 || cancelled > 0 ? (
        <Typography variant="body2" sx={{ mt: 1 }}>
          <b>{failed}</b> {t('failed')}
          {cancelled > 0 ? ` • ${t('{count} cancelled', { count: cancelled })}` : ''}
        </Typography>
      ) : null}
      {replacing ? (
        <UrlImportDialog
          bucket={replacing.bucket ?? ''}
          region={replacing.bucket_region ?? ''}
          prefix=""
          profileId={replacing.profile_id ?? null}
          initialPath={replacing.key ?? ''}
          initialLimits={{
            max_bytes: limits.max_bytes,
            sha256: limits.sha256 ?? null,
            max_attempts: limits.max_attempts,
          }}
          onClose={() => setReplacing(null)}
        />
      ) : null}
    </Box>
  );
});

export function UploadsPage() {
  return <TransfersPage type="Upload" />;
}

export function DownloadsPage() {
  return <TransfersPage type="Download" />;
}
