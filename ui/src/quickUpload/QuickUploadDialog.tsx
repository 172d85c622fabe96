import FolderIcon from '@mui/icons-material/Folder';
import InsertDriveFileIcon from '@mui/icons-material/InsertDriveFile';
import {
  Alert,
  Box,
  Breadcrumbs,
  Button,
  Checkbox,
  CircularProgress,
  FormControl,
  FormControlLabel,
  InputLabel,
  Link,
  List,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  MenuItem,
  Radio,
  RadioGroup,
  Select,
  Stack,
  TextField,
  Tooltip,
  Typography,
} from '@mui/material';
import { useEffect, useMemo, useRef, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useDestinationBuckets } from '../hooks/useDestinationBuckets';
import { t as translateNow, useT } from '../i18n';
import { quickUploadApi } from '../lib/api';
import { PINNED_DESTINATIONS_EVENT, QUICK_UPLOAD_QUEUED_EVENT, QUICK_UPLOAD_REQUEST_EVENT, listenEvent } from '../lib/events';
import { errorMessage, isDesktopShell } from '../lib/shell';
import { useProfileStore } from '../stores/profileStore';
import { toast } from '../stores/toastStore';
import { destinationLabel } from '../updates/updateHelpers';
import { addFolder } from './folderName';

export interface UploadRequest {
  request_id: string;
  items: { path: string; is_dir: boolean }[];
  files: number;
  folders: number;
  created_at: number;
}

export interface PinnedDestination {
  id: string;
  profile_id: string;
  bucket: string;
  prefix: string;
  last_used_at: number;
}

const ANOTHER = '__another__';
const SHOWN_ITEMS = 50;
const lastSegment = (path: string) => path.replace(/\/+$/, '').split('/').pop() || path;

function queuedToast(count: number, bucket: string, prefix: string) {
  toast.success(
    count === 1 ? translateNow('{count} file queued', { count }) : translateNow('{count} files queued', { count }),
    `s3://${bucket}/${prefix}`,
  );
}

/** Asks where files handed to the application go, and queues them there. */
export function QuickUploadDialog() {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const [requests, setRequests] = useState<UploadRequest[]>([]);
  const [pins, setPins] = useState<PinnedDestination[]>([]);
  const [selection, setSelection] = useState<string>(ANOTHER);
  const [profileId, setProfileId] = useState<string | null>(null);
  const [bucket, setBucket] = useState<string | null>(null);
  const [prefix, setPrefix] = useState('');
  const [folders, setFolders] = useState<string[]>([]);
  const [newFolder, setNewFolder] = useState('');
  const [pin, setPin] = useState(true);
  const [loadingFolders, setLoadingFolders] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState('');
  const shownRequest = useRef<string | null>(null);

  useEffect(() => {
    if (!isDesktopShell()) return undefined;
    const loadRequests = () =>
      quickUploadApi
        .listRequests()
        .then((list) => setRequests((list as UploadRequest[]) ?? []))
        .catch((e) => console.error('Upload requests unavailable:', e));
    void loadRequests();
    quickUploadApi
      .listPins()
      .then((list) => setPins((list as PinnedDestination[]) ?? []))
      .catch((e) => console.error('Pinned destinations unavailable:', e));
    const removeRequest = listenEvent(QUICK_UPLOAD_REQUEST_EVENT, () => void loadRequests());
    const removePins = listenEvent(PINNED_DESTINATIONS_EVENT, (payload) => setPins((payload as PinnedDestination[]) ?? []));
    const removeQueued = listenEvent(QUICK_UPLOAD_QUEUED_EVENT, (payload) => {
      const queued = payload as { count: number; bucket: string; prefix: string };
      queuedToast(queued.count, queued.bucket, queued.prefix);
    });
    return () => {
      removeRequest();
      removePins();
      removeQueued();
    };
  }, []);

  const request = requests[0] ?? null;
  const shownPins = useMemo(() => pins.filter((p) => profiles.some((profile) => profile.id === p.profile_id)), [pins, profiles]);

  // A new current request starts from the first pinned destination and a profile that still exists.
  useEffect(() => {
    if (!request || profiles.length === 0 || shownRequest.current === request.request_id) return;
    shownRequest.current = request.request_id;
    setError('');
    setNewFolder('');
    setSelection(shownPins[0]?.id ?? ANOTHER);
    setProfileId((current) =>
      current && profiles.some((p) => p.id === current)
        ? current
        : (profiles.find((p) => p.id === activeProfileId)?.id ?? profiles[0].id),
    );
  }, [request, profiles, shownPins, activeProfileId]);

  const { buckets, loading: loadingBuckets } = useDestinationBuckets(request ? profileId : null, {
    key: request?.request_id,
    onListed: (names) => setBucket((current) => (current && names.includes(current) ? current : (names[0] ?? null))),
    onFailed: (message) => {
      setBucket(null);
      setError(message);
    },
  });

  useEffect(() => {
    setPrefix('');
  }, [profileId, bucket]);

  useEffect(() => {
    if (!request || !profileId || !bucket) {
      setFolders([]);
      return undefined;
    }
    let live = true;
    setLoadingFolders(true);
    quickUploadApi
      .listFolders(profileId, bucket, prefix)
      .then((answer) => live && setFolders((answer as string[]) ?? []))
      .catch((e) => {
        if (!live) return;
        setFolders([]);
        setError(t('Could not list folders: {error}', { error: errorMessage(e) }));
      })
      .finally(() => live && setLoadingFolders(false));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request?.request_id, profileId, bucket, prefix]);

  if (!request) return null;

  const pinned = shownPins.find((p) => p.id === selection);
  const destination = pinned
    ? { profileId: pinned.profile_id, bucket: pinned.bucket, prefix: pinned.prefix, pin: false }
    : profileId && bucket
      ? { profileId, bucket, prefix, pin }
      : null;
  const profileName = (id: string) => profiles.find((p) => p.id === id)?.name ?? t('Removed profile');
  const leave = () => {
    shownRequest.current = null;
    setRequests((list) => list.filter((r) => r.request_id !== request.request_id));
  };

  const upload = async () => {
    if (!destination || submitting) return;
    setSubmitting(true);
    setError('');
    try {
      const count = await quickUploadApi.submit(
        request.request_id,
        destination.profileId,
        destination.bucket,
        destination.prefix,
        destination.pin,
      );
      queuedToast(Number(count), destination.bucket, destination.prefix);
      leave();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setSubmitting(false);
    }
  };
  const cancel = () => {
    if (submitting) return;
    quickUploadApi.cancel(request.request_id).catch(() => undefined);
    leave();
  };
  const add = () => {
    const next = addFolder(prefix, newFolder);
    if (next === null) return;
    setPrefix(next);
    setNewFolder('');
  };

  const files = request.files === 1 ? t('{count} file', { count: 1 }) : t('{count} files', { count: request.files });
  const foldersText =
    request.folders === 1 ? t('{count} folder', { count: 1 }) : t('{count} folders', { count: request.folders });
  const summary =
    request.files > 0 && request.folders > 0
      ? t('{files} and {folders}', { files, folders: foldersText })
      : request.folders > 0
        ? foldersText
        : files;
  const segments = prefix.split('/').filter(Boolean);

  return (
    <BaseDialog
      open
      onClose={cancel}
      closeDisabled={submitting}
      maxWidth="sm"
      title={t('Upload with K-EL Secure Data')}
      actions={
        <>
          {requests.length > 1 ? (
            <Typography variant="caption" color="text.secondary" sx={{ mr: 'auto', ml: 1 }}>
              {t('{count} more waiting', { count: requests.length - 1 })}
            </Typography>
          ) : null}
          <Button onClick={cancel} disabled={submitting}>
            {t('Cancel')}
          </Button>
          <Button variant="contained" onClick={upload} disabled={!destination || submitting}>
            {submitting ? <CircularProgress size={18} color="inherit" /> : t('Upload')}
          </Button>
        </>
      }
    >
      <Typography variant="subtitle2">{summary}</Typography>
      <List dense sx={{ maxHeight: 160, overflow: 'auto' }}>
        {request.items.slice(0, SHOWN_ITEMS).map((item) => (
          <Tooltip key={item.path} title={item.path} placement="bottom-start">
            <Box component="li" sx={{ display: 'flex', alignItems: 'center', gap: 1, py: 0.25 }}>
              {item.is_dir ? <FolderIcon fontSize="small" /> : <InsertDriveFileIcon fontSize="small" />}
              <Typography variant="body2" noWrap>
                {lastSegment(item.path)}
              </Typography>
            </Box>
          </Tooltip>
        ))}
        {request.items.length > SHOWN_ITEMS ? (
          <Typography variant="caption" color="text.secondary">
            {t('and {count} more', { count: request.items.length - SHOWN_ITEMS })}
          </Typography>
        ) : null}
      </List>
      <Typography variant="subtitle2" sx={{ mt: 1 }}>
        {t('Pinned destinations')}
      </Typography>
      <RadioGroup value={selection} onChange={(e) => setSelection(e.target.value)}>
        {shownPins.map((p) => (
          <FormControlLabel
            key={p.id}
            value={p.id}
            control={<Radio size="small" />}
            label={destinationLabel(profileName(p.profile_id), p.bucket, p.prefix)}
          />
        ))}
        <FormControlLabel value={ANOTHER} control={<Radio size="small" />} label={t('Another destination')} />
      </RadioGroup>
      {selection === ANOTHER || !pinned ? (
        profiles.length === 0 ? (
          <Alert severity="info">{t('Add a profile first, then try again.')}</Alert>
        ) : (
          <Stack spacing={1.5} sx={{ mt: 1 }}>
            <FormControl size="small" fullWidth>
              <InputLabel id="quick-upload-profile">{t('Profile')}</InputLabel>
              <Select
                labelId="quick-upload-profile"
                label={t('Profile')}
                value={profileId ?? ''}
                onChange={(e) => {
                  // The old profile's bucket means nothing in the new one: no folder listing or
                  // upload may go there while the new profile's buckets load.
                  setProfileId(e.target.value);
                  setBucket(null);
                }}
              >
                {profiles.map((p) => (
                  <MenuItem key={p.id} value={p.id}>
                    {p.name}
                  </MenuItem>
                ))}
              </Select>
            </FormControl>
            {!loadingBuckets && buckets.length === 0 ? (
              <Typography variant="body2" color="text.secondary">
                {t('No buckets in this profile')}
              </Typography>
            ) : (
              <FormControl size="small" fullWidth>
                <InputLabel id="quick-upload-bucket">{t('Bucket')}</InputLabel>
                <Select
                  labelId="quick-upload-bucket"
                  label={t('Bucket')}
                  value={bucket && buckets.includes(bucket) ? bucket : ''}
                  onChange={(e) => setBucket(e.target.value)}
                >
                  {buckets.map((name) => (
                    <MenuItem key={name} value={name}>
                      {name}
                    </MenuItem>
                  ))}
                </Select>
              </FormControl>
            )}
            {bucket ? (
              <>
                <Box>
                  <Typography variant="caption" color="text.secondary">
                    {t('Folder')}
                  </Typography>
                  <Breadcrumbs>
                    <Link component="button" type="button" onClick={() => setPrefix('')}>
                      {bucket}
                    </Link>
                    {segments.map((segment, i) => (
                      <Link
                        key={segments.slice(0, i + 1).join('/')}
                        component="button"
                        type="button"
                        onClick={() => setPrefix(`${segments.slice(0, i + 1).join('/')}/`)}
                      >
                        {segment}
                      </Link>
                    ))}
                  </Breadcrumbs>
                </Box>
                {loadingFolders ? (
                  <CircularProgress size={18} />
                ) : folders.length === 0 ? (
                  <Typography variant="body2" color="text.secondary">
                    {t('No sub-folders. Files go here.')}
                  </Typography>
                ) : (
                  <List dense sx={{ maxHeight: 160, overflow: 'auto', border: 1, borderColor: 'divider', borderRadius: 1 }}>
                    {folders.map((folder) => (
                      <ListItemButton key={folder} onClick={() => setPrefix(folder)}>
                        <ListItemIcon sx={{ minWidth: 32 }}>
                          <FolderIcon fontSize="small" />
                        </ListItemIcon>
                        <ListItemText primary={lastSegment(folder)} />
                      </ListItemButton>
                    ))}
                  </List>
                )}
                <Stack direction="row" spacing={1}>
                  <TextField
                    size="small"
                    label={t('New folder')}
                    value={newFolder}
                    onChange={(e) => setNewFolder(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') {
                        e.preventDefault();
                        add();
                      }
                    }}
                    sx={{ flex: 1 }}
                  />
                  <Button onClick={add} disabled={!newFolder.trim()}>
                    {t('Add')}
                  </Button>
                </Stack>
                <FormControlLabel
                  control={<Checkbox checked={pin} onChange={(e) => setPin(e.target.checked)} />}
                  label={t('Pin this destination to the right-click menu')}
                />
              </>
            ) : null}
          </Stack>
        )
      ) : null}
      {destination ? (
        <Typography variant="body2" sx={{ fontFamily: 'monospace', mt: 1 }}>
          {`s3://${destination.bucket}/${destination.prefix}`}
        </Typography>
      ) : null}
      {error ? (
        <Alert severity="error" sx={{ mt: 1 }}>
          {error}
        </Alert>
      ) : null}
    </BaseDialog>
  );
}
