import { create } from 'zustand';
import { randomId } from '../lib/format';

export interface LogEntry {
  id: string;
  timestamp: number;
  type: 'success' | 'error';
  message: string;
  details?: string;
}

export const MAX_LOG_ENTRIES = 100;

interface MonitorState {
  logs: LogEntry[];
  metrics: { totalRequests: number; failedRequests: number; lastRequestTime: number | null };
  requestStarted(): void;
  addLog(type: LogEntry['type'], message: string, details?: string): void;
  clearLogs(): void;
}

/** The request log of the command layer (not persisted). */
export const useMonitorStore = create<MonitorState>((set) => ({
  logs: [],
  metrics: { totalRequests: 0, failedRequests: 0, lastRequestTime: null },
  requestStarted: () =>
    set((s) => ({
      metrics: { ...s.metrics, totalRequests: s.metrics.totalRequests + 1, lastRequestTime: Date.now() },
    })),
  addLog: (type, message, details) =>
    set((s) => {
      const entry: LogEntry = { id: randomId(), timestamp: Date.now(), type, message };
      if (details !== undefined) entry.details = details;
      return {
        logs: [entry, ...s.logs].slice(0, MAX_LOG_ENTRIES),
        metrics:
          type === 'error' ? { ...s.metrics, failedRequests: s.metrics.failedRequests + 1 } : s.metrics,
      };
    }),
  clearLogs: () => set({ logs: [], metrics: { totalRequests: 0, failedRequests: 0, lastRequestTime: null } }),
}));
