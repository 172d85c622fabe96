import { Alert, Box, Button, CircularProgress, Stack, Typography } from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { t, useT } from '../../i18n';
import { syncJobsApi } from '../../lib/api';
import { errorMessage, getShell } from '../../lib/shell';
import { toast } from '../../stores/toastStore';
import { useKeptOverview } from './keptOverview';
import { MachineCard } from './MachineCard';
import { CSV_FILE_NAME, overviewCsv, type MachineReport } from './rules';

async function exportCsv(machines: readonly MachineReport[]) {
  const shell = await getShell();
  const path = await shell.dialog.save({
    title: t('Export the overview'),
    defaultPath: CSV_FILE_NAME,
    filters: [{ name: 'CSV', extensions: ['csv'] }],
  });
  if (!path) return;
  await syncJobsApi.saveCsv(path, overviewCsv(machines, Date.now()));
  toast.success(t('Overview saved'));
}

/** What the back end read of the folder: the reports, and the computers it did not get to. */
interface MachineListing {
  machines: MachineReport[];
  unread: string[];
  cut: boolean;
}

/** Every computer's latest report in the folder, read on demand. */
export function MachineOverview({ folder, now }: { folder: string; now: number }) {
  const t = useT();
  const [kept] = useState(() => {
    const last = useKeptOverview.getState();
    return last.folder === folder ? last : null;
  });
  const [machines, setMachines] = useState<MachineReport[] | null>(kept?.machines ?? null);
  const [unread, setUnread] = useState<string[]>(kept?.unread ?? []);
  const [cut, setCut] = useState(kept?.cut ?? false);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [expanded, setExpanded] = useState<string | null>(null);
  // Loads are numbered; an answer applies only while it is the newest and the overview is shown.
  const latest = useRef(0);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const load = async () => {
    const number = ++latest.current;
    const current = () => live.current && number === latest.current;
    setLoading(true);
    setLoadError('');
    try {
      const answer = (await syncJobsApi.listMachines()) as MachineListing;
      if (current()) {
        setMachines(answer.machines);
        setUnread(answer.unread);
        setCut(answer.cut);
        useKeptOverview.setState({ folder, ...answer });
      }
    } catch (error) {
      if (current()) setLoadError(errorMessage(error));
    } finally {
      if (current()) setLoading(false);
    }
  };

  const save = async () => {
    if (!machines) return;
    try {
      await exportCsv(machines);
    } catch (error) {
      toast.error(errorMessage(error));
    }
  };

  return (
    <Box>
      <Stack direction="row" spacing={1} alignItems="center" sx={{ mb: 1.5, flexWrap: 'wrap', rowGap: 1 }}>
        <Typography variant="subtitle1" component="h2" sx={{ fontWeight: 700, flexGrow: 1 }}>
          {t('All computers')}
        </Typography>
        <Button onClick={() => void load()} disabled={loading}>
          {machines ? t('Refresh') : t('Load the overview')}
        </Button>
        <Button onClick={() => void save()} disabled={!machines?.length}>
          {t('Export CSV')}
        </Button>
      </Stack>
      {loading ? (
        <Stack direction="row" spacing={1} alignItems="center" sx={{ mb: 1.5 }}>
          <CircularProgress size={20} />
          <Typography>{t('Loading…')}</Typography>
        </Stack>
      ) : null}
      {loadError ? (
        <Alert severity="error" sx={{ mb: 1.5 }}>
          {loadError}
        </Alert>
      ) : null}
      {cut ? (
        <Alert severity="warning" sx={{ mb: 1.5 }}>
          {t('More than 500 computers report to this folder; the overview shows the first 500 of them.')}
        </Alert>
      ) : null}
      {unread.length > 0 ? (
        <Alert severity="warning" sx={{ mb: 1.5 }}>
          {t('These computers could not be read: the overview reads at most 32 MiB of reports in all. {names}', {
            names: unread.join(', '),
          })}
        </Alert>
      ) : null}
      {machines && machines.length === 0 ? (
        <Typography color="text.secondary">{t('No computer has reported to this folder yet.')}</Typography>
      ) : null}
      {machines?.map((machine, index) => (
        <MachineCard
          key={`${index}:${machine.machine_id}`}
          machine={machine}
          now={now}
          expanded={expanded === machine.machine_id}
          onToggle={() => setExpanded((open) => (open === machine.machine_id ? null : machine.machine_id))}
        />
      ))}
    </Box>
  );
}
