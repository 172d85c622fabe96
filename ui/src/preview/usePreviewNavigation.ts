import { useCallback, useEffect, useRef, useState } from 'react';
import { t } from '../i18n';
import { type ObjectRow, compareRows, matchesFilter, objectRow, type SortDirection, type SortField } from '../browser/listing';
import type { MoreResult } from '../browser/useObjectListing';
import { previewKind } from './kinds';

const MAX_ROUNDS = 20;

export interface PreviewNavigation {
  index: number;
  total: number;
  hasPrevious: boolean;
  hasNext: boolean;
  busy: boolean;
  error: string | null;
  navigate(direction: 'previous' | 'next'): void;
}

/** The previewable files in table order: no folders, no binary names, one per key. */
export function previewSequence(rows: ObjectRow[], field: SortField, direction: SortDirection): ObjectRow[] {
  const seen = new Set<string>();
  return rows
    .filter((r) => {
      if (r.isFolder || r.key.endsWith('/') || previewKind(r.name) === 'binary' || seen.has(r.key)) return false;
      seen.add(r.key);
      return true;
    })
    .sort((a, b) => compareRows(a, b, field, direction));
}

interface Options {
  rows: ObjectRow[];
  sortField: SortField;
  sortDirection: SortDirection;
  context: string;
  key: string | null;
  open: boolean;
  hasMore: boolean;
  filter: string;
  loadMore(): Promise<MoreResult>;
  locale: string;
  onNavigate(row: ObjectRow): void;
}

export function usePreviewNavigation(options: Options): PreviewNavigation {
  const { rows, sortField, sortDirection, context, key, open, hasMore } = options;
  const sequence = previewSequence(rows, sortField, sortDirection);
  const index = key ? sequence.findIndex((r) => r.key === key) : -1;
  const identity = JSON.stringify([context, key, open]);
  const [state, setState] = useState<{ identity: string; busy: boolean; error: string | null }>({ identity: '', busy: false, error: null });
  const latest = useRef(options);
  latest.current = options;
  const current = useRef(identity);
  current.current = identity;
  useEffect(() => () => void (current.current = ''), []);

  const navigate = useCallback(
    async (direction: 'previous' | 'next') => {
      const opts = latest.current;
      const seq = previewSequence(opts.rows, opts.sortField, opts.sortDirection);
      const at = opts.key ? seq.findIndex((r) => r.key === opts.key) : -1;
      if (direction === 'previous') {
        if (at > 0) opts.onNavigate(seq[at - 1]);
        return;
      }
      if (at >= 0 && at < seq.length - 1) {
        opts.onNavigate(seq[at + 1]);
        return;
      }
      if (!opts.hasMore) return;
      const started = current.current;
      const mine = () => current.current === started;
      setState({ identity: started, busy: true, error: null });
      for (let round = 0; round < MAX_ROUNDS; round++) {
        const more = await opts.loadMore();
        if (!mine()) return;
        if (!more.ok || !more.data) {
          const error = more.repeated ? t('Listing repeated its cursor. Refresh the folder.') : t('Could not load more files. Retry Next or refresh the folder.');
          setState({ identity: started, busy: false, error });
          return;
        }
        const now = latest.current;
        const loaded = more.data.objects.filter((o) => matchesFilter(o.key, now.filter)).map((o) => objectRow(o, now.locale));
        const next = previewSequence(loaded, now.sortField, now.sortDirection);
        const position = next.findIndex((r) => r.key === now.key);
        if (position < 0) {
          setState({ identity: started, busy: false, error: null });
          return;
        }
        if (position < next.length - 1) {
          setState({ identity: started, busy: false, error: null });
          now.onNavigate(next[position + 1]);
          return;
        }
        if (!more.hasMore) {
          setState({ identity: started, busy: false, error: null });
          return;
        }
      }
      setState({ identity: started, busy: false, error: t('No previewable file in the next 20 pages. Choose Next to continue searching.') });
    },
    [],
  );

  const mineNow = state.identity === identity;
  return {
    index,
    total: sequence.length,
    hasPrevious: index > 0,
    hasNext: (index >= 0 && index < sequence.length - 1) || hasMore,
    busy: mineNow && state.busy,
    error: mineNow ? state.error : null,
    navigate: (direction) => void navigate(direction),
  };
}
