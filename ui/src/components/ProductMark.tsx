import { Box } from '@mui/material';

/** The maker's logo (the vector "K" disc of tools/draw_logo.py and its name) followed by the "Secure Data" badge. */
export function ProductMark({ height = 15 }: { height?: number }) {
  return (
    <Box sx={{ display: 'inline-flex', alignItems: 'center', gap: `${height * 0.4}px` }} aria-label="K-EL Secure Data">
      <Box component="img" src="/logo.svg" alt="" sx={{ width: height * 1.3, height: height * 1.3, display: 'block' }} />
      <Box
        component="span"
        sx={{ fontWeight: 900, fontSize: height * 1.15, lineHeight: 1, letterSpacing: '-0.02em', color: 'primary.main' }}
      >
        K-EL
      </Box>
      <Box
        component="span"
        sx={{
          fontSize: height * 0.6,
          lineHeight: 1,
          fontWeight: 700,
          textTransform: 'uppercase',
          letterSpacing: '0.08em',
          px: `${height * 0.3}px`,
          py: `${height * 0.2}px`,
          borderRadius: `${height * 0.2}px`,
          bgcolor: 'primary.main',
          color: 'primary.contrastText',
          whiteSpace: 'nowrap',
        }}
      >
        Secure Data
      </Box>
    </Box>
  );
}
