import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import WarningAmberIcon from '@mui/icons-material/WarningAmber';
import { Box, Paper, Table, TableBody, TableCell, TableHead, TableRow, Tooltip, Typography } from '@mui/material';
import { msg, useT } from '../i18n';
import type { Profile } from '../lib/types';
import { hasSecondCopy, isTargetOverdue, pastTime, placeKindLabel, placeLabel, targetState } from './labels';
import { protectionKey } from './useBackupData';
import type { BucketProtection, ConnectionView, JobView, Target } from './types';

type Answer = boolean | null;

function YesNo({ value, label }: { value: Answer; label: string }) {
  const t = useT();
  if (value === null)
    return (
      <Tooltip title={label}>
        <span>–</span>
      </Tooltip>
    );
  const name = value ? t('{label}: yes', { label }) : t('{label}: no', { label });
  return (
    <Tooltip title={label}>
      {value ? (
        <CheckCircleIcon color="success" fontSize="small" aria-label={name} role="img" />
      ) : (
        <WarningAmberIcon color="warning" fontSize="small" aria-label={name} role="img" />
      )}
    </Tooltip>
  );
}

export function oldVersions(
  plan: JobView,
  target: Target,
  protection: Record<string, BucketProtection | null>,
): { value: Answer; label: string } {
  const place = target.destination;
  const source = plan.spec.source;
  if (target.engine === 'encrypted' || source.kind === 'database' || source.kind === 'image')
    return { value: true, label: msg('Encrypted snapshots keep earlier versions') };
  if (place.kind !== 'storage')
    return {
      value: target.mode === 'mirror' ? true : null,
      label: msg('Replaced and deleted files are kept for 30 days in .kel-archive'),
    };
  const answer = protection[protectionKey(place.profile_id, place.bucket)];
  return { value: answer ? answer.versioning === 'Enabled' : null, label: msg('Bucket versioning keeps replaced and deleted files') };
}

export function objectLock(target: Target, protection: Record<string, BucketProtection | null>): Answer {
  const place = target.destination;
  if (place.kind !== 'storage') return null;
  const answer = protection[protectionKey(place.profile_id, place.bucket)];
  return answer ? answer.object_lock : null;
}

export interface StatusTableProps {
  jobs: JobView[];
  connections: ConnectionView[];
  profiles: Profile[];
  protection: Record<string, BucketProtection | null>;
  now: number;
}

export function StatusTable({ jobs, connections, profiles, protection, now }: StatusTableProps) {
  const t = useT();
  return (
    <Paper variant="outlined" sx={{ p: 2, mb: 2 }}>
      <Typography variant="subtitle1" sx={{ fontWeight: 700 }}>
        {t('3-2-1 status')}
      </Typography>
      <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
        {t(
          'For each destination: a recent backup, a second copy in another place, and protection against deletion. Off-site: object storage or a server away from the office.',
        )}
      </Typography>
      <Box sx={{ overflowX: 'auto' }}>
        <Table size="small">
          <TableHead>
            <TableRow>
              <TableCell>{t('Plan and destination')}</TableCell>
              <TableCell>{t('Recent')}</TableCell>
              <TableCell>{t('Second copy')}</TableCell>
              <TableCell>{t('Old versions')}</TableCell>
              <TableCell>{t('Object Lock')}</TableCell>
              <TableCell>{t('Last backup')}</TableCell>
            </TableRow>
          </TableHead>
          <TableBody>
            {jobs.flatMap((plan) =>
              plan.spec.targets.map((target) => {
                const state = targetState(plan, target.id);
                const overdue = isTargetOverdue(plan, target, now);
                // A destination held for review gets no new backups until someone looks at it.
                const held = state.blocked !== null;
                const versions = oldVersions(plan, target, protection);
                return (
                  <TableRow key={`${plan.id}/${target.id}`}>
                    <TableCell>
                      <Typography variant="body2">{plan.spec.name}</Typography>
                      <Typography variant="caption" color="text.secondary">
                        {`→ ${placeKindLabel(target.destination, connections)} · ${placeLabel(target.destination, connections, profiles)}`}
                      </Typography>
                      {held ? (
                        <Typography variant="caption" color="error" sx={{ display: 'block', fontWeight: 700 }}>
                          {t('Stopped for review')}
                        </Typography>
                      ) : null}
                    </TableCell>
                    <TableCell>
                      <YesNo value={!!state.last_success_at && !overdue && !held} label={t('Backed up recently')} />
                    </TableCell>
                    <TableCell>
                      <YesNo
                        value={hasSecondCopy(plan, target, jobs)}
                        label={t('The same data is also kept in another place')}
                      />
                    </TableCell>
                    <TableCell>
                      <YesNo value={versions.value} label={t(versions.label)} />
                    </TableCell>
                    <TableCell>
                      <YesNo
                        value={objectLock(target, protection)}
                        label={t('Object Lock prevents deletion, even with a stolen key')}
                      />
                    </TableCell>
                    <TableCell
                      sx={{ color: held ? 'error.main' : overdue ? 'warning.main' : undefined, whiteSpace: 'nowrap' }}
                    >
                      {pastTime(state.last_success_at, now)}
                    </TableCell>
                  </TableRow>
                );
              }),
            )}
          </TableBody>
        </Table>
      </Box>
    </Paper>
  );
}
