// Saving and picking .kelkey files through the shell's file dialogs.
import { t } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { getShell } from '../lib/shell';
import type { Repository } from './types';

export const KEY_FILE_FILTER = { name: 'K-EL Secure Data key file', extensions: ['kelkey'] };

export function proposedKeyFileName(backupName: string): string {
  const base = `K-EL Secure Data - ${backupName}`
    // eslint-disable-next-line no-control-regex
    .replace(/[\\/:*?"<>|\u0000-\u001f]+/g, '-')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 100);
  return `${base}.kelkey`;
}

/** Asks where to save the key file and writes it there; false when the dialog was cancelled. */
export async function saveKeyFile(repository: Pick<Repository, 'id' | 'name'>): Promise<boolean> {
  const shell = await getShell();
  const path = await shell.dialog.save({
    title: t('Save the key file of {name}', { name: repository.name }),
    defaultPath: proposedKeyFileName(repository.name),
    filters: [{ ...KEY_FILE_FILTER, name: t('K-EL Secure Data key file') }],
  });
  if (!path) return false;
  await syncJobsApi.saveKeyFile(repository.id, path);
  return true;
}

export async function pickKeyFile(): Promise<string | null> {
  const shell = await getShell();
  const chosen = await shell.dialog.open({
    multiple: false,
    directory: false,
    filters: [{ ...KEY_FILE_FILTER, name: t('K-EL Secure Data key file') }],
  });
  return chosen?.[0] ?? null;
}
