import {
  Alert,
  Box,
  Button,
  CircularProgress,
  FormControlLabel,
  List,
  ListItemButton,
  ListItemText,
  MenuItem,
  Radio,
  RadioGroup,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useState } from 'react';
import { localeTag, t, useLanguage, useT } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { formatSize } from '../lib/format';
import { errorMessage } from '../lib/shell';
import { useProfileStore } from '../stores/profileStore';
import { toast } from '../stores/toastStore';
import { pickKeyFile } from './keyFiles';
import { kindLabel, placeLabel } from './labels';
import { SectionTitle } from './pieces';
import { ConnectionFolderPicker, KelFolderPicker, LocalFolderPicker } from './pickers';
import { isReadOnly } from './planRules';
import {
  choicesAfterRead,
  encryptedEligible,
  importPlace,
  isoFromLocal,
  localDateTime,
  snapshotRoot,
  type ImportChoices,
} from './restoreRules';
import { CommandDialog, useDialogCommand } from './CommandDialog';
import type { ConnectionView, KelPlace, KeyFileInfo, Place, RepositoryView, Snapshot } from './types';

// Not empty: a select whose value is "" shows no choice at all.
const LOCAL = 'this-computer';

// The key file's own time text, shown in the interface's language; as written when it is no time.
function savedAt(written: string, locale: string): string {
  if (!written) return '—';
  const at = Date.parse(written);
  return Number.isNaN(at) ? written : new Date(at).toLocaleString(locale);
}

/**
 * Whether the bucket holds old versions (versioning on or suspended): undefined until known or
 * when it cannot be read, and for no bucket.
 */
function useKeepsVersions(place: KelPlace | null): boolean | undefined {
  const [known, setKnown] = useState<{ for: string; keeps: boolean } | null>(null);
  const profileId = place?.profile_id ?? '';
  const bucket = place?.bucket ?? '';
  const asked = `${profileId}\n${bucket}`;
  useEffect(() => {
    if (!profileId || !bucket) return undefined;
    let live = true;
    syncJobsApi
      .bucketProtection(profileId, bucket)
      .then((answer) => live && setKnown({ for: asked, keeps: answer.versioning === 'Enabled' || answer.versioning === 'Suspended' }))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [profileId, bucket, asked]);
  return bucket && known?.for === asked ? known.keeps : undefined;
}

function restoreStarted(onStarted: () => void) {
  toast.success(t('Restore started. Follow it here and in History.'));
  onStarted();
}

export function FolderRestoreDialog({
  connections,
  onClose,
  onStarted,
}: {
  connections: ConnectionView[];
  onClose: () => void;
  onStarted: () => void;
}) {
  const t = useT();
  const profileId = useProfileStore((s) => s.activeProfileId) ?? '';
  const [from, setFrom] = useState<KelPlace>({ profile_id: profileId, bucket: '', prefix: '' });
  const [past, setPast] = useState(false);
  const [at, setAt] = useState(() => localDateTime(Date.now() - 86400000));
  const [placeId, setPlaceId] = useState(LOCAL);
  const [path, setPath] = useState('');
  const { busy, error, run } = useDialogCommand();
  const keepsVersions = useKeepsVersions(past ? from : null);
  const targets = connections.filter((c) => !isReadOnly(c));
  const canStart = !!from.bucket && (placeId !== LOCAL || !!path) && (!past || at !== '');

  const start = () =>
    run(
      () =>
        syncJobsApi.restore({
          profile_id: from.profile_id,
          bucket: from.bucket,
          prefix: from.prefix,
          at: past ? (isoFromLocal(at) ?? at) : null,
          target: placeId === LOCAL ? { kind: 'local', path } : { kind: 'connection', connection_id: placeId, path },
        }),
      () => restoreStarted(onStarted),
    );

  return (
    <CommandDialog
      title={t('Restore or download from object storage')}
      onClose={onClose}
      busy={busy}
      error={error}
      confirm={[t('Start'), t('Starting…')]}
      canConfirm={canStart}
      onConfirm={() => void start()}
    >
      <Typography variant="body2" color="text.secondary">
        {t(
          'Copies a folder from object storage to any drive of this computer (for example a USB drive to take away) or to a server, OneDrive or Google Drive. Files it would overwrite there are first moved to the .kel-archive folder.',
        )}
      </Typography>
      <SectionTitle>{t('From object storage')}</SectionTitle>
      <KelFolderPicker
        value={from}
        onChange={setFrom}
        allowNew={false}
        emptyText={t('No subfolders. The whole folder shown above is copied.')}
      />
      <SectionTitle>{t('Which files')}</SectionTitle>
      <RadioGroup value={past ? 'past' : 'current'} onChange={(e) => setPast(e.target.value === 'past')}>
        <FormControlLabel value="current" control={<Radio size="small" />} label={t('The current files')} />
        <FormControlLabel
          value="past"
          control={<Radio size="small" />}
          label={t('The files as they were at a point in time (before ransomware or a mistake)')}
        />
      </RadioGroup>
      {past ? (
        <Box sx={{ mt: 1 }}>
          <TextField
            size="small"
            type="datetime-local"
            label={t('Point in time')}
            value={at}
            onChange={(e) => setAt(e.target.value)}
            slotProps={{ inputLabel: { shrink: true } }}
          />
          <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mt: 0.5 }}>
            {t('Needs versioning on the bucket. Files deleted later are brought back; newer changes are left out.')}
          </Typography>
          {keepsVersions === false ? (
            <Alert severity="warning" sx={{ mt: 1 }}>
              {t(
                'This bucket keeps no old versions, so no file can be restored as it was: a time before its files were written restores nothing, and a later time restores the files as they are now.',
              )}
            </Alert>
          ) : null}
        </Box>
      ) : null}
      <SectionTitle>{t('To')}</SectionTitle>
      <TextField
        select
        fullWidth
        size="small"
        label={t('Place')}
        value={placeId}
        onChange={(e) => {
          setPlaceId(e.target.value);
          setPath('');
        }}
        sx={{ mb: 1.5 }}
      >
        <MenuItem value={LOCAL}>{t('Folder on this computer')}</MenuItem>
        {targets.map((c) => (
          <MenuItem key={c.id} value={c.id}>{`${c.name} · ${kindLabel(c.kind)}`}</MenuItem>
        ))}
      </TextField>
      {placeId === LOCAL ? (
        <LocalFolderPicker
          path={path}
          onChange={setPath}
          title={t('Choose where to put the files')}
          hint={t('Any drive works: internal, USB, external or a mounted NAS share.')}
        />
      ) : (
        <ConnectionFolderPicker connectionId={placeId} path={path} onChange={setPath} />
      )}
    </CommandDialog>
  );
}

export function SnapshotRestoreDialog({
  repositories,
  connections,
  preselected,
  onClose,
  onStarted,
}: {
  repositories: RepositoryView[];
  connections: ConnectionView[];
  preselected: string | null;
  onClose: () => void;
  onStarted: () => void;
}) {
  const t = useT();
  const locale = localeTag(useLanguage());
  const profiles = useProfileStore((s) => s.profiles);
  const keyed = repositories.filter((r) => r.has_key);
  const [repositoryId, setRepositoryId] = useState(preselected ?? keyed[0]?.id ?? '');
  const [snapshots, setSnapshots] = useState<{ for: string; list: Snapshot[]; error: string } | null>(null);
  const [snapshotId, setSnapshotId] = useState('');
  const [target, setTarget] = useState('');
  const { busy, error, run } = useDialogCommand();

  useEffect(() => {
    setSnapshots(null);
    setSnapshotId('');
    if (!repositoryId) return undefined;
    let live = true;
    syncJobsApi
      .listSnapshots(repositoryId)
      .then((list) => {
        if (!live) return;
        setSnapshots({ for: repositoryId, list, error: '' });
        setSnapshotId(list[0]?.id ?? '');
      })
      .catch((e) => live && setSnapshots({ for: repositoryId, list: [], error: errorMessage(e) }));
    return () => {
      live = false;
    };
  }, [repositoryId]);

  const current = snapshots?.for === repositoryId ? snapshots : null;
  const chosen = current?.list.find((s) => s.id === snapshotId);
  const canRestore = !!repositoryId && !!chosen && !!target;

  const restore = (snapshot: Snapshot) =>
    run(
      () => syncJobsApi.restoreSnapshot({ repository_id: repositoryId, snapshot_id: snapshot.id, root: snapshotRoot(snapshot), target }),
      () => restoreStarted(onStarted),
    );

  const timeText = (time: string) => {
    const date = new Date(time);
    return Number.isNaN(date.getTime()) ? time : date.toLocaleString(locale);
  };

  return (
    <CommandDialog
      title={t('Restore an encrypted backup')}
      onClose={onClose}
      busy={busy}
      error={error}
      confirm={[t('Restore'), t('Starting…')]}
      canConfirm={canRestore}
      onConfirm={() => chosen && void restore(chosen)}
    >
      <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
        {t(
          'Choose a snapshot: the folder as it was at that time is decrypted, verified and written into an empty folder on this computer.',
        )}
      </Typography>
      {keyed.length === 0 ? (
        <Alert severity="info">{t('No encrypted backup can be opened on this computer. Import its key file first.')}</Alert>
      ) : (
        <>
          <TextField
            select
            fullWidth
            size="small"
            label={t('Encrypted backup')}
            value={repositoryId}
            onChange={(e) => setRepositoryId(e.target.value)}
          >
            {keyed.map((r) => (
              <MenuItem key={r.id} value={r.id}>{`${r.name} · ${placeLabel(r.place, connections, profiles)}`}</MenuItem>
            ))}
          </TextField>
          <SectionTitle>{t('Snapshot')}</SectionTitle>
          {!current ? (
            <Stack direction="row" spacing={1} alignItems="center">
              <CircularProgress size={18} />
              <Typography variant="body2">{t('Loading…')}</Typography>
            </Stack>
          ) : current.error ? (
            <Alert severity="error">{current.error}</Alert>
          ) : current.list.length === 0 ? (
            <Typography variant="body2" color="text.secondary">
              {t('No snapshots yet.')}
            </Typography>
          ) : (
            <List dense sx={{ maxHeight: 260, overflow: 'auto', border: 1, borderColor: 'divider', borderRadius: 1 }}>
              {current.list.map((s) => (
                <ListItemButton key={s.id} selected={s.id === snapshotId} onClick={() => setSnapshotId(s.id)}>
                  <ListItemText
                    primary={
                      <>
                        {`${timeText(s.time)} · `}
                        <b>{s.short_id}</b>
                      </>
                    }
                    secondary={
                      `${s.hostname} · ${s.paths.join(', ')}` +
                      (s.summary
                        ? ` · ${t('{count} files', { count: s.summary.total_files_processed })}, ${formatSize(s.summary.total_bytes_processed)}`
                        : '')
                    }
                  />
                </ListItemButton>
              ))}
            </List>
          )}
          <SectionTitle>{t('To')}</SectionTitle>
          <LocalFolderPicker
            path={target}
            onChange={setTarget}
            title={t('Choose an empty folder')}
            hint={t('Choose an empty folder, on any drive. Nothing there is overwritten.')}
          />
        </>
      )}
    </CommandDialog>
  );
}

export function ImportKeyDialog({
  connections,
  onClose,
  onImported,
}: {
  connections: ConnectionView[];
  onClose: () => void;
  onImported: () => void;
}) {
  const t = useT();
  const locale = localeTag(useLanguage());
  const activeProfileId = useProfileStore((s) => s.activeProfileId) ?? '';
  const profiles = useProfileStore((s) => s.profiles);
  const eligible = encryptedEligible(connections);
  const [file, setFile] = useState<{ path: string; info: KeyFileInfo } | null>(null);
  const [choices, setChoices] = useState<ImportChoices>({
    profileId: activeProfileId,
    where: 'local',
    localPath: '',
    connectionId: '',
    connectionPath: '',
  });
  const { busy, error, setError, run } = useDialogCommand();
  const place = importPlace(file?.info ?? null, choices);
  const set = (patch: Partial<ImportChoices>) => setChoices((c) => ({ ...c, ...patch }));

  const choose = async () => {
    setError('');
    try {
      const path = await pickKeyFile();
      if (!path) return;
      const info = await syncJobsApi.readKeyFile(path);
      setFile({ path, info });
      setChoices(choicesAfterRead(info, connections, activeProfileId));
    } catch (e) {
      setFile(null);
      setError(errorMessage(e));
    }
  };

  const open = (path: string, where: Place) =>
    run(
      () => syncJobsApi.importKeyFile(path, where),
      (repository) => {
        toast.success(t('{name} can now be restored on this computer', { name: repository.name }));
        onImported();
      },
    );

  const info = file?.info;
  const rows: [string, string][] = info
    ? [
        [t('Backup'), info.name],
        info.kind === 'storage'
          ? [t('Bucket and folder'), `${info.bucket}/${info.prefix}`]
          : [t('Was in'), `${info.server ? `${info.server}: ` : ''}${info.path}`],
        ...(info.endpoint ? [[t('Storage'), info.endpoint] as [string, string]] : []),
        [t('Key fingerprint'), info.fingerprint],
        [t('Saved'), savedAt(info.created_at, locale)],
      ]
    : [];

  return (
    <CommandDialog
      title={t('Import a key file')}
      onClose={onClose}
      busy={busy}
      error={error}
      maxWidth="sm"
      confirm={[t('Open the backup'), t('Opening…')]}
      canConfirm={!!file && !!place}
      onConfirm={() => file && place && void open(file.path, place)}
    >
      <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
        {t(
          'On a new or reinstalled computer, the key file (.kelkey) opens an encrypted backup so you can restore it. The file holds the decryption key only; choose where the backup is and how to reach it.',
        )}
      </Typography>
      <Button variant="outlined" onClick={() => void choose()} disabled={busy}>
        {t('Choose key file…')}
      </Button>
      {info ? (
        <Box sx={{ display: 'grid', gridTemplateColumns: 'auto 1fr', columnGap: 2, rowGap: 0.5, my: 2 }}>
          {rows.map(([label, value], i) => (
            <Box key={label} sx={{ display: 'contents' }}>
              <Typography variant="body2" color="text.secondary">
                {label}
              </Typography>
              <Typography
                variant="body2"
                sx={{
                  fontWeight: i === 0 ? 700 : undefined,
                  fontFamily: label === t('Key fingerprint') ? 'Roboto Mono, monospace' : undefined,
                  wordBreak: 'break-all',
                }}
              >
                {value}
              </Typography>
            </Box>
          ))}
        </Box>
      ) : null}
      {info?.kind === 'storage' ? (
        <TextField
          select
          fullWidth
          size="small"
          label={t('Storage connection')}
          value={profiles.some((p) => p.id === choices.profileId) ? choices.profileId : ''}
          onChange={(e) => set({ profileId: e.target.value })}
        >
          {profiles.map((p) => (
            <MenuItem key={p.id} value={p.id}>
              {p.name}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      {info && info.kind !== 'storage' ? (
        <Stack spacing={1.5}>
          <TextField
            select
            fullWidth
            size="small"
            label={t('The backup is now')}
            value={choices.where}
            onChange={(e) => set({ where: e.target.value as ImportChoices['where'] })}
          >
            <MenuItem value="local">{t('In a folder of this computer')}</MenuItem>
            <MenuItem value="connection" disabled={eligible.length === 0}>
              {t('On a server connection')}
            </MenuItem>
          </TextField>
          {choices.where === 'local' ? (
            <LocalFolderPicker
              path={choices.localPath}
              onChange={(localPath) => set({ localPath })}
              title={t('Choose the folder of the encrypted backup')}
              hint={t('The folder that holds the backup (with its config file and data folder), on a USB drive, for example.')}
            />
          ) : (
            <>
              <TextField
                select
                fullWidth
                size="small"
                label={t('Connection')}
                value={eligible.some((c) => c.id === choices.connectionId) ? choices.connectionId : ''}
                onChange={(e) => set({ connectionId: e.target.value, connectionPath: '' })}
              >
                {eligible.map((c) => (
                  <MenuItem key={c.id} value={c.id}>{`${c.name} · ${kindLabel(c.kind)}`}</MenuItem>
                ))}
              </TextField>
              {choices.connectionId ? (
                <ConnectionFolderPicker
                  connectionId={choices.connectionId}
                  path={choices.connectionPath}
                  allowNew={false}
                  onChange={(connectionPath) => set({ connectionPath })}
                />
              ) : null}
            </>
          )}
        </Stack>
      ) : null}
    </CommandDialog>
  );
}
