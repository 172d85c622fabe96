import { Box, Button, Card, CardContent, Chip, Stack, Typography } from '@mui/material';
import { useT } from '../../i18n';
import { dataKindLabel, engineLabel, pastTime, statusColor, statusLabel } from '../labels';
import {
  destinationText,
  machineProblems,
  planProblems,
  problemTone,
  type MachineReport,
  type Problem,
  type Tone,
} from './rules';

export function StatusTag({ tone, label }: { tone: Tone; label: string }) {
  return <Chip size="small" color={tone} variant="outlined" label={label} sx={{ fontWeight: 600 }} />;
}

function ProblemLines({ problems, variant }: { problems: Problem[]; variant: 'body2' | 'caption' }) {
  return (
    <>
      {problems.map((problem, index) => (
        <Typography
      key={`${index}:${problem.text}`}
      variant={variant}
      component="p"
      color={problem.severity === 'error' ? 'error.main' : 'warning.main'}
    >
          {problem.text}
        </Typography>
      ))}
    </>
  );
}

export interface MachineCardProps {
  machine: MachineReport;
  now: number;
  expanded: boolean;
  onToggle: () => void;
}

/** One computer of the overview, with its plans and problems on demand. */
export function MachineCard({ machine, now, expanded, onToggle }: MachineCardProps) {
  const t = useT();
  const problems = machineProblems(machine, now);
  const caption = [
    // One row per destination: a plan with two destinations is still one plan.
    t('{count} plan(s)', { count: new Set(machine.plans.map((row) => row.id)).size }),
    machine.os,
    `K-EL Secure Data ${machine.app_version}`,
    t('reported {when}', { when: pastTime(machine.published_at, now) }),
  ].join(' · ');
  return (
    <Card variant="outlined" sx={{ mb: 1.5 }} data-testid="machine-card">
      <CardContent sx={{ '&:last-child': { pb: 2 } }}>
        <Stack direction="row" spacing={1} alignItems="center">
          <Box sx={{ flexGrow: 1, minWidth: 0 }}>
            <Typography component="h3" sx={{ fontWeight: 600, overflowWrap: 'anywhere' }}>
              {machine.machine_name}
            </Typography>
            <Typography variant="caption" color="text.secondary">
              {caption}
            </Typography>
          </Box>
          <StatusTag
            tone={problemTone(problems)}
            label={problems.length ? t('{count} to check', { count: problems.length }) : t('All good')}
          />
          <Button size="small" onClick={onToggle} aria-expanded={expanded}>
            {expanded ? t('Hide details') : t('Show details')}
          </Button>
        </Stack>
        {expanded ? (
          <Box sx={{ mt: 1.5 }}>
            <ProblemLines problems={problems.filter((p) => p.plan === null)} variant="body2" />
            {machine.plans.map((row, index) => (
              <Box key={`${index}:${row.id}:${row.target_id}`} sx={{ mt: 1.5 }} data-testid="plan-row">
                <Stack direction="row" spacing={1} alignItems="center" sx={{ flexWrap: 'wrap', rowGap: 0.5 }}>
                  <Typography variant="body2" sx={{ fontWeight: 600 }}>
                    {row.name}
                  </Typography>
                  <Chip size="small" label={dataKindLabel(row.data_kind)} />
                  <Chip size="small" label={engineLabel(row.engine, row.source_kind)} />
                  {row.last_status ? (
                    <Chip size="small" color={statusColor(row.last_status)} label={statusLabel(row.last_status)} />
                  ) : null}
                </Stack>
                <Typography variant="caption" color="text.secondary" component="p" sx={{ overflowWrap: 'anywhere' }}>
                  {`${row.source} → ${destinationText(row)} · ${t('Last success {when}', {
                    when: pastTime(row.last_success_at, now),
                  })}`}
                </Typography>
                <ProblemLines problems={planProblems(row, now)} variant="caption" />
              </Box>
            ))}
          </Box>
        ) : null}
      </CardContent>
    </Card>
  );
}
