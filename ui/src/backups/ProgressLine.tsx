import { Box, LinearProgress, Typography } from '@mui/material';
import { useT } from '../i18n';
import { progressCaption, progressPercent } from './progress';
import type { Progress } from './types';

/** The bar and caption of a running run or restore. */
export function ProgressLine({ progress }: { progress: Progress | null | undefined }) {
  useT();
  const percent = progressPercent(progress);
  return (
    <Box sx={{ mt: 1 }} data-testid="progress-line">
      <LinearProgress
        variant={percent === null ? 'indeterminate' : 'determinate'}
        value={percent ?? undefined}
        sx={{ borderRadius: 1 }}
      />
      {progress ? (
        <Typography variant="caption" color="text.secondary">
          {progressCaption(progress)}
        </Typography>
      ) : null}
    </Box>
  );
}
