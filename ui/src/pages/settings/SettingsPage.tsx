import HelpOutlineIcon from '@mui/icons-material/HelpOutline';
import { Box, Chip, IconButton, Stack, Tooltip, Typography } from '@mui/material';
import { useNavigate } from 'react-router-dom';
import { openGuide } from '../../frame/navigation';
import { useT } from '../../i18n';
import { isDesktopShell } from '../../lib/shell';
import { useAppVersion } from '../../lib/useAppVersion';
import { AppearanceSection } from './AppearanceSection';
import { DataSection } from './DataSection';
import { DefaultsSection } from './DefaultsSection';
import { MonitorSection } from './MonitorSection';
import { PerformanceSection } from './PerformanceSection';
import { RightClickSection } from './RightClickSection';
import { UpdatesSection } from './UpdatesSection';

export function SettingsPage() {
  const t = useT();
  const navigate = useNavigate();
  const version = useAppVersion();
  const versionText =
    version.state === 'ready'
      ? version.version
      : version.state === 'web'
        ? t('Web')
        : version.state === 'failed'
          ? t('Unknown')
          : '…';
  return (
    <Box sx={{ p: 3, maxWidth: 960 }}>
      <Stack direction="row" spacing={1.5} alignItems="center" sx={{ mb: 2 }}>
        <Typography variant="h5" component="h1" sx={{ fontWeight: 700 }}>
          {t('Settings')}
        </Typography>
        <Chip size="small" label={`v${versionText}`} />
        <Box sx={{ flex: 1 }} />
        <Tooltip title={t('Open the guide')}>
          <IconButton aria-label={t('Open the guide')} onClick={() => openGuide(navigate, 'settings')}>
            <HelpOutlineIcon />
          </IconButton>
        </Tooltip>
      </Stack>
      <AppearanceSection />
      <DefaultsSection />
      {isDesktopShell() ? <RightClickSection /> : null}
      <PerformanceSection />
      <DataSection />
      <UpdatesSection />
      <MonitorSection />
    </Box>
  );
}
