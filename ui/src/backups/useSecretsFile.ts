import { useEffect, useState } from 'react';
import { useT } from '../i18n';
import { syncJobsApi } from '../lib/api';

/**
 * Where a typed password will be kept, as the back end tells: undefined while it is asked or when it
 * could not say, null for the system keychain, else the path of the owner-only file that keeps it instead.
 */
export function useSecretsFile(): string | null | undefined {
  const [file, setFile] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    syncJobsApi
      .engineStatus()
      .then((status) => live && setFile(status.secrets_file ?? null))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return file;
}

/** The help of a password field: where the typed password goes, and for a saved one that empty keeps it. */
export function useSecretHelp(saved: boolean): string {
  const t = useT();
  const secretsFile = useSecretsFile();
  // Until the back end has said where, the help names no place rather than a wrong one.
  if (secretsFile === undefined) return saved ? t('Leave empty to keep the saved one.') : ' ';
  if (secretsFile === null)
    return saved ? t('Leave empty to keep the saved one. Kept in the system keychain.') : t('Kept in the system keychain, never in a file.');
  return saved
    ? t('Leave empty to keep the saved one. Kept in {file}, which only your user account can read.', { file: secretsFile })
    : t('Kept in {file}, which only your user account can read; no system keychain is used here.', { file: secretsFile });
}
