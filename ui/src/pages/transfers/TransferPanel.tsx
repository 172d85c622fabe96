import CancelIcon from '@mui/icons-material/Cancel';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import CloseIcon from '@mui/icons-material/Close';
import ErrorIcon from '@mui/icons-material/Error';
import ExpandLessIcon from '@mui/icons-material/ExpandLess';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import { Box, IconButton, LinearProgress, Link, Paper, Stack, Typography } from '@mui/material';
import { Tooltip } from '../../components/Tooltip';
import { useEffect, useMemo } from 'react';
import { useLocation } from 'react-router-dom';
import { TransferActivityIcon } from '../../components/TransferActivityIcon';
import { useT } from '../../i18n';
import { formatTransferSpeed } from '../../lib/format';
import {
  failureLine,
  failureText,
  isActive,
  isFailed,
  isFinished,
  jobName,
  jobPercent,
  keyFolder,
  panelJobs,
  transferPhaseLabel,
  unknownImportSize,
} from '../../lib/transfers';
import type { TransferJob } from '../../lib/types';
import { totalTransferSpeed, transferSpeed, useTransferStore } from '../../stores/transferStore';
import { UploadDestinationActions, uploadDestination } from './TransferParts';

function StatusIcon({ job }: { job: TransferJob }) {
  if (job.status === 'Completed') return <CheckCircleIcon color="success" sx={{ fontSize: 18 }} />;
  if (job.status === 'Cancelled') return <CancelIcon color="disabled" sx={{ fontSize: 18 }} />;
  if (isFailed(job)) return <ErrorIcon color="error" sx={{ fontSize: 18 }} />;
  return <TransferActivityIcon type={job.transfer_type} active={job.status === 'InProgress'} />;
}

function PanelRow({ job }: { job: TransferJob }) {
  const t = useT();
  const running = job.status === 'InProgress';
  const unknown = unknownImportSize(job);
  const failed = isFailed(job);
  const name = jobName(job);
  return (
    <Box sx={{ px: 1.5, py: 0.75, borderTop: 1, borderColor: 'divider' }}>
      <Stack direction="row" spacing={1} alignItems="center">
        <StatusIcon job={job} />
        <Tooltip title={failed ? failureText(job) : `s3://${job.bucket}/${job.key}`}>
          <Typography variant="body2" noWrap sx={{ flex: 1, minWidth: 0, fontSize: '0.8rem' }}>
            {name}
          </Typography>
        </Tooltip>
        {job.transfer_type === 'Upload' && job.status === 'Completed' ? (
          <UploadDestinationActions destination={uploadDestination(job)} name={name} size="tiny" />
        ) : null}
        <Typography variant="caption" color="text.secondary" sx={{ whiteSpace: 'nowrap' }}>
          {running ? `${formatTransferSpeed(transferSpeed(job))} · ` : ''}
          {unknown ? t('Unknown') : `${Math.round(jobPercent(job))}%`}
        </Typography>
      </Stack>
      {job.transfer_type === 'Upload' ? (
        <Typography variant="caption" color="text.secondary" noWrap component="div">
          {t('To {path}', { path: `${job.bucket}/${keyFolder(job.key ?? '')}` })}
        </Typography>
      ) : null}
      {running && job.phase ? (
        <Typography variant="caption" color="text.secondary" component="div">
          {transferPhaseLabel(t, job.phase)}
        </Typography>
      ) : null}
      <LinearProgress
        sx={{ mt: 0.5, height: 3 }}
        color={failed ? 'error' : job.status === 'Completed' ? 'success' : 'primary'}
        variant={unknown && running ? 'indeterminate' : 'determinate'}
        value={unknown ? 0 : Math.min(100, jobPercent(job))}
      />
      {failed ? (
        <Typography variant="caption" color="error" component="div">
          {failureLine(job, t)}
        </Typography>
      ) : null}
    </Box>
  );
}

// Pages that list every transfer themselves.
const TRANSFER_PAGES = new Set(['/uploads', '/downloads']);
/** How long a finished queue keeps its list open before it folds down to its header. */
export const COLLAPSE_AFTER_MS = 10_000;
/** The most the strip below the page takes, its list open: a third of the room it shares with the page, margins included. */
export const BOTTOM_HEIGHT = 'calc(100% / 3 - 12px)';

/** Folds the list down once a while has passed with nothing left to do; a new transfer opens it again. */
function useCollapseWhenDone(done: boolean, finished: number) {
  useEffect(() => {
    if (!done) return undefined;
    const timer = setTimeout(() => useTransferStore.setState({ isPanelOpen: false }), COLLAPSE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [done, finished]);
}

/**
 * The summary of the queue, docked in the frame rather than floating over the page, so nothing the
 * page offers is ever under it: beside the page when its list is open on a wide window, else in a
 * strip above the status bar.
 */
export function TransferPanel({ dock }: { dock: 'side' | 'bottom' }) {
  const t = useT();
  const { pathname } = useLocation();
  const jobs = useTransferStore((s) => s.jobs);
  const open = useTransferStore((s) => s.isPanelOpen);
  const hidden = useTransferStore((s) => s.isPanelHidden);
  const away = hidden || TRANSFER_PAGES.has(pathname);
  // Nothing is worked out while the panel is not shown: the list may hold thousands of jobs.
  const shown = useMemo(() => (away ? [] : jobs.filter((j) => !j.is_group_root)), [jobs, away]);
  const active = shown.filter(isActive);
  const finished = shown.filter(isFinished);
  useCollapseWhenDone(shown.length > 0 && active.length === 0, finished.length);
  if (shown.length === 0) return null;
  const failed = finished.filter(isFailed).length;
  const directions = (['Upload', 'Download'] as const).filter((type) => active.some((j) => j.transfer_type === type));
  return (
    <Paper
      elevation={dock === 'side' ? 8 : 4}
      role="region"
      aria-label={t('Transfers')}
      data-testid="transfer-panel"
      data-dock={dock}
      sx={{
        flexShrink: 0,
        overflow: 'hidden',
        display: 'flex',
        flexDirection: 'column',
        // Below the page the strip runs the window's width and takes at most a third of the room below the tab bar.
        ...(dock === 'side' ? { width: 320, alignSelf: 'flex-end', m: 1.5 } : { maxHeight: BOTTOM_HEIGHT, mx: 2, my: 0.75 }),
      }}
    >
      <Stack direction="row" alignItems="center" spacing={1} sx={{ px: 1.5, py: 1 }}>
        <TransferActivityIcon type={directions[0] ?? 'Upload'} active={active.some((j) => j.status === 'InProgress')} />
        <Typography variant="subtitle2" sx={{ fontWeight: 700 }}>
          {t('Transfers')}
        </Typography>
        <Typography variant="caption" color="text.secondary" sx={{ flex: 1 }}>
          {active.length > 0
            ? t('{count} active', { count: active.length })
            : t('{count} finished', { count: finished.length - failed })}
          {failed > 0 ? ` · ${t('{count} failed', { count: failed })}` : ''}
        </Typography>
        <Tooltip title={open ? t('Collapse transfers') : t('Expand transfers')}>
          <IconButton
            size="small"
            aria-label={open ? t('Collapse transfers') : t('Expand transfers')}
            onClick={() => useTransferStore.getState().togglePanel()}
          >
            {open ? <ExpandMoreIcon fontSize="small" /> : <ExpandLessIcon fontSize="small" />}
          </IconButton>
        </Tooltip>
        <Tooltip title={t('Hide transfers')}>
          <IconButton size="small" aria-label={t('Hide transfers')} onClick={() => useTransferStore.getState().hidePanel()}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </Tooltip>
      </Stack>
      {directions.map((type) => (
        <Stack key={type} direction="row" alignItems="center" spacing={1} sx={{ px: 1.5, pb: 0.5 }}>
          <TransferActivityIcon
            type={type}
            active={active.some((j) => j.transfer_type === type && j.status === 'InProgress')}
            size={16}
          />
          <Typography variant="caption">
            {type === 'Upload'
              ? t('Upload: {speed}', { speed: formatTransferSpeed(totalTransferSpeed(shown, 'Upload')) })
              : t('Download: {speed}', { speed: formatTransferSpeed(totalTransferSpeed(shown, 'Download')) })}
          </Typography>
        </Stack>
      ))}
      {open ? (
        <Box sx={{ overflow: 'auto', minHeight: 0, ...(dock === 'side' ? { maxHeight: 'min(360px, 30vh)' } : { flex: 1 }) }}>
          {panelJobs(shown).map((job) => (
            <PanelRow key={job.id} job={job} />
          ))}
          {finished.length > 0 ? (
            <Box sx={{ px: 1.5, py: 0.75, borderTop: 1, borderColor: 'divider' }}>
              <Link
                component="button"
                variant="caption"
                onClick={() =>
                  useTransferStore
                    .getState()
                    .clearCompleted()
                    .catch((e) => console.error('Could not clear finished transfers:', e))
                }
              >
                {t('Clear finished')}
              </Link>
            </Box>
          ) : null}
        </Box>
      ) : null}
    </Paper>
  );
}
