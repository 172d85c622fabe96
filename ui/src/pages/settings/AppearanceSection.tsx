import { FormControl, InputLabel, MenuItem, Select } from '@mui/material';
import { LANGUAGES, type LanguagePreference, useLanguageStore, useT } from '../../i18n';
import { type ThemeMode, useAppStore } from '../../stores/appStore';
import { toast } from '../../stores/toastStore';
import { Section, Setting } from './Section';

export function AppearanceSection() {
  const t = useT();
  const preference = useLanguageStore((s) => s.preference);
  const system = useLanguageStore((s) => s.system);
  const themeMode = useAppStore((s) => s.themeMode);
  const systemName = LANGUAGES.find((l) => l.value === system)?.label ?? system;
  const changeTheme = (mode: ThemeMode) => {
    useAppStore.getState().setThemeMode(mode);
    const details = { light: t('Changed to light mode'), dark: t('Changed to dark mode'), system: t('Changed to system mode') };
    toast.success(t('Theme updated'), details[mode]);
  };
  return (
    <Section title={t('Appearance')}>
      <Setting title={t('Language')} help={t('Language of the app, the tray menu and notifications. "System" follows this computer.')}>
        <FormControl size="small" sx={{ minWidth: 240 }}>
          <InputLabel id="settings-language">{t('Language')}</InputLabel>
          <Select
            labelId="settings-language"
            label={t('Language')}
            value={preference}
            onChange={(e) => useLanguageStore.getState().setPreference(e.target.value as LanguagePreference)}
          >
            <MenuItem value="system">{t('System ({language})', { language: systemName })}</MenuItem>
            {LANGUAGES.map((l) => (
              <MenuItem key={l.value} value={l.value}>
                {l.label}
              </MenuItem>
            ))}
          </Select>
        </FormControl>
      </Setting>
      <Setting title={t('Theme')} help={t('Choose your preferred interface appearance')}>
        <FormControl size="small" sx={{ minWidth: 240 }}>
          <InputLabel id="settings-theme">{t('Theme')}</InputLabel>
          <Select
            labelId="settings-theme"
            label={t('Theme')}
            value={themeMode}
            onChange={(e) => changeTheme(e.target.value as ThemeMode)}
          >
            <MenuItem value="light">{t('Light')}</MenuItem>
            <MenuItem value="dark">{t('Dark')}</MenuItem>
            <MenuItem value="system">{t('System')}</MenuItem>
          </Select>
        </FormControl>
      </Setting>
    </Section>
  );
}
