import { Box, Button, Chip, LinearProgress, Paper, Skeleton, Stack, Typography } from '@mui/material';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { openPage } from '../frame/navigation';
import { msg, useT } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { SYNC_CHANGED_EVENT, listenEvent } from '../lib/events';
import { errorMessage, isDesktopShell } from '../lib/shell';
import { pastTime } from './labels';
import { backupFigures, storageBuckets, type Attention } from './overview';
import type { BucketProtection, JobView } from './types';
import { useNow } from './useNow';

type Overview =
  | { state: 'loading' }
  | { state: 'error'; message: string }
  | { state: 'ready'; plans: JobView[]; protection: Record<string, BucketProtection | null> };

/** Loads the plans and their buckets' protection; only the latest load is applied. */
function useOverview(): Overview {
  const [overview, setOverview] = useState<Overview>({ state: 'loading' });
  const latest = useRef(0);
  const load = useCallback(async () => {
    const number = ++latest.current;
    try {
      const plans = await syncJobsApi.listJobs();
      const answers = await Promise.all(
        storageBuckets(plans).map(async (b) => [b.key, await syncJobsApi.bucketProtection(b.profileId, b.bucket).catch(() => null)] as const),
      );
      if (number === latest.current) setOverview({ state: 'ready', plans, protection: Object.fromEntries(answers) });
    } catch (error) {
      if (number === latest.current) setOverview({ state: 'error', message: errorMessage(error) });
    }
  }, []);
  useEffect(() => {
    void load();
    const stop = listenEvent(SYNC_CHANGED_EVENT, () => void load());
    return () => {
      latest.current++;
      stop();
    };
  }, [load]);
  return overview;
}

const TAGS: Record<Attention, { label: string; color: 'error' | 'warning' }> = {
  blocked: { label: msg('Stopped for review'), color: 'error' },
  failed: { label: msg('Last run failed'), color: 'error' },
  overdue: { label: msg('Overdue'), color: 'warning' },
};

function Bar({ label, done, total, index }: { label: string; done: number; total: number; index: number }) {
  const t = useT();
  const complete = total > 0 && done === total;
  return (
    <Box>
      <Stack direction="row" justifyContent="space-between">
        <Typography variant="body2">{label}</Typography>
        <Typography variant="body2" color="text.secondary">
          {t('{done} of {total}', { done, total })}
        </Typography>
      </Stack>
      <LinearProgress
        variant="determinate"
        aria-label={label}
        value={total ? (done / total) * 100 : 0}
        color={complete ? 'success' : 'warning'}
        sx={{
          height: 6,
          borderRadius: 1,
          '& .MuiLinearProgress-bar': { transitionDelay: `${index * 60}ms` },
          '@media (prefers-reduced-motion: reduce)': { '& .MuiLinearProgress-bar': { transition: 'none' } },
        }}
      />
    </Box>
  );
}

function Ready({ plans, protection }: { plans: JobView[]; protection: Record<string, BucketProtection | null> }) {
  const t = useT();
  const navigate = useNavigate();
  const tick = useNow();
  // A fresh load is judged at its own time, not at the last minute tick.
  const now = useMemo(() => Math.max(tick, Date.now()), [plans, protection, tick]);
  const figures = useMemo(() => backupFigures(plans, protection, now), [plans, protection, now]);
  const open = () => openPage(navigate, '/sync');
  if (plans.length === 0)
    return (
      <>
        <Typography variant="h6" sx={{ fontWeight: 700 }}>
          {t('No backups yet')}
        </Typography>
        <Typography variant="body2" color="text.secondary" sx={{ my: 1 }}>
          {t(
            'Add a job that copies a folder, drive, server or cloud to object storage. Then add a second job that copies that folder from object storage somewhere else to complete 3-2-1.',
          )}
        </Typography>
        <Button variant="contained" onClick={open}>
          {t('Set up a backup')}
        </Button>
      </>
    );
  const total = figures.sources;
  return (
    <Stack spacing={1.5}>
      <Box>
        <Typography variant="h4" component="p" sx={{ fontWeight: 800, display: 'inline', mr: 1 }}>
          {total}
        </Typography>
        <Typography component="span">{total === 1 ? t('source backed up') : t('sources backed up')}</Typography>
        <Typography variant="body2" color="text.secondary">
          {t('Last backup {when}', { when: pastTime(figures.lastBackup, now) })}
        </Typography>
      </Box>
      {[
        [t('Backed up recently'), figures.recent],
        [t('Second copy elsewhere'), figures.secondCopy],
        [t('Old versions kept'), figures.oldVersions],
        [t('Object Lock'), figures.objectLock],
      ].map(([label, done], index) => (
        <Bar key={label as string} label={label as string} done={done as number} total={total} index={index} />
      ))}
      {figures.unchecked > 0 ? (
        <Typography variant="caption" color="text.secondary">
          {t('Bucket settings for {count} of {total} could not be read yet.', { count: figures.unchecked, total })}
        </Typography>
      ) : null}
      {figures.attention.length > 0 ? (
        <Box>
          <Typography variant="subtitle2" sx={{ fontWeight: 700 }}>
            {t('Needs attention')}
          </Typography>
          {figures.attention.slice(0, 3).map(({ plan, reason }) => (
            <Stack key={plan.id} direction="row" spacing={1} alignItems="center" sx={{ mt: 0.5 }}>
              <Typography variant="body2" noWrap sx={{ flex: 1 }}>
                {plan.spec.name}
              </Typography>
              <Chip size="small" color={TAGS[reason].color} label={t(TAGS[reason].label)} />
            </Stack>
          ))}
          {figures.attention.length > 3 ? (
            <Typography variant="caption" color="text.secondary">
              {t('and {count} more', { count: figures.attention.length - 3 })}
            </Typography>
          ) : null}
        </Box>
      ) : null}
      <Box>
        <Button variant="outlined" onClick={open}>
          {t('Open Backup & recovery')}
        </Button>
      </Box>
    </Stack>
  );
}

function DesktopBox() {
  const t = useT();
  const navigate = useNavigate();
  const overview = useOverview();
  if (overview.state === 'loading')
    return (
      <Box aria-label={t('Loading backup status')} role="status">
        <Skeleton width="60%" />
        <Skeleton />
        <Skeleton />
        <Skeleton width="80%" />
      </Box>
    );
  if (overview.state === 'error')
    return (
      <>
        <Typography sx={{ fontWeight: 700 }}>{t('Backup status could not be read')}</Typography>
        <Typography variant="body2" color="text.secondary" sx={{ my: 1 }}>
          {overview.message}
        </Typography>
        <Button variant="outlined" onClick={() => openPage(navigate, '/sync')}>
          {t('Open Backup & recovery')}
        </Button>
      </>
    );
  return <Ready plans={overview.plans} protection={overview.protection} />;
}

/** "Your backups": how the backup plans stand, at a glance. */
export function BackupsBox() {
  const t = useT();
  return (
    <Paper variant="outlined" sx={{ p: 3, flex: 1, minWidth: 280 }} data-testid="backups-box">
      <Typography variant="overline" color="text.secondary">
        {t('Your backups')}
      </Typography>
      {isDesktopShell() ? (
        <DesktopBox />
      ) : (
        <>
          <Typography sx={{ fontWeight: 700 }}>{t('Available in the desktop app')}</Typography>
          <Typography variant="body2" color="text.secondary">
            {t('Backup jobs run in the K-EL Secure Data desktop app. Their status appears here when you open it there.')}
          </Typography>
        </>
      )}
    </Paper>
  );
}
