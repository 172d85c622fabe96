import { Alert, Paper, Typography } from '@mui/material';
import { useT } from '../i18n';

/** The place of the central reports; their settings and overview are not in this build. */
export function ReportsTab() {
  const t = useT();
  return (
    <Paper variant="outlined" sx={{ p: 2 }}>
      <Typography variant="subtitle1" sx={{ fontWeight: 700, mb: 1 }}>
        {t('Central reports')}
      </Typography>
      <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
        {t(
          'Every computer with K-EL Secure Data writes the status of its backups, and a record of every run and restore test, to one bucket folder. Anyone with access to that folder sees all computers here. No server is needed; turn on versioning and Object Lock for that bucket so the records cannot be altered.',
        )}
      </Typography>
      <Alert severity="info">{t('Central reports are not available in this version yet.')}</Alert>
    </Paper>
  );
}
