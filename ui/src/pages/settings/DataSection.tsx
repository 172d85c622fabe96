import { Box, Button, Stack, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { invalidateBucketCache } from '../../hooks/useBuckets';
import { useT } from '../../i18n';
import { bucketApi, logApi } from '../../lib/api';
import { invalidateCache } from '../../lib/cacheBus';
import { copyToClipboard } from '../../lib/clipboard';
import { errorMessage, isDesktopShell } from '../../lib/shell';
import { useAppStore } from '../../stores/appStore';
import { toast } from '../../stores/toastStore';
import { Section, Setting } from './Section';

interface LogFileInfo {
  log_file_path: string;
  panic_log_path: string;
  panic_log_exists: boolean;
  data_dir_path?: string;
}

const folderOf = (path: string) => path.replace(/[/\\][^/\\]*$/, '');

export function DataSection() {
  const t = useT();
  const desktop = isDesktopShell();
  const [info, setInfo] = useState<LogFileInfo | null>(null);
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>(desktop ? 'loading' : 'ready');

  useEffect(() => {
    if (!desktop) return;
    logApi
      .getLogFileInfo()
      .then((answer) => {
        setInfo(answer as LogFileInfo);
        setState('ready');
      })
      .catch(() => setState('failed'));
  }, [desktop]);

  // The panic log sits in the application's data folder.
  const dataFolder = !desktop ? t('Desktop app only') : state === 'loading' ? t('Loading...') : info ? (info.data_dir_path ?? folderOf(info.panic_log_path)) : t('Unknown');
  const logPath = !desktop ? t('Desktop app only') : state === 'loading' ? t('Loading...') : (info?.log_file_path ?? t('Unavailable'));
  const copyPath = async () => {
    if (!info) return;
    try {
      await copyToClipboard(info.log_file_path);
      toast.success(t('Log path copied'));
    } catch (e) {
      toast.error(t('Copy failed'), errorMessage(e));
    }
  };
  const clearCaches = async () => {
    try {
      if (desktop) await bucketApi.refreshS3Client();
      invalidateBucketCache();
      useAppStore.getState().clearDiscoveredRegions();
      invalidateCache('objects');
      toast.success(t('Caches cleared'), t('Bucket lists, discovered regions, and object views were reset.'));
    } catch (e) {
      toast.error(t('Could not clear caches'), errorMessage(e));
    }
  };
  const mono = { fontFamily: 'monospace', wordBreak: 'break-all' } as const;

  return (
    <Section title={t('Data & Storage')}>
      <Setting title={t('App Data Location')}>
        <Typography variant="body2" sx={mono}>
          {dataFolder}
        </Typography>
      </Setting>
      <Setting title={t('Diagnostic Log File')}>
        <Stack direction="row" spacing={1} alignItems="center">
          <Typography variant="body2" sx={{ ...mono, flex: 1 }}>
            {logPath}
          </Typography>
          <Button size="small" disabled={!info} onClick={copyPath}>
            {t('Copy Path')}
          </Button>
        </Stack>
      </Setting>
      {info?.panic_log_exists ? (
        <Setting title={t('Last Panic Log')}>
          <Typography variant="body2" sx={mono}>
            {info.panic_log_path}
          </Typography>
        </Setting>
      ) : null}
      <Setting
        title={t('Cached Bucket and Object Data')}
        help={t('Clear cached bucket lists, discovered regions, and open object views to force fresh fetches from S3')}
      >
        <Box>
          <Button variant="outlined" onClick={clearCaches}>
            {t('Clear Cache')}
          </Button>
        </Box>
      </Setting>
    </Section>
  );
}
