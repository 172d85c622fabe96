import AddIcon from '@mui/icons-material/Add';
import BackupIcon from '@mui/icons-material/Backup';
import HelpOutlineIcon from '@mui/icons-material/HelpOutline';
import RestoreIcon from '@mui/icons-material/Restore';
import {
  Alert,
  Box,
  Button,
  Card,
  CardContent,
  CircularProgress,
  IconButton,
  Stack,
  Tab,
  Tabs,
  Tooltip,
  Typography,
} from '@mui/material';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { openGuide } from '../frame/navigation';
import { useT } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import { useProfileStore } from '../stores/profileStore';
import { toast } from '../stores/toastStore';
import { BlockedReviewDialog } from './BlockedReviewDialog';
import { ConnectionEditor } from './ConnectionEditor';
import { ConnectionsTab } from './ConnectionsTab';
import { HistoryTab } from './HistoryTab';
import { saveKeyFile } from './keyFiles';
import { targetState, withLocalTimes } from './labels';
import { PlanCard, type PlanActions } from './PlanCard';
import { PlanEditor } from './PlanEditor';
import { ProgressLine } from './ProgressLine';
import { ReportsTab } from './ReportsTab';
import { RestoreTab } from './RestoreTab';
import { runningRestores } from './restoreRules';
import { StatusTable } from './StatusTable';
import type { ConnectionView, JobView, RepositoryView } from './types';
import { useBackupData } from './useBackupData';
import { useNow } from './useNow';
import { useStartedToasts } from './useStartedToasts';

export type SyncTab = 'plans' | 'restore' | 'reports' | 'connections' | 'history';

type Deleting =
  | { kind: 'plan'; plan: JobView }
  | { kind: 'connection'; connection: ConnectionView }
  | { kind: 'repository'; repository: RepositoryView };

/** Backup & recovery: every plan with its destinations, restores, connections and the run history. */
export function SyncPage() {
  const t = useT();
  // A password that no keychain took is named with the file that keeps it.
  const savedToast = (name: string, file?: string) => {
    if (file)
      toast.warning(
        t('{name} saved. Its password is kept in {file}, which only your user account can read; no system keychain could take it.', { name, file }),
      );
    else toast.success(t('{name} saved', { name }));
  };
  const navigate = useNavigate();
  const data = useBackupData();
  const { jobs, connections, history, repositories, refresh } = data;
  const profiles = useProfileStore((s) => s.profiles);
  // Renewed every minute, and at every render so a run that just finished never reads as ahead.
  useNow();
  const now = Date.now();
  const [tab, setTab] = useState<SyncTab>('plans');
  const [historyFilter, setHistoryFilter] = useState<string | null>(null);
  const [editing, setEditing] = useState<JobView | 'new' | null>(null);
  const [connectionEditing, setConnectionEditing] = useState<ConnectionView | 'new' | null>(null);
  const [review, setReview] = useState<{ planId: string; targetId: string; runId: string } | null>(null);
  const [deleting, setDeleting] = useState<Deleting | null>(null);
  const announceStarted = useStartedToasts(jobs);

  const act = async (call: () => Promise<unknown>, success?: string) => {
    try {
      await call();
      if (success) toast.success(success);
      void refresh();
    } catch (error) {
      toast.error(errorMessage(error));
    }
  };

  const saveKey = async (repository: RepositoryView) => {
    try {
      if (await saveKeyFile(repository)) {
        toast.success(t('Key file saved. Keep it offline, apart from this computer.'));
        void refresh();
      }
    } catch (error) {
      toast.error(errorMessage(error));
    }
  };

  const actions: PlanActions = {
    run: (plan, targetId) =>
      void act(async () =>
        announceStarted(await syncJobsApi.run(plan.id, targetId), t('{name}: started', { name: plan.spec.name })),
      ),
    cancel: (id) => void act(() => syncJobsApi.cancel(id)),
    setEnabled: (plan, enabled) => void act(() => syncJobsApi.setEnabled(plan.id, enabled)),
    edit: (plan) => setEditing(plan),
    history: (plan) => {
      setHistoryFilter(plan.id);
      setTab('history');
    },
    remove: (plan) => setDeleting({ kind: 'plan', plan }),
    review: (plan, targetId) => {
      const blocked = targetState(plan, targetId).blocked;
      if (blocked) setReview({ planId: plan.id, targetId, runId: blocked.run_id });
    },
    saveKey: (repository) => void saveKey(repository),
  };

  const confirmDelete = () => {
    const current = deleting;
    setDeleting(null);
    if (!current) return;
    const done = t('Deleted');
    if (current.kind === 'plan') void act(() => syncJobsApi.deleteJob(current.plan.id), done);
    else if (current.kind === 'connection') void act(() => syncJobsApi.deleteConnection(current.connection.id), done);
    else void act(() => syncJobsApi.forgetRepository(current.repository.id), done);
  };

  const engine = data.engine;
  const encryptedMissing =
    engine != null &&
    !engine.encrypted_available &&
    (jobs ?? []).some((job) => job.spec.targets.some((target) => target.engine === 'encrypted'));
  const restores = runningRestores(history, data.progress);
  // The review belongs to the stop it was opened for; once that stop clears, a later one waits for its own click.
  const reviewPlan = review ? jobs?.find((job) => job.id === review.planId) : undefined;
  const reviewing = !!review && !!reviewPlan && targetState(reviewPlan, review.targetId).blocked?.run_id === review.runId;

  return (
    <Box sx={{ p: { xs: 2, md: 3 }, maxWidth: 1200, mx: 'auto' }}>
      <Stack direction="row" spacing={1} alignItems="center" sx={{ flexWrap: 'wrap', rowGap: 1 }}>
        <BackupIcon color="primary" />
        <Typography variant="h5" component="h1" sx={{ fontWeight: 700, flexGrow: 1 }}>
          {t('Backup & recovery')}
          <Tooltip title={t('Open the guide')}>
            <IconButton size="small" aria-label={t('Open the guide')} onClick={() => openGuide(navigate, 'backup-overview')}>
              <HelpOutlineIcon fontSize="small" />
            </IconButton>
          </Tooltip>
        </Typography>
        <Button startIcon={<RestoreIcon />} onClick={() => setTab('restore')}>
          {t('Restore')}
        </Button>
        <Button variant="contained" startIcon={<AddIcon />} onClick={() => setEditing('new')}>
          {t('New plan')}
        </Button>
      </Stack>
      <Typography color="text.secondary" sx={{ mt: 1, mb: 2 }}>
        {t(
          'Backup plans keep copies of each kind of data in object storage and elsewhere, as files or as encrypted snapshots, on a schedule, with the ransomware guard in front of every run.',
        )}
      </Typography>
      {engine && !engine.available ? (
        <Alert severity="error" sx={{ mb: 2 }}>
          {engine.error || t('The sync engine is not available.')}
        </Alert>
      ) : null}
      {encryptedMissing ? (
        <Alert severity="error" sx={{ mb: 2 }}>
          {t('The engine of encrypted backups is missing from this installation. Reinstall K-EL Secure Data.')}
        </Alert>
      ) : null}
      {data.loadError ? (
        <Alert severity="error" sx={{ mb: 2 }}>
          {data.loadError}
        </Alert>
      ) : null}
      <Tabs
        value={tab}
        onChange={(_, value: SyncTab) => setTab(value)}
        variant="scrollable"
        scrollButtons="auto"
        sx={{ mb: 2, borderBottom: 1, borderColor: 'divider' }}
      >
        <Tab value="plans" label={jobs ? t('Plans ({count})', { count: jobs.length }) : t('Plans')} />
        <Tab value="restore" label={t('Restore')} />
        <Tab value="reports" label={t('Central reports')} />
        <Tab value="connections" label={t('Connections ({count})', { count: connections.length })} />
        <Tab value="history" label={t('History')} />
      </Tabs>
      {restores.map((restore) => (
        <Card key={restore.id} variant="outlined" sx={{ mb: 2 }} data-testid="restore-card">
          <CardContent sx={{ '&:last-child': { pb: 2 } }}>
            <Stack direction="row" justifyContent="space-between" alignItems="center">
              <Typography sx={{ fontWeight: 600 }}>{restore.name ? withLocalTimes(restore.name) : t('Restore')}</Typography>
              <Button size="small" color="warning" onClick={() => void act(() => syncJobsApi.cancel(restore.id))}>
                {t('Cancel')}
              </Button>
            </Stack>
            <ProgressLine progress={data.progress[restore.id]} />
          </CardContent>
        </Card>
      ))}

      {tab === 'plans' ? (
        jobs === null ? (
          data.loadError ? null : (
            <Stack direction="row" spacing={1} alignItems="center">
              <CircularProgress size={20} />
              <Typography>{t('Loading…')}</Typography>
            </Stack>
          )
        ) : jobs.length === 0 ? (
          <Card variant="outlined">
            <CardContent>
              <Typography variant="h6">{t('No backup plans yet')}</Typography>
              <Typography color="text.secondary" sx={{ mb: 2 }}>
                {t('Start with a plan that backs up an important folder to object storage every night.')}
              </Typography>
              <Button variant="contained" startIcon={<AddIcon />} onClick={() => setEditing('new')}>
                {t('New plan')}
              </Button>
            </CardContent>
          </Card>
        ) : (
          <>
            <StatusTable
              jobs={jobs}
              connections={connections}
              profiles={profiles}
              protection={data.protection}
              now={now}
            />
            {jobs.map((plan) => (
              <PlanCard
                key={plan.id}
                plan={plan}
                connections={connections}
                profiles={profiles}
                repositories={repositories}
                progress={data.progress}
                now={now}
                actions={actions}
              />
            ))}
          </>
        )
      ) : null}
      {tab === 'restore' ? (
        <RestoreTab
          repositories={repositories}
          connections={connections}
          onChanged={() => void refresh()}
          onSaveKey={(repository) => void saveKey(repository)}
          onRemove={(repository) => setDeleting({ kind: 'repository', repository })}
        />
      ) : null}
      {tab === 'reports' ? <ReportsTab settings={data.settings} onChanged={() => void refresh()} /> : null}
      {tab === 'connections' ? (
        <ConnectionsTab
          connections={connections}
          onAdd={() => setConnectionEditing('new')}
          onEdit={(connection) => setConnectionEditing(connection)}
          onDelete={(connection) => setDeleting({ kind: 'connection', connection })}
        />
      ) : null}
      {tab === 'history' ? (
        <HistoryTab
          history={history}
          jobs={jobs ?? []}
          connections={connections}
          profiles={profiles}
          filter={historyFilter}
          onClearFilter={() => setHistoryFilter(null)}
        />
      ) : null}

      {editing ? (
        <PlanEditor
          plan={editing === 'new' ? null : editing}
          connections={connections}
          onClose={() => setEditing(null)}
          onSaved={(saved) => {
            setEditing(null);
            savedToast(saved.spec.name, saved.secrets_file);
            setTab('plans');
            void refresh();
          }}
          onConnectionAdded={() => void refresh()}
        />
      ) : null}
      {connectionEditing ? (
        <ConnectionEditor
          connection={connectionEditing === 'new' ? null : connectionEditing}
          onClose={() => setConnectionEditing(null)}
          onSaved={(saved) => {
            setConnectionEditing(null);
            savedToast(saved.name, saved.secrets_file);
            void refresh();
          }}
        />
      ) : null}
      {review && reviewPlan && reviewing ? (
        <BlockedReviewDialog
          plan={reviewPlan}
          targetId={review.targetId}
          onClose={() => setReview(null)}
          onDone={() => {
            setReview(null);
            void refresh();
          }}
        />
      ) : null}
      <DeleteConfirm deleting={deleting} onClose={() => setDeleting(null)} onConfirm={confirmDelete} />
    </Box>
  );
}

function DeleteConfirm({
  deleting,
  onClose,
  onConfirm,
}: {
  deleting: Deleting | null;
  onClose: () => void;
  onConfirm: () => void;
}) {
  const t = useT();
  // Keep the last texts while the dialog fades out.
  const [shown, setShown] = useState<Deleting | null>(deleting);
  useEffect(() => {
    if (deleting) setShown(deleting);
  }, [deleting]);
  const texts = (() => {
    if (!shown) return { title: '', message: '', confirm: '' };
    if (shown.kind === 'plan')
      return {
        title: t('Delete this plan?'),
        message: t('Delete {name} and its schedule? No files are deleted, here or in object storage.', {
          name: shown.plan.spec.name,
        }),
        confirm: t('Delete'),
      };
    if (shown.kind === 'connection')
      return {
        title: t('Delete this connection?'),
        message: t('Delete {name} and its saved password or sign-in? No files are deleted.', {
          name: shown.connection.name,
        }),
        confirm: t('Delete'),
      };
    return {
      title: t('Remove this encrypted backup from this computer?'),
      message: t(
        '{name} stays in object storage, but its key is removed from this computer. To open it again you need its key file.',
        { name: shown.repository.name },
      ),
      confirm: t('Remove'),
    };
  })();
  return (
    <ConfirmDialog
      open={deleting !== null}
      onClose={onClose}
      onConfirm={onConfirm}
      title={texts.title}
      message={texts.message}
      confirmLabel={texts.confirm}
      cancelLabel={t('Keep')}
      isDestructive
    />
  );
}
