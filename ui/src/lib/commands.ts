import { useMonitorStore } from '../stores/monitorStore';
import { useProfileStore } from '../stores/profileStore';
import { getShell } from './shell';

export const PROFILE_CHANGED = 'The active profile changed. Select the items again.';

export type CommandArgs = Record<string, unknown>;

function logDetails(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error != null && typeof error === 'object') {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

/**
 * Sends one back-end command stamped with the active profile. The profile is checked
 * again right before sending, so a call prepared for another profile never leaves the page.
 */
export async function callCommand<T = unknown>(command: string, args: CommandArgs = {}): Promise<T> {
  const request: CommandArgs = { expectedProfileId: useProfileStore.getState().activeProfileId ?? null, ...args };
  const monitor = useMonitorStore.getState();
  monitor.requestStarted();
  try {
    const shell = await getShell();
    const expected = request.expectedProfileId;
    if (expected && expected !== useProfileStore.getState().activeProfileId) {
      throw new Error(PROFILE_CHANGED);
    }
    const answer = (await shell.invoke(command, request)) as T;
    useMonitorStore.getState().addLog('success', command);
    return answer;
  } catch (error) {
    useMonitorStore.getState().addLog('error', command, logDetails(error));
    throw error;
  }
}

/** Refuses before sending when the caller's profile is no longer the active one. */
export function requireActiveProfile(expectedProfileId: string | null | undefined, message: string): void {
  const active = useProfileStore.getState().activeProfileId;
  if (!expectedProfileId || expectedProfileId !== active) throw new Error(message);
}

export function activeProfileId(): string | null {
  return useProfileStore.getState().activeProfileId;
}
