import { useCallback, useDeferredValue, useEffect, useRef, useState } from 'react';
import { localeTag, msg, useLanguage, useT } from '../i18n';
import { objectApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import { toast } from '../stores/toastStore';
import type { S3Object } from './listing';

const SEARCH_TIMEOUT = msg('Search timed out after 30 seconds');

interface DeepResult {
  viewKey: string;
  objects: S3Object[];
}

export interface FolderSearch {
  /** The text as typed, and the one the table filters by once typing pauses. */
  filter: string;
  deferredFilter: string;
  deep: boolean;
  /** The deep search's objects, while they belong to the folder shown. */
  result: DeepResult | null;
  searching: boolean;
  type(text: string): void;
  setDeep(on: boolean): void;
  submit(): void;
}

/**
 * The folder's search: a filter over the rows listed, or a deep search of everything under the
 * folder. Only the latest search counts; moving to another folder drops it.
 */
export function useFolderSearch(bucket: string, region: string, prefix: string, viewKey: string): FolderSearch {
  const t = useT();
  const locale = localeTag(useLanguage());
  const [filter, setFilter] = useState('');
  const deferredFilter = useDeferredValue(filter);
  const [deep, setDeep] = useState(false);
  const [deepResult, setDeepResult] = useState<DeepResult | null>(null);
  const [searching, setSearching] = useState(false);
  const searchCounter = useRef(0);

  useEffect(() => {
    setDeepResult(null);
    searchCounter.current++;
    setSearching(false);
  }, [viewKey]);

  const runDeepSearch = useCallback(
    async (text: string) => {
      const query = text.trim();
      const number = ++searchCounter.current;
      if (!query) {
        setDeepResult(null);
        setSearching(false);
        return;
      }
      setSearching(true);
      const made = viewKey;
      let timer: ReturnType<typeof setTimeout> | undefined;
      try {
        const answer = (await Promise.race([
          objectApi.searchObjects(bucket, region, query, prefix),
          new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(t(SEARCH_TIMEOUT))), 30_000);
          }),
        ])) as { objects: S3Object[]; is_truncated: boolean; scanned_objects: number };
        if (number !== searchCounter.current) return;
        setDeepResult({ viewKey: made, objects: answer.objects });
        const number_ = (n: number) => n.toLocaleString(locale);
        if (answer.is_truncated)
          toast.info(t('Search Limit Reached'), t('Scanned {scanned} objects and returned {count} matches. Narrow the prefix or query to continue.', { scanned: number_(answer.scanned_objects), count: number_(answer.objects.length) }));
        else if (answer.objects.length === 0) toast.info(t('No Results'), t('No objects found matching "{query}"', { query }));
      } catch (error) {
        if (number !== searchCounter.current) return;
        setDeepResult(null);
        toast.error(t('Search failed'), errorMessage(error));
      } finally {
        clearTimeout(timer);
        if (number === searchCounter.current) setSearching(false);
      }
    },
    [bucket, region, prefix, viewKey, t, locale],
  );

  const cancelSearch = () => {
    searchCounter.current++;
    setSearching(false);
    setDeepResult(null);
  };

  return {
    filter,
    deferredFilter,
    deep,
    result: deep && deepResult && deepResult.viewKey === viewKey ? deepResult : null,
    searching,
    type: (text) => {
      setFilter(text);
      cancelSearch();
      if (!text) setDeep(false);
    },
    setDeep: (on) => {
      setDeep(on);
      if (on && filter.trim()) void runDeepSearch(filter);
      else cancelSearch();
    },
    submit: () => {
      if (deep) void runDeepSearch(filter);
    },
  };
}
