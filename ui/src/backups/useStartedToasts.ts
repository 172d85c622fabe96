import { useCallback, useEffect, useRef } from 'react';
import { toast, useToastStore } from '../stores/toastStore';
import type { JobView } from './types';

/**
 * The "started" toast of runs this page started, withdrawn once one of those runs stops for review:
 * the card then shows the stop with its Review button, which the stack of toasts would cover.
 */
export function useStartedToasts(jobs: JobView[] | null): (runIds: string[], message: string) => void {
  const shown = useRef(new Map<string, string>());
  useEffect(() => {
    const { toasts, removeToast } = useToastStore.getState();
    for (const [runId, toastId] of shown.current)
      if (!toasts.some((item) => item.id === toastId)) shown.current.delete(runId);
    for (const job of jobs ?? [])
      for (const { blocked } of job.targets) {
        const toastId = blocked ? shown.current.get(blocked.run_id) : undefined;
        if (!blocked || toastId === undefined) continue;
        removeToast(toastId);
        shown.current.delete(blocked.run_id);
      }
  }, [jobs]);
  return useCallback((runIds: string[], message: string) => {
    const toastId = toast.success(message);
    for (const runId of runIds) shown.current.set(runId, toastId);
  }, []);
}
