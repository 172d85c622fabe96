// Folder pickers and the connection selection of the backup dialogs.
import AddIcon from '@mui/icons-material/Add';
import FolderIcon from '@mui/icons-material/Folder';
import {
  Alert,
  Box,
  Breadcrumbs,
  Button,
  CircularProgress,
  Link,
  List,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  MenuItem,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useState, type ReactNode } from 'react';
import { useT } from '../i18n';
import { useDestinationBuckets } from '../hooks/useDestinationBuckets';
import { quickUploadApi, syncJobsApi } from '../lib/api';
import { errorMessage, getShell } from '../lib/shell';
import { useProfileDialogStore } from '../stores/profileDialogStore';
import { useProfileStore } from '../stores/profileStore';
import { addFolder } from '../quickUpload/folderName';
import { connectionDetail, joinPath, kindLabel } from './labels';
import { grid2 } from './pieces';
import type { ConnectionType, ConnectionView, KelPlace } from './types';

interface FolderEntry {
  key: string;
  name: string;
  onOpen: () => void;
}

function FolderList({ loading, entries, empty }: { loading: boolean; entries: FolderEntry[]; empty: string }) {
  const t = useT();
  return (
    <Box
      aria-label={t('Folders')}
      role="region"
      sx={{ border: 1, borderColor: 'divider', borderRadius: 1, maxHeight: 180, overflow: 'auto', mt: 1 }}
    >
      {loading ? (
        <Stack direction="row" spacing={1} alignItems="center" sx={{ p: 1.5 }}>
          <CircularProgress size={16} />
          <Typography variant="body2">{t('Loading folders…')}</Typography>
        </Stack>
      ) : entries.length === 0 ? (
        <Typography variant="body2" color="text.secondary" sx={{ p: 1.5 }}>
          {empty}
        </Typography>
      ) : (
        <List dense disablePadding>
          {entries.map((entry) => (
            <ListItemButton key={entry.key} onClick={entry.onOpen}>
              <ListItemIcon sx={{ minWidth: 32 }}>
                <FolderIcon fontSize="small" />
              </ListItemIcon>
              <ListItemText primary={entry.name} slotProps={{ primary: { noWrap: true } }} />
            </ListItemButton>
          ))}
        </List>
      )}
    </Box>
  );
}

function NewFolderEntry({ onAdd, disabled }: { onAdd: (name: string) => void; disabled?: boolean }) {
  const t = useT();
  const [text, setText] = useState('');
  const accept = () => {
    const folder = addFolder('', text);
    if (folder === null) return;
    onAdd(folder.slice(0, -1));
    setText('');
  };
  return (
    <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
      <TextField
        size="small"
        placeholder={t('New folder')}
        value={text}
        disabled={disabled}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            accept();
          }
        }}
        slotProps={{ htmlInput: { 'aria-label': t('New folder name') } }}
        sx={{ flex: 1 }}
      />
      <Button startIcon={<AddIcon />} onClick={accept} disabled={disabled}>
        {t('Add')}
      </Button>
    </Stack>
  );
}

function PathBar({ label, top, segments, onGo }: { label: string; top: ReactNode; segments: string[]; onGo: (depth: number) => void }) {
  return (
    <Breadcrumbs aria-label={label} maxItems={6} sx={{ mt: 1, fontSize: 14 }}>
      <Link component="button" type="button" onClick={() => onGo(0)}>
        {top}
      </Link>
      {segments.map((segment, index) => (
        <Link key={`${index}/${segment}`} component="button" type="button" onClick={() => onGo(index + 1)}>
          {segment}
        </Link>
      ))}
    </Breadcrumbs>
  );
}

export interface KelFolderPickerProps {
  value: KelPlace;
  /** `automatic` is set when the picker itself chose the first bucket, not the user. */
  onChange: (value: KelPlace, automatic?: boolean) => void;
  allowNew?: boolean;
  emptyText?: string;
}

/** A bucket folder of a storage profile. */
export function KelFolderPicker({ value, onChange, allowNew = true, emptyText }: KelFolderPickerProps) {
  const t = useT();
  const allProfiles = useProfileStore((s) => s.profiles);
  const locked = useProfileStore((s) => s.lockedProfileIds);
  const profiles = allProfiles.filter((p) => !locked.includes(p.id));
  const [folders, setFolders] = useState<{ for: string; list: string[] } | null>(null);
  const { profile_id: profileId, bucket, prefix } = value;
  const { buckets, loading: bucketsLoading, error: bucketError } = useDestinationBuckets(profileId, {
    onListed: (names) => {
      if (!value.bucket && names[0]) onChange({ profile_id: profileId, bucket: names[0], prefix: value.prefix }, true);
    },
  });

  const asked = `${profileId}\n${bucket}\n${prefix}`;
  useEffect(() => {
    if (!profileId || !bucket) return undefined;
    let live = true;
    quickUploadApi
      .listFolders(profileId, bucket, prefix)
      .then((answer) => live && setFolders({ for: asked, list: ((answer as string[]) ?? []).filter((f) => !f.endsWith('.kel-archive/')) }))
      .catch(() => live && setFolders({ for: asked, list: [] }));
    return () => {
      live = false;
    };
  }, [asked, profileId, bucket, prefix]);

  if (profiles.length === 0)
    return (
      <Alert
        severity="info"
        action={
          <Button color="inherit" size="small" onClick={() => useProfileDialogStore.getState().show()}>
            {t('Connect Account')}
          </Button>
        }
      >
        {t('Connect an object storage account to back up to it.')}
      </Alert>
    );

  const segments = prefix.split('/').filter(Boolean);
  const loading = !folders || folders.for !== asked;
  return (
    <Box>
      <Box sx={grid2}>
        <TextField
          select
          size="small"
          label={t('Storage profile')}
          value={profiles.some((p) => p.id === profileId) ? profileId : ''}
          onChange={(e) => onChange({ profile_id: e.target.value, bucket: '', prefix: '' })}
        >
          {profiles.map((p) => (
            <MenuItem key={p.id} value={p.id}>
              {p.name}
            </MenuItem>
          ))}
        </TextField>
        <TextField
          select
          size="small"
          label={t('Bucket')}
          value={buckets.includes(bucket) ? bucket : ''}
          disabled={bucketsLoading || buckets.length === 0}
          helperText={bucketsLoading ? t('Loading…') : profileId && buckets.length === 0 ? t('No buckets') : undefined}
          onChange={(e) => onChange({ profile_id: profileId, bucket: e.target.value, prefix: '' })}
        >
          {buckets.map((name) => (
            <MenuItem key={name} value={name}>
              {name}
            </MenuItem>
          ))}
        </TextField>
      </Box>
      {bucketError ? (
        <Alert severity="error" sx={{ mt: 1 }}>
          {bucketError}
        </Alert>
      ) : null}
      {bucket ? (
        <>
          <PathBar
            label={t('Object storage folder')}
            top={bucket}
            segments={segments}
            onGo={(depth) =>
              onChange({ ...value, prefix: depth ? `${segments.slice(0, depth).join('/')}/` : '' })
            }
          />
          <FolderList
            loading={loading}
            empty={emptyText ?? t('No folders here. The job uses this location, or add a folder.')}
            entries={(folders?.list ?? []).map((folder) => ({
              key: folder,
              name: folder.slice(prefix.length).replace(/\/$/, '') || folder,
              onOpen: () => onChange({ ...value, prefix: folder.startsWith(prefix) ? folder : `${prefix}${folder}` }),
            }))}
          />
          {allowNew ? (
            <NewFolderEntry onAdd={(name) => onChange({ ...value, prefix: `${prefix}${name}/` })} />
          ) : null}
        </>
      ) : null}
    </Box>
  );
}

export interface ConnectionFolderPickerProps {
  connectionId: string;
  path: string;
  onChange: (path: string) => void;
  allowNew?: boolean;
}

/** A folder of a saved connection; only the answer for the current connection and path is shown. */
export function ConnectionFolderPicker({ connectionId, path, onChange, allowNew = true }: ConnectionFolderPickerProps) {
  const t = useT();
  const [answer, setAnswer] = useState<{ for: string; list: string[]; error: string } | null>(null);
  const asked = `${connectionId}\n${path}`;
  useEffect(() => {
    if (!connectionId) return undefined;
    let live = true;
    syncJobsApi
      .listFolders(connectionId, path)
      .then((list) => live && setAnswer({ for: asked, list: list ?? [], error: '' }))
      .catch((e) => live && setAnswer({ for: asked, list: [], error: errorMessage(e) }));
    return () => {
      live = false;
    };
  }, [asked, connectionId, path]);
  if (!connectionId) return null;
  const current = answer && answer.for === asked ? answer : null;
  const segments = path.split('/').filter(Boolean);
  return (
    <Box>
      <PathBar
        label={t('Connection folder')}
        top={t('Top level')}
        segments={segments}
        onGo={(depth) => onChange(segments.slice(0, depth).join('/'))}
      />
      {current?.error ? (
        <Alert severity="error" sx={{ mt: 1 }}>
          {current.error}
        </Alert>
      ) : (
        <FolderList
          loading={!current}
          empty={t('No folders here.')}
          entries={(current?.list ?? []).map((name) => ({
            key: name,
            name,
            onOpen: () => onChange(joinPath(path, name)),
          }))}
        />
      )}
      {allowNew ? (
        <NewFolderEntry disabled={!!current?.error} onAdd={(name) => onChange(joinPath(path, name))} />
      ) : null}
    </Box>
  );
}

export interface LocalFolderPickerProps {
  path: string;
  onChange: (path: string) => void;
  title: string;
  hint?: string;
}

/** A folder of this computer, chosen in the shell's folder dialog. */
export function LocalFolderPicker({ path, onChange, title, hint }: LocalFolderPickerProps) {
  const t = useT();
  const [error, setError] = useState('');
  const choose = async () => {
    setError('');
    try {
      const shell = await getShell();
      const chosen = await shell.dialog.open({ directory: true, multiple: false, title });
      if (chosen?.[0]) onChange(chosen[0]);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  return (
    <Box>
      <Stack direction="row" spacing={1.5} alignItems="center">
        <Button variant="outlined" startIcon={<FolderIcon />} onClick={() => void choose()}>
          {t('Choose folder')}
        </Button>
        <Typography variant="body2" color={path ? 'text.primary' : 'text.secondary'} sx={{ wordBreak: 'break-all' }}>
          {path || t('No folder chosen')}
        </Typography>
      </Stack>
      <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mt: 0.5 }}>
        {hint ??
          t(
            'Any drive works: internal, USB, external or a mounted NAS share. If the drive is not connected when the job runs, the run is skipped, never treated as an empty folder.',
          )}
      </Typography>
      {error ? (
        <Alert severity="error" sx={{ mt: 1 }}>
          {error}
        </Alert>
      ) : null}
    </Box>
  );
}

const ADD = '\u0000add';

export interface ConnectionSelectProps {
  label: string;
  types: readonly ConnectionType[];
  connections: readonly ConnectionView[];
  value: string;
  onChange: (id: string) => void;
  onAdd: () => void;
  disabledIds?: readonly string[];
  help?: string;
}

export function ConnectionSelect({ label, types, connections, value, onChange, onAdd, disabledIds = [], help }: ConnectionSelectProps) {
  const t = useT();
  const offered = connections.filter((c) => types.includes(c.kind.type));
  return (
    <TextField
      select
      size="small"
      fullWidth
      label={label}
      helperText={help}
      value={offered.some((c) => c.id === value) ? value : ''}
      onChange={(e) => (e.target.value === ADD ? onAdd() : onChange(e.target.value))}
    >
      {offered.map((c) => (
        <MenuItem key={c.id} value={c.id} disabled={disabledIds.includes(c.id)}>
          {`${c.name} · ${kindLabel(c.kind)} · ${connectionDetail(c.kind)}`}
        </MenuItem>
      ))}
      <MenuItem value={ADD}>
        <AddIcon fontSize="small" sx={{ mr: 1 }} />
        {t('Add connection…')}
      </MenuItem>
    </TextField>
  );
}
