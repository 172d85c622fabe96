import CloseIcon from '@mui/icons-material/Close';
import { Dialog, DialogActions, DialogContent, DialogTitle, IconButton, type SxProps, type Theme } from '@mui/material';
import type { Breakpoint } from '@mui/material/styles';
import type { ReactNode } from 'react';
import { useT } from '../i18n';

export interface BaseDialogProps {
  open: boolean;
  onClose: () => void;
  closeDisabled?: boolean;
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  maxWidth?: Breakpoint;
  fullWidth?: boolean;
  sx?: SxProps<Theme>;
}

export function BaseDialog({
  open,
  onClose,
  closeDisabled = false,
  title,
  children,
  actions,
  maxWidth = 'sm',
  fullWidth = true,
  sx,
}: BaseDialogProps) {
  const t = useT();
  return (
    <Dialog
      open={open}
      onClose={() => {
        if (!closeDisabled) onClose();
      }}
      maxWidth={maxWidth}
      fullWidth={fullWidth}
      sx={sx}
    >
      <DialogTitle sx={{ fontSize: '1rem', fontWeight: 700, pr: 6 }}>
        {title}
        <IconButton
          aria-label={t('close')}
          onClick={onClose}
          disabled={closeDisabled}
          size="small"
          sx={{ position: 'absolute', right: 8, top: 8 }}
        >
          <CloseIcon fontSize="small" />
        </IconButton>
      </DialogTitle>
      <DialogContent dividers>{children}</DialogContent>
      {actions ? <DialogActions>{actions}</DialogActions> : null}
    </Dialog>
  );
}
