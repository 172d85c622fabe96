import { useEffect, useState } from 'react';
import { getShell, isDesktopShell } from './shell';

export type AppVersion = { state: 'loading' } | { state: 'ready'; version: string } | { state: 'failed' } | { state: 'web' };

/** The application's version from the shell. */
export function useAppVersion(): AppVersion {
  const [version, setVersion] = useState<AppVersion>(() => (isDesktopShell() ? { state: 'loading' } : { state: 'web' }));
  useEffect(() => {
    if (!isDesktopShell()) return undefined;
    let live = true;
    getShell()
      .then((shell) => shell.app.getVersion())
      .then((value) => live && setVersion({ state: 'ready', version: value }))
      .catch(() => live && setVersion({ state: 'failed' }));
    return () => {
      live = false;
    };
  }, []);
  return version;
}
