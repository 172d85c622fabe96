import { Button, CircularProgress, Typography } from '@mui/material';
import type { ReactNode } from 'react';
import { useT } from '../i18n';
import { BaseDialog } from './BaseDialog';

export interface ConfirmDialogProps {
  open: boolean;
  onClose: () => void;
  onConfirm: () => void;
  title: ReactNode;
  message: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  isDestructive?: boolean;
  isLoading?: boolean;
}

export function ConfirmDialog({
  open,
  onClose,
  onConfirm,
  title,
  message,
  confirmLabel,
  cancelLabel,
  isDestructive,
  isLoading,
}: ConfirmDialogProps) {
  const t = useT();
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      title={title}
      maxWidth="xs"
      actions={
        <>
          <Button onClick={onClose} disabled={isLoading}>
            {cancelLabel ?? t('Cancel')}
          </Button>
          <Button
            variant="contained"
            color={isDestructive ? 'error' : 'primary'}
            onClick={onConfirm}
            disabled={isLoading}
          >
            {isLoading ? <CircularProgress size={18} color="inherit" /> : (confirmLabel ?? t('Confirm'))}
          </Button>
        </>
      }
    >
      <Typography variant="body2">{message}</Typography>
    </BaseDialog>
  );
}
