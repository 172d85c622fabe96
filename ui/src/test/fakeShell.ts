import { vi } from 'vitest';
import type { KelShell } from '../lib/shell';

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeShell extends KelShell {
  calls: { command: string; args: Record<string, unknown> }[];
  emit(event: string, payload?: unknown): void;
}

/**
 * Installs a fake window.kelShell. Each command answers through its handler
 * (a thrown value becomes the rejection); unknown commands are "not found".
 */
export function installFakeShell(handlers: Record<string, Handler> = {}): FakeShell {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const shell: FakeShell = {
    calls: [],
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      shell.calls.push({ command, args });
      const handler = handlers[command];
      if (!handler) throw `Command ${command} not found`;
      return handler(args);
    }),
    listen: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    emit: (event, payload) => listeners.get(event)?.forEach((h) => h(payload)),
    app: { getVersion: async () => '0.1.2', getName: async () => 'K-EL Secure Data' },
    clipboard: { writeText: vi.fn(async () => undefined), readText: vi.fn(async () => '') },
    dialog: {
      open: async () => null,
      save: async () => null,
      confirm: vi.fn(async () => true),
    },
    openExternal: async () => undefined,
  };
  window.kelShell = shell;
  return shell;
}

/** A promise with its resolve and reject exposed, to answer a command later. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
