import { Box, Chip, Link, Stack, Typography } from '@mui/material';
import { useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { ProductMark } from '../components/ProductMark';
import { useT } from '../i18n';
import { getShell, isDesktopShell } from '../lib/shell';
import { useAppVersion } from '../lib/useAppVersion';
import { NoticesDialog } from './NoticesDialog';

export const PRODUCT_NAME = 'K-EL Secure Data';
const MAKER_SITE = 'https://kel.cloud';

export function AboutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  const version = useAppVersion();
  const [noticesOpen, setNoticesOpen] = useState(false);
  const label =
    version.state === 'ready'
      ? version.version
      : version.state === 'loading'
        ? '...'
        : version.state === 'web'
          ? t('Web')
          : t('Unknown');
  const openSite = () => {
    if (isDesktopShell()) {
      void getShell()
        .then((shell) => shell.openExternal(MAKER_SITE))
        .catch((error) => console.error('Could not open the web site:', error));
    } else {
      window.open(MAKER_SITE, '_blank', 'noopener');
    }
  };
  return (
    <BaseDialog open={open} onClose={onClose} maxWidth="xs" title={t('About {app}', { app: PRODUCT_NAME })}>
      <Stack spacing={2} alignItems="center" sx={{ py: 1, textAlign: 'center' }}>
        <Box component="img" src="/logo.png" alt="" sx={{ width: 88, height: 88 }} />
        <ProductMark height={20} />
        <Stack direction="row" spacing={1}>
          <Chip size="small" label={`v${label}`} />
          <Chip size="small" color="primary" variant="outlined" label={t('Internal Preview')} />
        </Stack>
        <Typography variant="body2" color="text.secondary">
          {t('K-EL Cloud desktop client for K-EL Object Storage and other S3-compatible services.')}
        </Typography>
        <Link component="button" onClick={openSite} variant="body2">
          {MAKER_SITE.replace(/^https?:\/\//, '')}
        </Link>
        <Link component="button" onClick={() => setNoticesOpen(true)} variant="body2" color="text.secondary">
          {t('Open-source notices')}
        </Link>
      </Stack>
      <NoticesDialog open={noticesOpen} onClose={() => setNoticesOpen(false)} />
    </BaseDialog>
  );
}
