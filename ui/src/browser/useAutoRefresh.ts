import { useEffect, useRef } from 'react';
import { useSettingsStore } from '../stores/settingsStore';
import { useTransferStore } from '../stores/transferStore';
import type { ObjectListing } from './useObjectListing';

/** Lists the folder again when the window comes back (if the setting asks for it) and after uploads into the bucket. */
export function useAutoRefresh(bucket: string, listing: ObjectListing) {
  const autoRefreshOnFocus = useSettingsStore((s) => s.autoRefreshOnFocus);
  const lastFocusRefresh = useRef(0);
  useEffect(() => {
    if (!autoRefreshOnFocus) return;
    const onVisible = () => {
      if (document.visibilityState !== 'visible' || Date.now() - lastFocusRefresh.current < 30_000) return;
      lastFocusRefresh.current = Date.now();
      listing.refresh();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [autoRefreshOnFocus, listing]);

  // An upload into this bucket that completes refreshes the folder two seconds later.
  const jobs = useTransferStore((s) => s.jobs);
  const lastStatus = useRef(new Map<string, string>());
  const completionTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const refreshRef = useRef(listing.refresh);
  refreshRef.current = listing.refresh;
  useEffect(() => {
    let completed = false;
    for (const job of jobs) {
      const status = JSON.stringify(job.status);
      const before = lastStatus.current.get(job.id);
      if (job.transfer_type === 'Upload' && job.bucket === bucket && job.status === 'Completed' && before !== undefined && before !== status)
        completed = true;
      lastStatus.current.set(job.id, status);
    }
    if (completed) {
      if (completionTimer.current) clearTimeout(completionTimer.current);
      completionTimer.current = setTimeout(() => refreshRef.current(), 2000);
    }
  }, [jobs, bucket]);
  useEffect(() => () => {
    if (completionTimer.current) clearTimeout(completionTimer.current);
  }, []);
}
