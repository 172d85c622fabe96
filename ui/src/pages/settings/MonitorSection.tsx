import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import ErrorIcon from '@mui/icons-material/Error';
import { Box, Button, List, ListItem, ListItemIcon, ListItemText, Paper, Stack, Typography } from '@mui/material';
import { localeTag, useLanguage, useT } from '../../i18n';
import { useMonitorStore } from '../../stores/monitorStore';
import { Section } from './Section';

export function MonitorSection() {
  const t = useT();
  const locale = localeTag(useLanguage());
  const logs = useMonitorStore((s) => s.logs);
  const metrics = useMonitorStore((s) => s.metrics);
  return (
    <Section title={t('System Monitor')}>
      <Stack direction="row" spacing={2} alignItems="center">
        <Paper variant="outlined" sx={{ p: 1.5, minWidth: 140 }}>
          <Typography variant="caption" color="text.secondary">
            {t('Total Requests')}
          </Typography>
          <Typography variant="h6">{metrics.totalRequests}</Typography>
        </Paper>
        <Paper variant="outlined" sx={{ p: 1.5, minWidth: 140 }}>
          <Typography variant="caption" color="text.secondary">
            {t('Failed Requests')}
          </Typography>
          <Typography variant="h6" color={metrics.failedRequests > 0 ? 'error' : undefined}>
            {metrics.failedRequests}
          </Typography>
        </Paper>
        <Box sx={{ flex: 1 }} />
        <Button onClick={() => useMonitorStore.getState().clearLogs()}>{t('Clear Logs')}</Button>
      </Stack>
      {logs.length === 0 ? (
        <Typography variant="body2" color="text.secondary">
          {t('No logs yet')}
        </Typography>
      ) : (
        <List dense sx={{ maxHeight: 300, overflow: 'auto' }}>
          {logs.map((entry) => (
            <ListItem key={entry.id}>
              <ListItemIcon sx={{ minWidth: 32 }}>
                {entry.type === 'error' ? <ErrorIcon color="error" fontSize="small" /> : <CheckCircleIcon color="success" fontSize="small" />}
              </ListItemIcon>
              <ListItemText
                primary={
                  <Stack direction="row" spacing={1}>
                    <Typography variant="body2" sx={{ fontFamily: 'monospace' }}>
                      {entry.message}
                    </Typography>
                    <Typography variant="caption" color="text.secondary">
                      {new Date(entry.timestamp).toLocaleTimeString(locale)}
                    </Typography>
                  </Stack>
                }
                secondary={entry.type === 'error' ? entry.details : undefined}
              />
            </ListItem>
          ))}
        </List>
      )}
    </Section>
  );
}
