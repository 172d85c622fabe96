import { Alert, Button } from '@mui/material';
import type { Breakpoint } from '@mui/material/styles';
import { useState, type ReactNode } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useT } from '../i18n';
import { errorMessage } from '../lib/shell';

/** One command a dialog runs: busy while it runs, its failure kept for the dialog to show. */
export function useDialogCommand() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async <T,>(call: () => Promise<T>, done: (answer: T) => void) => {
    setBusy(true);
    setError('');
    try {
      done(await call());
    } catch (e) {
      setError(errorMessage(e));
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

export interface CommandDialogProps {
  title: ReactNode;
  onClose: () => void;
  busy: boolean;
  error: string;
  /** The confirm button's label, and the label it shows while the command runs. */
  confirm: [idle: string, running: string];
  canConfirm: boolean;
  onConfirm: () => void;
  confirmColor?: 'primary' | 'error';
  cancelLabel?: string;
  maxWidth?: Breakpoint;
  children: ReactNode;
}

/** A dialog around one command: closing is refused while it runs and its failure shows at the bottom. */
export function CommandDialog({
  title,
  onClose,
  busy,
  error,
  confirm,
  canConfirm,
  onConfirm,
  confirmColor = 'primary',
  cancelLabel,
  maxWidth = 'md',
  children,
}: CommandDialogProps) {
  const t = useT();
  return (
    <BaseDialog
      open
      onClose={onClose}
      closeDisabled={busy}
      maxWidth={maxWidth}
      title={title}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>
            {cancelLabel ?? t('Cancel')}
          </Button>
          <Button variant="contained" color={confirmColor} disabled={!canConfirm || busy} onClick={onConfirm}>
            {busy ? confirm[1] : confirm[0]}
          </Button>
        </>
      }
    >
      {children}
      {error ? (
        <Alert severity="error" sx={{ mt: 2 }}>
          {error}
        </Alert>
      ) : null}
    </BaseDialog>
  );
}
