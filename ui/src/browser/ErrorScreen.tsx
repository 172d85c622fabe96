import { Alert, Box, Button, Paper, Stack, Typography } from '@mui/material';
import { useT } from '../i18n';

const ACCESS_WORDS = ['access', 'denied', 'forbidden', 'permission'];

export function ErrorScreen({ bucket, error, onRetry, onHome }: { bucket: string; error: string; onRetry(): void; onHome(): void }) {
  const t = useT();
  const restricted = ACCESS_WORDS.some((word) => error.toLowerCase().includes(word));
  const [before, after] = t('Use the {pathBar} in the top navbar to navigate directly to your accessible path:').split('{pathBar}');
  return (
    <Box sx={{ p: 4, maxWidth: 720, mx: 'auto' }}>
      <Typography variant="h5" sx={{ fontWeight: 700, mb: 2 }}>
        {restricted ? t('Access Restricted') : t('Bucket Not Found')}
      </Typography>
      {restricted ? (
        <>
          <Paper variant="outlined" sx={{ p: 1.5, mb: 2, fontFamily: 'monospace', whiteSpace: 'pre-wrap' }}>
            {error}
          </Paper>
          <Typography sx={{ mb: 2 }}>{t('Your AWS credentials may have limited access to this bucket.')}</Typography>
          <Alert severity="info" sx={{ mb: 2 }}>
            <Typography variant="body2">{t('If you have access to a specific folder/prefix:')}</Typography>
            <Typography variant="body2">
              {before}
              <b>{t('Path Bar')}</b>
              {after}
            </Typography>
            <Typography variant="body2" sx={{ fontFamily: 'monospace' }}>
              s3://{bucket}/your-prefix/
            </Typography>
            <Typography variant="body2">{t('Example: {path}', { path: 's3://my-bucket/team-data/reports/' })}</Typography>
          </Alert>
        </>
      ) : (
        <Typography sx={{ mb: 2 }}>{t('This bucket may not exist, or you might not have permission to access it.')}</Typography>
      )}
      <Stack direction="row" spacing={1}>
        <Button variant="outlined" onClick={onHome}>
          {t('Back to Home')}
        </Button>
        <Button variant="contained" onClick={onRetry}>
          {t('Try Again')}
        </Button>
      </Stack>
    </Box>
  );
}
