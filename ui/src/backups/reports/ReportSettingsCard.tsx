import { Alert, Box, Button, Paper, Stack, TextField, Typography } from '@mui/material';
import { useState } from 'react';
import { useT } from '../../i18n';
import { syncJobsApi } from '../../lib/api';
import { errorMessage } from '../../lib/shell';
import { useProfileStore } from '../../stores/profileStore';
import { toast } from '../../stores/toastStore';
import { pastTime } from '../labels';
import { KelFolderPicker } from '../pickers';
import type { BackupSettings, KelPlace, Reporting } from '../types';

export const NEW_REPORTS_PREFIX = 'kel-data-reports/';

export interface ReportSettingsCardProps {
  settings: BackupSettings;
  now: number;
  onSaved: (reporting: Reporting) => void;
}

/** Turns publishing on or off for this computer and names it in the reports. */
export function ReportSettingsCard({ settings, now, onSaved }: ReportSettingsCardProps) {
  const t = useT();
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const { reporting, host_name: hostName } = settings;
  const saved = reporting.place;
  // Until the user changes them, the fields show what is saved.
  const [chosenPlace, setChosenPlace] = useState<KelPlace | null>(null);
  const [chosenName, setChosenName] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const place = chosenPlace ?? saved ?? { profile_id: activeProfileId ?? '', bucket: '', prefix: NEW_REPORTS_PREFIX };
  const name = chosenName ?? (reporting.machine_name || hostName);

  const save = async (next: KelPlace | null) => {
    setBusy(true);
    setChosenPlace(place);
    try {
      let answer: Reporting;
      try {
        answer = await syncJobsApi.saveReporting(next, name);
      } catch (error) {
        toast.error(errorMessage(error));
        return;
      }
      onSaved(answer);
      if (!next) {
        toast.success(t('Central reports turned off on this computer'));
        return;
      }
      try {
        if ((await syncJobsApi.publishReport()) !== null) toast.success(t('This computer reported to the central folder'));
      } catch (error) {
        toast.error(errorMessage(error));
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <Paper variant="outlined" sx={{ p: 2, mb: 2 }}>
      <Typography variant="subtitle1" component="h2" sx={{ fontWeight: 700, mb: 1 }}>
        {t('Central reports')}
      </Typography>
      <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
        {t(
          'Every computer with K-EL Secure Data writes the status of its backups, and a record of every run and restore test, to one bucket folder. Anyone with access to that folder sees all computers here. No server is needed; turn on versioning and Object Lock for that bucket so the records cannot be altered.',
        )}
      </Typography>
      <KelFolderPicker value={place} onChange={setChosenPlace} allowNew />
      <TextField
        fullWidth
        size="small"
        label={t('This computer in the reports')}
        helperText={t('Shown in the overview; the computer name by default.')}
        value={name}
        onChange={(e) => setChosenName(e.target.value)}
        slotProps={{ htmlInput: { maxLength: 120 } }}
        sx={{ mt: 2 }}
      />
      <Stack direction="row" spacing={1} alignItems="center" sx={{ mt: 2, flexWrap: 'wrap', rowGap: 1 }}>
        <Button
          variant="contained"
          disabled={busy || !place.profile_id || !place.bucket}
          onClick={() => void save(place)}
        >
          {saved ? t('Save and report now') : t('Turn on central reports')}
        </Button>
        {saved ? (
          <Button color="warning" disabled={busy} onClick={() => void save(null)}>
            {t('Turn off')}
          </Button>
        ) : null}
        {saved && reporting.last_published_at ? (
          <Typography variant="caption" color="text.secondary">
            {t('Last report {when}', { when: pastTime(reporting.last_published_at, now) })}
          </Typography>
        ) : null}
      </Stack>
      {saved && reporting.last_error ? (
        <Box sx={{ mt: 2 }}>
          <Alert severity="warning">
            {t('The last report could not be written: {error}', { error: reporting.last_error })}
          </Alert>
        </Box>
      ) : null}
    </Paper>
  );
}
