import { Box, Button, Card, CardContent, Chip, Stack, Typography } from '@mui/material';
import { useState } from 'react';
import { Virtuoso } from 'react-virtuoso';
import { useT } from '../i18n';
import type { Profile } from '../lib/types';
import { GuardReportView } from './GuardReportView';
import { formatCount, formatTime, placeKindLabel, placeLabel, runSize, statusColor, statusLabel, triggerLabel, withLocalTimes } from './labels';
import type { ConnectionView, JobView, RunRecord } from './types';

/** "{count}s" under a minute, else whole minutes, a half minute counting as a whole one. */
export function durationText(record: Pick<RunRecord, 'started_at' | 'finished_at'>, t: (text: string, values?: Record<string, unknown>) => string) {
  const seconds = Math.max(0, (record.finished_at ?? 0) - record.started_at);
  return seconds < 60 ? t('{count}s', { count: seconds }) : t('{count} min', { count: Math.round(seconds / 60) });
}

export interface HistoryTabProps {
  history: RunRecord[];
  jobs: JobView[];
  connections: ConnectionView[];
  profiles: Profile[];
  filter: string | null;
  onClearFilter: () => void;
}

export function HistoryTab({ history, jobs, connections, profiles, filter, onClearFilter }: HistoryTabProps) {
  const t = useT();
  const records = filter ? history.filter((r) => r.job_id === filter) : history;
  const filteredPlan = filter ? jobs.find((j) => j.id === filter) : undefined;
  return (
    <Box>
      {filter ? (
        <Chip
          sx={{ mb: 2 }}
          label={t('Plan: {name}', { name: filteredPlan ? filteredPlan.spec.name : t('deleted') })}
          onDelete={onClearFilter}
        />
      ) : null}
      {records.length === 0 ? (
        <Typography color="text.secondary">{t('No runs yet.')}</Typography>
      ) : (
        <Virtuoso
          style={{ height: 'max(360px, calc(100vh - 360px))' }}
          data={records}
          computeItemKey={(_, record) => record.id}
          itemContent={(_, record) => (
            <HistoryCard record={record} jobs={jobs} connections={connections} profiles={profiles} />
          )}
        />
      )}
    </Box>
  );
}

function HistoryCard({ record, jobs, connections, profiles }: { record: RunRecord } & Omit<HistoryTabProps, 'history' | 'filter' | 'onClearFilter'>) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const plan = record.job_id ? jobs.find((j) => j.id === record.job_id) : undefined;
  const target = plan?.spec.targets.find((x) => x.id === record.target_id);
  const destination = target
    ? ` → ${placeKindLabel(target.destination, connections)} · ${placeLabel(target.destination, connections, profiles)}`
    : '';
  const counts = record.copied_files > 0 || record.archived_files > 0 || record.deleted_files > 0;
  // A restore names its moment in UTC; a plan's name is the user's own text.
  const local = (text: string) => (record.trigger === 'restore' ? withLocalTimes(text) : text);
  return (
    <Box sx={{ pb: 1.5 }}>
      <Card variant="outlined" data-testid="history-record">
        <CardContent sx={{ '&:last-child': { pb: 2 } }}>
          <Stack direction="row" spacing={1} alignItems="center" sx={{ flexWrap: 'wrap', rowGap: 0.5 }}>
            <Chip size="small" color={statusColor(record.status)} label={statusLabel(record.status)} />
            <Typography variant="body2" sx={{ fontWeight: 600, wordBreak: 'break-all' }}>
              {local(record.name)}
              {destination}
            </Typography>
          </Stack>
          <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mt: 0.5 }}>
            {`${triggerLabel(record.trigger)} · ${formatTime(record.started_at)}`}
            {record.finished_at ? ` · ${durationText(record, t)}` : ''}
          </Typography>
          {record.guard ? (
            <Button size="small" sx={{ mt: 0.5, px: 0 }} onClick={() => setOpen(!open)}>
              {open ? t('Hide details') : t('Show details')}
            </Button>
          ) : null}
          {record.message ? (
            <Typography variant="body2" sx={{ mt: 0.5, wordBreak: 'break-word' }}>
              {local(record.message)}
            </Typography>
          ) : null}
          {counts ? (
            <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
              {t('{copied} copied ({size}) · {archived} kept in archive or as old versions · {deleted} deleted', {
                copied: formatCount(record.copied_files),
                size: runSize(record.copied_bytes),
                archived: formatCount(record.archived_files),
                deleted: formatCount(record.deleted_files),
              })}
              {record.verify_mismatches > 0
                ? ` · ${t('{count} failed verification', { count: record.verify_mismatches })}`
                : ''}
            </Typography>
          ) : null}
          {record.guard && open ? (
            <Box>
              <Typography variant="caption" sx={{ fontWeight: 700 }}>
                {t('Ransomware guard')}
              </Typography>
              {record.guard.reasons.length === 0 ? <Typography variant="body2">{t('No warning signs.')}</Typography> : null}
              <GuardReportView report={record.guard} />
            </Box>
          ) : null}
        </CardContent>
      </Card>
    </Box>
  );
}
