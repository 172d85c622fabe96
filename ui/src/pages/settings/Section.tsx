import { Box, Paper, Stack, Typography } from '@mui/material';
import type { ReactNode } from 'react';

/** One titled card of the settings page. */
export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Paper variant="outlined" sx={{ p: 2.5, mb: 2 }} component="section" aria-label={title}>
      <Typography variant="h6" component="h2" sx={{ mb: 1.5, fontSize: '1.05rem', fontWeight: 700 }}>
        {title}
      </Typography>
      <Stack spacing={2}>{children}</Stack>
    </Paper>
  );
}

/** One setting in a section: its title, a line of help and its control. */
export function Setting({ title, help, children }: { title: string; help?: ReactNode; children?: ReactNode }) {
  return (
    <Box>
      <Typography variant="subtitle2">{title}</Typography>
      {help ? (
        <Typography variant="body2" color="text.secondary" sx={{ mb: 0.5 }}>
          {help}
        </Typography>
      ) : null}
      {children}
    </Box>
  );
}
