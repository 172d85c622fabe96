// The backup page's lists, kept current by "sync-changed" and "sync-progress".
import { useCallback, useEffect, useRef, useState } from 'react';
import { syncJobsApi } from '../lib/api';
import { SYNC_CHANGED_EVENT, SYNC_PROGRESS_EVENT, listenEvent } from '../lib/events';
import { errorMessage, isDesktopShell, isUnknownCommand } from '../lib/shell';
import { useCollectorStore } from '../stores/collectorStore';
import type {
  BackupSettings,
  BucketProtection,
  ConnectionView,
  EngineStatus,
  JobView,
  Progress,
  RepositoryView,
  RunRecord,
} from './types';

export const protectionKey = (profileId: string, bucket: string) => `${profileId}\n${bucket}`;

export interface BackupData {
  jobs: JobView[] | null;
  connections: ConnectionView[];
  history: RunRecord[];
  repositories: RepositoryView[];
  settings: BackupSettings | null;
  engine: EngineStatus | null;
  progress: Record<string, Progress>;
  loadError: string;
  /** undefined while the query is out, null when it failed. */
  protection: Record<string, BucketProtection | null>;
}

const EMPTY: BackupData = {
  jobs: null,
  connections: [],
  history: [],
  repositories: [],
  settings: null,
  engine: null,
  progress: {},
  loadError: '',
  protection: {},
};

/** A back end built without encrypted backups or central reports has no list of them to give. */
async function whenMissing<T, F>(call: Promise<T>, command: string, fallback: F): Promise<T | F> {
  try {
    return await call;
  } catch (error) {
    if (isUnknownCommand(error, command)) return fallback;
    throw error;
  }
}

/** Loads the page's lists; overlapping refreshes are numbered and only the newest answer applies. */
export function useBackupData(): BackupData & { refresh: () => Promise<void> } {
  const [data, setData] = useState<BackupData>(EMPTY);
  const live = useRef(true);
  const latest = useRef(0);
  const asked = useRef(new Set<string>());

  const refresh = useCallback(async () => {
    const number = ++latest.current;
    try {
      const [jobs, connections, history, repositories, settings] = await Promise.all([
        syncJobsApi.listJobs(),
        syncJobsApi.listConnections(),
        syncJobsApi.history(null),
        whenMissing(syncJobsApi.listRepositories(), 'backup_list_repositories', [] as RepositoryView[]),
        whenMissing(syncJobsApi.getSettings(), 'backup_get_settings', null),
      ]);
      if (!live.current || number !== latest.current) return;
      // A finished run's progress goes: a restore known only by its progress is running.
      const finished = new Set(history.filter((r) => r.status !== 'running').map((r) => r.id));
      setData((d) => ({
        ...d,
        jobs,
        connections,
        history,
        repositories,
        settings,
        loadError: '',
        progress: Object.fromEntries(Object.entries(d.progress).filter(([id]) => !finished.has(id))),
      }));
      void useCollectorStore.getState().load();
    } catch (error) {
      if (!live.current || number !== latest.current) return;
      setData((d) => ({ ...d, loadError: errorMessage(error) }));
    }
  }, []);

  useEffect(() => {
    live.current = true;
    const first = setTimeout(() => void refresh(), 0);
    syncJobsApi
      .engineStatus()
      .then((engine) => live.current && setData((d) => ({ ...d, engine })))
      .catch(() => undefined);
    const stops: (() => void)[] = [];
    if (isDesktopShell()) {
      stops.push(listenEvent(SYNC_CHANGED_EVENT, () => live.current && void refresh()));
      stops.push(
        listenEvent(SYNC_PROGRESS_EVENT, (payload) => {
          const progress = payload as Progress;
          if (!live.current || !progress?.run_id) return;
          setData((d) => ({ ...d, progress: { ...d.progress, [progress.run_id]: progress } }));
        }),
      );
    }
    return () => {
      live.current = false;
      clearTimeout(first);
      stops.forEach((stop) => stop());
    };
  }, [refresh]);

  // Each bucket's protection is asked once while the page stays open.
  useEffect(() => {
    for (const job of data.jobs ?? []) {
      for (const target of job.spec.targets) {
        const place = target.destination;
        if (place.kind !== 'storage' || !place.profile_id || !place.bucket) continue;
        const key = protectionKey(place.profile_id, place.bucket);
        if (asked.current.has(key)) continue;
        asked.current.add(key);
        syncJobsApi
          .bucketProtection(place.profile_id, place.bucket)
          .then((answer) => answer)
          .catch(() => null)
          .then((answer) => {
            if (live.current) setData((d) => ({ ...d, protection: { ...d.protection, [key]: answer } }));
          });
      }
    }
  }, [data.jobs]);

  return { ...data, refresh };
}
