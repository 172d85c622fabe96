import DarkModeIcon from '@mui/icons-material/DarkMode';
import LightModeIcon from '@mui/icons-material/LightMode';
import MenuIcon from '@mui/icons-material/Menu';
import SettingsBrightnessIcon from '@mui/icons-material/SettingsBrightness';
import { AppBar, Box, Button, ButtonGroup, IconButton, Toolbar } from '@mui/material';
import { ProductMark } from '../components/ProductMark';
import { Tooltip } from '../components/Tooltip';
import { LANGUAGES, useLanguage, useLanguageStore, useT } from '../i18n';
import { ProfileSelector } from '../profiles/ProfileSelector';
import { type ThemeMode, useAppStore } from '../stores/appStore';
import { useProfileStore } from '../stores/profileStore';
import { SearchBox } from './SearchBox';

const NEXT_MODE: Record<ThemeMode, ThemeMode> = { light: 'dark', dark: 'system', system: 'light' };
const MODE_ICONS = { light: LightModeIcon, dark: DarkModeIcon, system: SettingsBrightnessIcon };

export function TopBar({ narrow, onMenu }: { narrow: boolean; onMenu: () => void }) {
  const t = useT();
  const language = useLanguage();
  const hasActiveProfile = useProfileStore((s) => s.activeProfileId !== null);
  const themeMode = useAppStore((s) => s.themeMode);
  const ThemeIcon = MODE_ICONS[themeMode];
  return (
    <AppBar position="static" color="default" elevation={0} sx={{ borderBottom: 1, borderColor: 'divider' }}>
      <Toolbar variant="dense" sx={{ gap: 1.5 }}>
        {narrow ? (
          <IconButton edge="start" aria-label={t('Toggle navigation')} onClick={onMenu}>
            <MenuIcon />
          </IconButton>
        ) : null}
        <ProductMark height={15} />
        <Box sx={{ flex: 1, display: 'flex', justifyContent: 'center' }}>{hasActiveProfile ? <SearchBox /> : null}</Box>
        <ProfileSelector />
        <Tooltip title={t('Language')}>
          <ButtonGroup size="small" variant="outlined">
            {LANGUAGES.map((l) => (
              <Button
                key={l.value}
                variant={language === l.value ? 'contained' : 'outlined'}
                onClick={() => useLanguageStore.getState().setPreference(l.value)}
              >
                {l.value.toUpperCase()}
              </Button>
            ))}
          </ButtonGroup>
        </Tooltip>
        <Tooltip title={t('Theme Settings')}>
          <IconButton
            aria-label={t('Theme Settings')}
            onClick={() => useAppStore.getState().setThemeMode(NEXT_MODE[themeMode])}
          >
            <ThemeIcon />
          </IconButton>
        </Tooltip>
      </Toolbar>
    </AppBar>
  );
}
