import { Button, TextField, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { useT } from '../i18n';
import { operationsApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import { toast } from '../stores/toastStore';
import type { ObjectRow } from './listing';
import { lastSegment, parentOf } from './paths';

const hasSlash = (text: string) => /[/\\]/.test(text);
const PLAIN_INPUT = { autoCapitalize: 'off', autoCorrect: 'off', spellCheck: false } as const;

interface NameDialogProps {
  open: boolean;
  onClose(): void;
  title: string;
  label: string;
  slashMessage: string;
  initial: string;
  submitLabel: string;
  busyLabel: string;
  /** Runs the change for the trimmed name; the dialog stays open on failure. */
  onSubmit(name: string): Promise<void>;
}

/** One name field that refuses slashes; it cannot be closed while its change runs. */
function NameDialog({ open, onClose, title, label, slashMessage, initial, submitLabel, busyLabel, onSubmit }: NameDialogProps) {
  const t = useT();
  const [name, setName] = useState(initial);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (open) setName(initial);
  }, [open, initial]);
  const invalid = hasSlash(name);
  const submit = async () => {
    if (invalid || !name.trim() || busy) return;
    setBusy(true);
    try {
      await onSubmit(name.trim());
    } finally {
      setBusy(false);
    }
  };
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={busy}
      title={title}
      maxWidth="xs"
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>
            {t('Cancel')}
          </Button>
          <Button variant="contained" disabled={invalid || !name.trim() || busy} onClick={() => void submit()}>
            {busy ? busyLabel : submitLabel}
          </Button>
        </>
      }
    >
      <TextField
        autoFocus
        fullWidth
        label={label}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && void submit()}
        error={invalid}
        helperText={invalid ? slashMessage : ' '}
        slotProps={{ htmlInput: PLAIN_INPUT }}
        sx={{ mt: 1 }}
      />
    </BaseDialog>
  );
}

interface CreateProps {
  open: boolean;
  onClose(): void;
  bucket: string;
  region: string;
  prefix: string;
  onCreated(): void;
}

export function CreateFolderDialog({ open, onClose, bucket, region, prefix, onCreated }: CreateProps) {
  const t = useT();
  const create = async (typed: string) => {
    const clean = typed.replace(/^\/+|\/+$/g, '');
    if (!clean) return;
    try {
      await operationsApi.putObject(bucket, region, `${prefix}${clean}/`);
      onClose();
      toast.success(t('Created folder {name}', { name: clean }));
      onCreated();
    } catch (error) {
      toast.error(t('Failed to create folder: {error}', { error: errorMessage(error) }));
    }
  };
  return (
    <NameDialog
      open={open}
      onClose={onClose}
      title={t('Create New Folder')}
      label={t('Folder Name')}
      slashMessage={t('Folder names cannot contain slashes')}
      initial=""
      submitLabel={t('Create')}
      busyLabel={t('Creating...')}
      onSubmit={create}
    />
  );
}

interface RenameProps {
  open: boolean;
  onClose(): void;
  bucket: string;
  region: string;
  row: ObjectRow;
  onRenamed(): void;
}

export function RenameDialog({ open, onClose, bucket, region, row, onRenamed }: RenameProps) {
  const t = useT();
  const current = lastSegment(row.key);
  const rename = async (name: string) => {
    if (name === current) {
      onClose();
      return;
    }
    try {
      const destination = parentOf(row.key) + name + (row.isFolder ? '/' : '');
      await operationsApi.moveObject(bucket, region, row.key, bucket, region, destination);
      onClose();
      toast.success(t('Renamed successfully'));
      onRenamed();
    } catch (error) {
      toast.error(t('Rename failed: {error}', { error: errorMessage(error) }));
    }
  };
  return (
    <NameDialog
      open={open}
      onClose={onClose}
      title={t('Rename')}
      label={t('New Name')}
      slashMessage={t('Names cannot contain slashes')}
      initial={current}
      submitLabel={t('Rename')}
      busyLabel={t('Rename')}
      onSubmit={rename}
    />
  );
}

interface DeleteProps {
  open: boolean;
  name: string | null;
  count: number;
  busy: boolean;
  onClose(): void;
  onConfirm(): void;
}

export function DeleteDialog({ open, name, count, busy, onClose, onConfirm }: DeleteProps) {
  const t = useT();
  const what = name ?? (count === 1 ? t('{count} item', { count }) : t('{count} items', { count }));
  return (
    <ConfirmDialog
      open={open}
      onClose={onClose}
      onConfirm={onConfirm}
      title={t('Delete Confirmation')}
      message={
        <>
          {t('Are you sure you want to delete {name}?', { name: what })}
          <Typography component="span" variant="body2" color="error" sx={{ display: 'block', mt: 1 }}>
            {t('Warning: This action cannot be undone.')}
          </Typography>
        </>
      }
      confirmLabel={busy ? t('Deleting...') : t('Delete')}
      isDestructive
      isLoading={busy}
    />
  );
}
