import ComputerIcon from '@mui/icons-material/Computer';
import LanIcon from '@mui/icons-material/Lan';
import StorageIcon from '@mui/icons-material/Storage';
import { Alert, Box, Button, Card, CardContent, Chip, Divider, Stack, Typography } from '@mui/material';
import { useT } from '../i18n';
import type { Profile } from '../lib/types';
import { ProgressLine } from './ProgressLine';
import {
  describeSchedule,
  isTargetOverdue,
  pastTime,
  placeKindLabel,
  placeLabel,
  relativeTime,
  samePlace,
  sourceKindLabel,
  sourceLabel,
  statusColor,
  statusLabel,
  storageLabel,
  targetState,
} from './labels';
import type { ConnectionView, JobView, Progress, RepositoryView, Target } from './types';

export interface PlanActions {
  run: (plan: JobView, targetId: string | null) => void;
  cancel: (id: string) => void;
  setEnabled: (plan: JobView, enabled: boolean) => void;
  edit: (plan: JobView) => void;
  history: (plan: JobView) => void;
  remove: (plan: JobView) => void;
  review: (plan: JobView, targetId: string) => void;
  saveKey: (repository: RepositoryView) => void;
}

export interface PlanCardProps {
  plan: JobView;
  connections: ConnectionView[];
  profiles: Profile[];
  repositories: RepositoryView[];
  progress: Record<string, Progress>;
  now: number;
  actions: PlanActions;
}

const placeIcon = (target: Target) =>
  target.destination.kind === 'local' ? (
    <ComputerIcon fontSize="small" />
  ) : target.destination.kind === 'storage' ? (
    <StorageIcon fontSize="small" />
  ) : (
    <LanIcon fontSize="small" />
  );

export function PlanCard({ plan, connections, profiles, repositories, progress, now, actions }: PlanCardProps) {
  const t = useT();
  const targets = plan.spec.targets;
  const scheduled = targets.some((target) => target.schedule.kind !== 'manual');
  const running = plan.running.length > 0;
  const allRunning = targets.every((target) => plan.running.some((r) => r.target_id === target.id));
  return (
    <Card variant="outlined" sx={{ mb: 2 }} data-testid="plan-card">
      <CardContent>
        <Stack direction={{ xs: 'column', md: 'row' }} spacing={1} justifyContent="space-between">
          <Box sx={{ minWidth: 0 }}>
            <Typography variant="h6" sx={{ fontWeight: 700 }}>
              {plan.spec.name}
            </Typography>
            <Typography variant="body2" color="text.secondary" sx={{ wordBreak: 'break-all' }}>
              {sourceLabel(plan.spec.source, connections, profiles)}
            </Typography>
            <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap', rowGap: 1 }}>
              <Chip size="small" label={sourceKindLabel(plan.spec.source, connections)} />
              <Chip size="small" label={t('{count} destination(s)', { count: targets.length })} />
              {!plan.enabled && scheduled ? <Chip size="small" color="warning" label={t('Paused')} /> : null}
            </Stack>
          </Box>
          <Stack direction="row" spacing={1} sx={{ flexWrap: 'wrap', rowGap: 1, alignItems: 'flex-start' }}>
            {targets.length > 1 ? (
              <Button size="small" variant="contained" disabled={allRunning} onClick={() => actions.run(plan, null)}>
                {t('Run all now')}
              </Button>
            ) : null}
            {running ? (
              <Button size="small" color="warning" onClick={() => actions.cancel(plan.id)}>
                {t('Cancel runs')}
              </Button>
            ) : null}
            {scheduled ? (
              <Button size="small" onClick={() => actions.setEnabled(plan, !plan.enabled)}>
                {plan.enabled ? t('Pause') : t('Resume')}
              </Button>
            ) : null}
            <Button size="small" disabled={running} onClick={() => actions.edit(plan)}>
              {t('Edit')}
            </Button>
            <Button size="small" onClick={() => actions.history(plan)}>
              {t('History')}
            </Button>
            <Button size="small" color="error" disabled={running} onClick={() => actions.remove(plan)}>
              {t('Delete')}
            </Button>
          </Stack>
        </Stack>
        {targets.map((target) => (
          <Box key={target.id}>
            <Divider sx={{ my: 1.5 }} />
            <DestinationRow
              plan={plan}
              target={target}
              connections={connections}
              profiles={profiles}
              repositories={repositories}
              progress={progress}
              now={now}
              actions={actions}
            />
          </Box>
        ))}
      </CardContent>
    </Card>
  );
}

interface RowProps extends Omit<PlanCardProps, 'plan'> {
  plan: JobView;
  target: Target;
}

function DestinationRow({ plan, target, connections, profiles, repositories, progress, now, actions }: RowProps) {
  const t = useT();
  const state = targetState(plan, target.id);
  const runningEntry = plan.running.find((r) => r.target_id === target.id);
  const name = `${placeKindLabel(target.destination, connections)} · ${placeLabel(target.destination, connections, profiles)}`;
  const last = state.last_run;
  const encrypted = target.engine === 'encrypted';
  const repository = encrypted ? repositories.find((r) => samePlace(r.place, target.destination)) : undefined;
  const overdue = !runningEntry && isTargetOverdue(plan, target, now);
  const when = (() => {
    // The next run is only set once this one has ended.
    if (runningEntry) return t('Running');
    if (state.next_run && plan.enabled) return t('Next run {when}', { when: relativeTime(state.next_run, now) });
    return target.schedule.kind !== 'manual' ? t('No run scheduled') : t('Runs only when you start it');
  })();
  return (
    <Box data-testid="destination-row">
      <Box
        sx={{ display: 'grid', gap: 1.5, gridTemplateColumns: { xs: '1fr', md: '2fr 1.2fr 1.2fr auto' }, alignItems: 'start' }}
      >
        <Stack direction="row" spacing={1} sx={{ minWidth: 0 }}>
          <Box sx={{ color: 'text.secondary', pt: 0.25 }}>{placeIcon(target)}</Box>
          <Box sx={{ minWidth: 0 }}>
            <Typography variant="body2" sx={{ fontWeight: 600, wordBreak: 'break-all' }}>{`→ ${name}`}</Typography>
            <Typography variant="caption" color="text.secondary">
              {storageLabel(plan.spec.source, target)}
            </Typography>
          </Box>
        </Stack>
        <Box>
          <Typography variant="body2">{describeSchedule(target.schedule)}</Typography>
          <Typography variant="caption" color="text.secondary">
            {when}
          </Typography>
        </Box>
        <Stack direction="row" spacing={1} sx={{ flexWrap: 'wrap', rowGap: 0.5, alignItems: 'center' }}>
          {runningEntry ? (
            <Chip size="small" color="info" label={t('Running')} />
          ) : last ? (
            <>
              <Chip size="small" color={statusColor(last.status)} label={statusLabel(last.status)} />
              <Typography variant="caption" color="text.secondary">
                {pastTime(last.finished_at || last.started_at, now)}
              </Typography>
            </>
          ) : (
            <Typography variant="caption" color="text.secondary">
              {t('Not run yet.')}
            </Typography>
          )}
          {overdue ? <Chip size="small" color="warning" label={t('Overdue')} /> : null}
        </Stack>
        <Box>
          {runningEntry ? (
            <Button size="small" color="warning" onClick={() => actions.cancel(`${plan.id}/${target.id}`)}>
              {t('Cancel run')}
            </Button>
          ) : (
            <Button size="small" variant="outlined" onClick={() => actions.run(plan, target.id)}>
              {t('Run now')}
            </Button>
          )}
        </Box>
      </Box>
      {runningEntry ? <ProgressLine progress={progress[runningEntry.run_id] ?? runningEntry.progress} /> : null}
      {repository && !repository.key_saved_at ? (
        <Alert
          severity="warning"
          sx={{ mt: 1 }}
          action={
            <Button color="inherit" size="small" onClick={() => actions.saveKey(repository)}>
              {t('Save key file')}
            </Button>
          }
        >
          {t(
            'Save the key file of this encrypted backup and keep it offline. Without it the backup cannot be restored on another computer.',
          )}
        </Alert>
      ) : null}
      {state.blocked && !runningEntry ? (
        <Alert
          severity="error"
          sx={{ mt: 1 }}
          action={
            <Button color="inherit" size="small" onClick={() => actions.review(plan, target.id)}>
              {t('Review')}
            </Button>
          }
        >
          {encrypted
            ? t(
                'The ransomware guard flagged the changes {when}. The snapshot was saved and older snapshots are kept; removing old snapshots waits for your review.',
                { when: pastTime(state.blocked.at, now) },
              )
            : t(
                'Stopped by the ransomware guard {when}. Nothing was written; scheduled runs are waiting for your review.',
                { when: pastTime(state.blocked.at, now) },
              )}
        </Alert>
      ) : null}
      {!runningEntry && last && !state.blocked && last.message ? (
        <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mt: 0.5, wordBreak: 'break-word' }}>
          {last.message}
        </Typography>
      ) : null}
    </Box>
  );
}
