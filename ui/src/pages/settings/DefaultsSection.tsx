import { TextField } from '@mui/material';
import { useT } from '../../i18n';
import { useSettingsStore } from '../../stores/settingsStore';
import { Section, Setting } from './Section';

export function DefaultsSection() {
  const t = useT();
  const region = useSettingsStore((s) => s.defaultRegion);
  return (
    <Section title={t('Defaults')}>
      <Setting title={t('Default Region')} help={t('Used as fallback for new profiles if region cannot be auto-detected')}>
        <TextField
          size="small"
          label={t('Default Region')}
          value={region}
          onChange={(e) => useSettingsStore.getState().setDefaultRegion(e.target.value)}
        />
      </Setting>
    </Section>
  );
}
