import { useState, type ReactNode } from 'react';
import { useT } from '../i18n';
import { ConfirmDialog } from './ConfirmDialog';

export interface DiscardChangesDialogProps {
  open: boolean;
  onKeep: () => void;
  onDiscard: () => void;
}

/** The question asked before edits that were not saved are thrown away. */
export function DiscardChangesDialog({ open, onKeep, onDiscard }: DiscardChangesDialogProps) {
  const t = useT();
  return (
    <ConfirmDialog
      open={open}
      onClose={onKeep}
      onConfirm={onDiscard}
      title={t('Discard unsaved changes?')}
      message={t('Your edits have not been saved. Discard them or keep editing.')}
      confirmLabel={t('Discard changes')}
      cancelLabel={t('Keep editing')}
      isDestructive
    />
  );
}

/**
 * Closing a form: at once when nothing changed, else after the user agrees to lose the changes.
 * Escape and a click beside the dialog come through here too, so a typed form is never lost by accident.
 */
export function useDiscardPrompt(changed: boolean, close: () => void): { requestClose: () => void; prompt: ReactNode } {
  const [asking, setAsking] = useState(false);
  const requestClose = () => (changed ? setAsking(true) : close());
  const prompt = (
    <DiscardChangesDialog
      open={asking}
      onKeep={() => setAsking(false)}
      onDiscard={() => {
        setAsking(false);
        close();
      }}
    />
  );
  return { requestClose, prompt };
}
