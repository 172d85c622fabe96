import { useEffect, useState } from 'react';
import { syncJobsApi } from '../lib/api';

/**
 * Where a typed password will be kept, as the back end tells: undefined while it is asked, null
 * for the system keychain, else the path of the owner-only file that keeps it instead.
 */
export function useSecretsFile(): string | null | undefined {
  const [file, setFile] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    syncJobsApi
      .engineStatus()
      .then((status) => live && setFile(status.secrets_file ?? null))
      .catch(() => live && setFile(null));
    return () => {
      live = false;
    };
  }, []);
  return file;
}
