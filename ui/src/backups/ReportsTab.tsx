import { CircularProgress, Stack, Typography } from '@mui/material';
import { useState } from 'react';
import { useT } from '../i18n';
import { MachineOverview } from './reports/MachineOverview';
import { ReportSettingsCard } from './reports/ReportSettingsCard';
import type { BackupSettings, Reporting } from './types';
import { useNow } from './useNow';

export interface ReportsTabProps {
  /** The page's settings; null until they are loaded. */
  settings: BackupSettings | null;
  /** Called after the report settings were saved, for the page to load them again. */
  onChanged: () => void;
}

/** Central reports: this computer's publishing, and the overview of every computer in the folder. */
export function ReportsTab({ settings, onChanged }: ReportsTabProps) {
  const t = useT();
  useNow();
  const now = Date.now();
  // The saved answer shows at once, until the page's next load of the settings replaces it.
  const [answered, setAnswered] = useState<{ reporting: Reporting; over: BackupSettings | null } | null>(null);
  const current =
    settings && answered && answered.over === settings ? { ...settings, reporting: answered.reporting } : settings;

  if (!current)
    return (
      <Stack direction="row" spacing={1} alignItems="center">
        <CircularProgress size={20} />
        <Typography>{t('Loading…')}</Typography>
      </Stack>
    );
  const place = current.reporting.place;
  const folder = place ? `${place.profile_id}\n${place.bucket}\n${place.prefix}` : '';
  return (
    <>
      <ReportSettingsCard
        settings={current}
        now={now}
        onSaved={(reporting) => {
          setAnswered({ reporting, over: settings });
          onChanged();
        }}
      />
      {/* Another folder starts a new overview; a load still out for the old one is dropped. */}
      {place ? <MachineOverview key={folder} folder={folder} now={now} /> : null}
    </>
  );
}
