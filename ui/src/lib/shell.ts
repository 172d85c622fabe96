// The page API the desktop shell injects as window.kelShell before our scripts run.

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface KelShell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  app: { getVersion(): Promise<string>; getName(): Promise<string> };
  clipboard: { writeText(text: string): Promise<void>; readText(): Promise<string> };
  dialog: {
    open(options: {
      title?: string;
      directory?: boolean;
      multiple?: boolean;
      defaultPath?: string;
      filters?: FileFilter[];
    }): Promise<string[] | null>;
    save(options: { title?: string; defaultPath?: string; filters?: FileFilter[] }): Promise<string | null>;
    confirm(message: string, options?: { title?: string; kind?: 'info' | 'warning' | 'error' }): Promise<boolean>;
  };
  openExternal(target: string): Promise<void>;
}

declare global {
  interface Window {
    kelShell?: KelShell;
  }
}

export const NOT_IN_DESKTOP_APP =
  'This page is not running in the K-EL Secure Data desktop app; this feature needs the desktop app.';

/** True inside the desktop application, false in a plain browser. */
export function isDesktopShell(): boolean {
  return typeof window !== 'undefined' && window.kelShell != null;
}

/** The shell's page API; fails outside the desktop application. */
export async function getShell(): Promise<KelShell> {
  const shell = typeof window !== 'undefined' ? window.kelShell : undefined;
  if (!shell) throw new Error(NOT_IN_DESKTOP_APP);
  return shell;
}

/** The text to show for a failure of any kind: back-end rejections arrive as plain strings. */
export function errorMessage(error: unknown, fallback = ''): string {
  if (error instanceof Error) return error.message || fallback;
  if (typeof error === 'string') return error || fallback;
  if (error != null && typeof error === 'object') {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return error == null ? fallback : String(error);
}

/** True for the back end's answer to a command it does not have (an older or smaller build). */
export function isUnknownCommand(error: unknown, command: string): boolean {
  return errorMessage(error) === `Command ${command} not found`;
}
