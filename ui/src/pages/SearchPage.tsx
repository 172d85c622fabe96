import OpenInNewIcon from '@mui/icons-material/OpenInNew';
import {
  Alert,
  Box,
  IconButton,
  LinearProgress,
  Paper,
  Stack,
  Table,
  TableBody,
  TableCell,
  TableContainer,
  TableHead,
  TableRow,
  Tooltip,
  Typography,
} from '@mui/material';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import type { S3Object } from '../browser/listing';
import { useOpenBucketLocation } from '../browser/useOpenBucketLocation';
import { useBuckets } from '../hooks/useBuckets';
import { localeTag, msg, useLanguage, useT } from '../i18n';
import { objectApi } from '../lib/api';
import { formatSize } from '../lib/format';
import { errorMessage } from '../lib/shell';
import { useActiveProfile } from '../stores/profileStore';

const WORKERS = 3;

export interface SearchHit {
  bucket: string;
  region: string;
  object: S3Object;
}

type BucketStatus = { state: 'waiting' } | { state: 'searching' } | { state: 'done'; truncated: boolean; error?: string };

/** Runs one search per bucket, three at a time from one queue in list order. */
export async function searchBuckets(
  buckets: { name: string; region: string }[],
  search: (bucket: string, region: string) => Promise<{ objects: S3Object[]; is_truncated: boolean }>,
  report: (bucket: string, status: BucketStatus, hits: SearchHit[]) => void,
  alive: () => boolean,
): Promise<void> {
  const queue = [...buckets];
  const worker = async () => {
    for (let next = queue.shift(); next; next = queue.shift()) {
      if (!alive()) return;
      report(next.name, { state: 'searching' }, []);
      try {
        const answer = await search(next.name, next.region);
        if (!alive()) return;
        const hits = answer.objects.map((object) => ({ bucket: next!.name, region: next!.region, object }));
        report(next.name, { state: 'done', truncated: answer.is_truncated }, hits);
      } catch (error) {
        if (!alive()) return;
        report(next.name, { state: 'done', truncated: false, error: errorMessage(error) }, []);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(WORKERS, buckets.length) }, worker));
}

function Highlight({ text, query }: { text: string; query: string }) {
  const at = query ? text.toLowerCase().indexOf(query.toLowerCase()) : -1;
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <mark>{text.slice(at, at + query.length)}</mark>
      {text.slice(at + query.length)}
    </>
  );
}

export function SearchPage() {
  const t = useT();
  const language = useLanguage();
  const [params] = useSearchParams();
  const query = (params.get('q') ?? '').trim();
  const profile = useActiveProfile();
  const { buckets, isLoading, error } = useBuckets({ enabled: profile != null });
  const openLocation = useOpenBucketLocation();
  const [statuses, setStatuses] = useState<Record<string, BucketStatus>>({});
  const [hits, setHits] = useState<SearchHit[]>([]);
  const run = useRef(0);
  const fallbackRegion = profile?.region || 'us-east-1';
  const bucketSet = useMemo(
    () => buckets.map((b) => ({ name: b.name, region: b.region || fallbackRegion })),
    [buckets, fallbackRegion],
  );
  const bucketKey = JSON.stringify(bucketSet);

  useEffect(() => {
    const number = ++run.current;
    setHits([]);
    setStatuses(Object.fromEntries(bucketSet.map((b) => [b.name, { state: 'waiting' } as BucketStatus])));
    if (!query || bucketSet.length === 0) return;
    void searchBuckets(
      bucketSet,
      async (bucket, region) => (await objectApi.searchObjects(bucket, region, query)) as { objects: S3Object[]; is_truncated: boolean },
      (bucket, status, found) => {
        setStatuses((s) => ({ ...s, [bucket]: status }));
        if (found.length) setHits((h) => [...h, ...found]);
      },
      () => number === run.current,
    );
    return () => void run.current++;
    // The bucket set is compared by its names and regions.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, bucketKey]);

  const locale = localeTag(language);
  const number = (n: number) => n.toLocaleString(locale);
  const total = bucketSet.length;
  const done = Object.values(statuses).filter((s) => s.state === 'done').length;
  const searching = done < total;
  const sorted = [...hits].sort((a, b) => a.bucket.localeCompare(b.bucket) || a.object.key.localeCompare(b.object.key));
  const truncated = Object.entries(statuses)
    .filter(([, s]) => s.state === 'done' && s.truncated)
    .map(([name]) => name);
  const failed = Object.entries(statuses).filter(([, s]) => s.state === 'done' && s.error) as [string, { error: string }][];

  if (!query) {
    return (
      <Box sx={{ p: 3 }}>
        <Typography variant="h5" sx={{ fontWeight: 700 }}>
          {t('Search')}
        </Typography>
        <Typography color="text.secondary">{t('Type a file name in the search box at the top.')}</Typography>
      </Box>
    );
  }

  let status = '';
  if (isLoading && total === 0) status = t('Loading buckets…');
  else if (searching) status = t('Searching {done} of {total} buckets · {count} found', { done: number(done), total: number(total), count: number(hits.length) });
  else {
    // The buckets the files were found in, not the buckets searched: two files of one bucket are not "in 2 buckets".
    const holding = hits.length > 0 ? new Set(hits.map((hit) => hit.bucket)).size : total;
    const one = hits.length === 1;
    status =
      holding === 1
        ? t(one ? msg('{count} file found in 1 bucket') : msg('{count} files found in 1 bucket'), { count: number(hits.length) })
        : t(one ? msg('{count} file found in {total} buckets') : msg('{count} files found in {total} buckets'), {
            count: number(hits.length),
            total: number(holding),
          });
  }

  return (
    <Box sx={{ p: 3 }}>
      <Typography variant="h5" sx={{ fontWeight: 700 }}>
        {t('Search: "{query}"', { query })}
      </Typography>
      <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
        {t('Matches file names and folder paths in every bucket of this profile.')}
      </Typography>
      {error ? <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert> : null}
      <Typography variant="body2" sx={{ mb: 1 }}>
        {status}
      </Typography>
      {searching && total > 0 ? <LinearProgress variant="determinate" value={(done / total) * 100} sx={{ mb: 2 }} /> : null}
      {!searching && truncated.length ? (
        <Alert severity="info" sx={{ mb: 1 }}>
          {t('Only part of {buckets} was searched, because they hold more objects than one search reads. Open the bucket and search inside a folder to narrow it down.', {
            buckets: truncated.join(', '),
          })}
        </Alert>
      ) : null}
      {!searching
        ? failed.map(([bucket, s]) => (
            <Alert key={bucket} severity="warning" sx={{ mb: 1 }}>
              {t('Could not search {bucket}: {error}', { bucket, error: s.error })}
            </Alert>
          ))
        : null}
      {!searching && total > 0 && sorted.length === 0 ? <Typography>{t('No files match "{query}".', { query })}</Typography> : null}
      {sorted.length ? (
        <TableContainer component={Paper} variant="outlined">
          <Table size="small" aria-label={t('Search results')}>
            <TableHead>
              <TableRow>
                <TableCell>{t('Name')}</TableCell>
                <TableCell>{t('Bucket')}</TableCell>
                <TableCell>{t('Folder')}</TableCell>
                <TableCell>{t('Size')}</TableCell>
                <TableCell>{t('Modified')}</TableCell>
                <TableCell />
              </TableRow>
            </TableHead>
            <TableBody>
              {sorted.map((hit) => {
                const key = hit.object.key;
                const slash = key.lastIndexOf('/');
                const name = key.slice(slash + 1);
                const folder = slash < 0 ? '' : key.slice(0, slash + 1);
                const stamp = hit.object.last_modified ? Date.parse(hit.object.last_modified) : NaN;
                const open = () => openLocation({ bucket: hit.bucket, region: hit.region, prefix: folder, select: key });
                return (
                  <TableRow key={`${hit.bucket}/${key}`} hover onDoubleClick={open}>
                    <TableCell>
                      <Highlight text={name} query={query} />
                    </TableCell>
                    <TableCell>{hit.bucket}</TableCell>
                    <TableCell>{folder ? <Highlight text={folder} query={query} /> : '/'}</TableCell>
                    <TableCell>{formatSize(hit.object.size ?? 0)}</TableCell>
                    <TableCell>{Number.isNaN(stamp) ? '—' : new Date(stamp).toLocaleDateString(locale)}</TableCell>
                    <TableCell align="right">
                      <Tooltip title={t('Open the folder')}>
                        <IconButton size="small" aria-label={t('Open the folder of {name}', { name })} onClick={open}>
                          <OpenInNewIcon fontSize="small" />
                        </IconButton>
                      </Tooltip>
                    </TableCell>
                  </TableRow>
                );
              })}
            </TableBody>
          </Table>
        </TableContainer>
      ) : null}
      <Stack />
    </Box>
  );
}
