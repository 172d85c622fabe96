import { Box, Tooltip, Typography } from '@mui/material';
import { useEffect, useMemo, useState } from 'react';
import { useLocation, useSearchParams } from 'react-router-dom';
import { useBuckets } from '../hooks/useBuckets';
import { type Translator, msg, useT } from '../i18n';
import { formatTransferSpeed } from '../lib/format';
import { useAppVersion } from '../lib/useAppVersion';
import { useAppStore } from '../stores/appStore';
import { useActiveProfile } from '../stores/profileStore';
import { queueActivity, useTransferStore } from '../stores/transferStore';

export const STATUS_BAR_HEIGHT = 28;

export function cacheAgeText(ageMs: number, t: Translator): string {
  const seconds = ageMs / 1000;
  if (seconds < 60) return t('just now');
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return t('{minutes}m ago', { minutes });
  return t('{hours}h ago', { hours: Math.floor(minutes / 60) });
}

const CACHE_AGE_TICK_MS = 15_000;

/** Renders again every period while `on`, so texts computed from the clock age. */
function useTick(on: boolean, periodMs: number): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!on) return undefined;
    const timer = setInterval(() => setTick((n) => n + 1), periodMs);
    return () => clearInterval(timer);
  }, [on, periodMs]);
}

const Item = ({ children, tip, highlight }: { children: React.ReactNode; tip?: string; highlight?: boolean }) => (
  <Tooltip title={tip ?? ''}>
    <Typography
      variant="caption"
      noWrap
      sx={{ px: 1, color: highlight ? 'warning.main' : 'text.secondary', fontWeight: highlight ? 600 : 400 }}
    >
      {children}
    </Typography>
  </Tooltip>
);

export function StatusBar({ wide }: { wide: boolean }) {
  const t = useT();
  const profile = useActiveProfile();
  const location = useLocation();
  const [params] = useSearchParams();
  const discovered = useAppStore((s) => s.discoveredRegions);
  const jobs = useTransferStore((s) => s.jobs);
  const { buckets, isLoading, isCached, cacheAge } = useBuckets({ enabled: Boolean(profile) });
  const version = useAppVersion();
  useTick(isCached, CACHE_AGE_TICK_MS);

  const bucket = location.pathname === '/bucket' ? params.get('name') : null;
  const bucketRegion = bucket ? discovered[bucket] : undefined;
  const region = bucketRegion ?? profile?.region ?? null;
  const regionDiffers = Boolean(bucketRegion && bucketRegion !== profile?.region);

  const activity = useMemo(() => queueActivity(jobs), [jobs]);
  const { active } = activity;
  const speeds = (['Upload', 'Download'] as const)
    .flatMap((type) => {
      const speed = activity.speeds[type];
      return speed === undefined ? [] : [`${t(type === 'Upload' ? msg('Upload') : msg('Download'))}: ${formatTransferSpeed(speed)}`];
    })
    .join(' · ');

  const versionText =
    version.state === 'ready' ? version.version : version.state === 'loading' ? '...' : version.state === 'web' ? 'web' : 'dev';

  return (
    <Box
      component="footer"
      sx={{
        height: STATUS_BAR_HEIGHT,
        flexShrink: 0,
        display: 'flex',
        alignItems: 'center',
        borderTop: 1,
        borderColor: 'divider',
        bgcolor: 'background.paper',
        overflow: 'hidden',
      }}
    >
      <Item>{profile?.name ?? t('No Profile')}</Item>
      <Item
        tip={regionDiffers && bucket ? t('Auto-discovered for {bucket}', { bucket }) : t('Region')}
        highlight={regionDiffers}
      >
        {region || t('N/A')}
      </Item>
      {profile ? (
        <>
          <Item tip={t('S3 API calls incur charges. Cache auto-refreshes after uploads/deletes within the app.')}>
            {t('API costs apply')}
          </Item>
          <Item tip={t('Bucket list is cached to reduce API calls. Click refresh to update.')}>
            {isLoading
              ? t('Loading...')
              : isCached && cacheAge !== null
                ? t('Cached {age}', { age: cacheAgeText(cacheAge, t) })
                : t('● Live')}
          </Item>
        </>
      ) : null}
      <Item tip={buckets.length === 1 ? t('1 Bucket Found') : t('{count} Buckets Found', { count: buckets.length })}>
        {buckets.length}
      </Item>
      <Item
        tip={active === 1 ? t('1 Active Transfer') : t('{count} Active Transfers', { count: active })}
      >
        {active}
        {wide && speeds ? ` · ${speeds}` : ''}
      </Item>
      <Box sx={{ flex: 1 }} />
      <Item>{`K-EL Secure Data v${versionText}`}</Item>
    </Box>
  );
}
