import { Box, keyframes } from '@mui/material';

const rise = keyframes`
  0% { transform: translateY(4px); opacity: 0; }
  30% { opacity: 1; }
  70% { opacity: 1; }
  100% { transform: translateY(-4px); opacity: 0; }
`;
const fall = keyframes`
  0% { transform: translateY(-4px); opacity: 0; }
  30% { opacity: 1; }
  70% { opacity: 1; }
  100% { transform: translateY(4px); opacity: 0; }
`;

/** A tray with an arrow that moves in the transfer's direction while work runs. */
export function TransferActivityIcon({
  type,
  active,
  size = 18,
}: {
  type: 'Upload' | 'Download';
  active: boolean;
  size?: number;
}) {
  const up = type === 'Upload';
  return (
    <Box
      component="svg"
      viewBox="0 0 24 24"
      width={size}
      height={size}
      aria-hidden
      data-active={active ? 'true' : 'false'}
      sx={{
        flexShrink: 0,
        color: active ? 'primary.main' : 'text.disabled',
        '& .arrow': active
          ? {
              animation: `${up ? rise : fall} 1.8s ease-in-out infinite`,
              '@media (prefers-reduced-motion: reduce)': { animation: 'none' },
            }
          : {},
      }}
    >
      <path d="M3 15v4a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2v-4" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
      <g className="arrow">
        {up ? (
          <path d="M12 15V4M7.5 8.5 12 4l4.5 4.5" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
        ) : (
          <path d="M12 4v11M7.5 10.5 12 15l4.5-4.5" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
        )}
      </g>
    </Box>
  );
}
