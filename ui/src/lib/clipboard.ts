import { getShell, isDesktopShell } from './shell';

export async function copyToClipboard(text: string): Promise<void> {
  if (isDesktopShell()) {
    const shell = await getShell();
    await shell.clipboard.writeText(text);
    return;
  }
  if (typeof navigator !== 'undefined' && navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  throw new Error('Clipboard API is not available');
}
