import { Box, Button, Typography } from '@mui/material';
import { useT } from '../i18n';

export function NotFoundPage({ home = '/' }: { home?: string }) {
  const t = useT();
  return (
    <Box sx={{ py: 10, textAlign: 'center' }}>
      <Typography variant="h3" sx={{ fontWeight: 700 }}>
        404
      </Typography>
      <Typography color="text.secondary" sx={{ mb: 3 }}>
        {t('This page could not be found.')}
      </Typography>
      <Button variant="contained" href={home}>
        {t('Go to Home')}
      </Button>
    </Box>
  );
}
