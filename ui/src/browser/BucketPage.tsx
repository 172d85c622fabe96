import ArrowUpwardIcon from '@mui/icons-material/ArrowUpward';
import CreateNewFolderIcon from '@mui/icons-material/CreateNewFolder';
import DeleteIcon from '@mui/icons-material/Delete';
import DownloadIcon from '@mui/icons-material/Download';
import HistoryIcon from '@mui/icons-material/History';
import LinkIcon from '@mui/icons-material/Link';
import RefreshIcon from '@mui/icons-material/Refresh';
import StarIcon from '@mui/icons-material/Star';
import StarBorderIcon from '@mui/icons-material/StarBorder';
import UploadIcon from '@mui/icons-material/Upload';
import {
  Alert,
  Box,
  Breadcrumbs,
  Button,
  Checkbox,
  Chip,
  FormControlLabel,
  IconButton,
  Link,
  Menu,
  MenuItem,
  Divider,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { Tooltip } from '../components/Tooltip';
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { localeTag, msg, useLanguage, useT } from '../i18n';
import { objectApi, operationsApi, transferApi } from '../lib/api';
import { copyToClipboard } from '../lib/clipboard';
import { errorMessage, getShell } from '../lib/shell';
import { type ObjectMetadataDialogs, ObjectDialogs } from '../objectDialogs/ObjectDialogs';
import { ObjectViewer } from '../preview/ObjectViewer';
import { previewKind } from '../preview/kinds';
import { usePreviewNavigation } from '../preview/usePreviewNavigation';
import { useAppStore } from '../stores/appStore';
import { type ClipboardItem, useClipboardStore } from '../stores/clipboardStore';
import { useHistoryStore } from '../stores/historyStore';
import { useActiveProfile } from '../stores/profileStore';
import { useRevealStore } from '../stores/revealStore';
import { useSettingsStore } from '../stores/settingsStore';
import { toast } from '../stores/toastStore';
import { useTransferStore } from '../stores/transferStore';
import { expandForDelete, inBatches, pasteItems } from './actions';
import { CreateFolderDialog, DeleteDialog, RenameDialog } from './FolderDialogs';
import { compareRows, folderRow, matchesFilter, objectRow, type ObjectRow, type S3Object, type SortDirection, type SortField } from './listing';
import { ObjectTable } from './ObjectTable';
import { endpointLink, joinLocalPath, lastSegment, localName, parentOf } from './paths';
import { preloadEditor } from '../preview/editorLoader';
import { useObjectListing } from './useObjectListing';
import { ErrorScreen } from './ErrorScreen';
import { FolderSyncDialog } from '../importDialogs/FolderSyncDialog';
import { UrlImportDialog } from '../importDialogs/UrlImportDialog';

const SEARCH_TIMEOUT = msg('Search timed out after 30 seconds');
const SELECTION_GONE = msg('The selection is no longer available. Select the items again.');

type Dialog =
  | { kind: 'preview'; key: string; size: number; edit: boolean }
  | { kind: 'newFolder' }
  | { kind: 'rename'; row: ObjectRow }
  | { kind: 'delete'; keys: string[]; name: string | null }
  | { kind: 'urlImport' }
  | { kind: 'folderSync' }
  | ObjectMetadataDialogs;

interface DeepResult {
  viewKey: string;
  objects: S3Object[];
}

export default function BucketPage() {
  const t = useT();
  const language = useLanguage();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const bucket = params.get('name') ?? '';
  const region = params.get('region') || 'us-east-1';
  const prefix = params.get('prefix') ?? '';
  const profile = useActiveProfile();
  const profileId = profile?.id ?? null;
  const viewKey = JSON.stringify([profileId, bucket, region, prefix]);
  const [sortField, setSortField] = useState<SortField>('name');
  const [sortDirection, setSortDirection] = useState<SortDirection>('asc');
  const listing = useObjectListing(bucket, region, prefix, sortField, sortDirection);
  const regionNow = useAppStore((s) => s.discoveredRegions[bucket]) || region;

  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [focusedKey, setFocusedKey] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const deferredFilter = useDeferredValue(filter);
  const [deep, setDeep] = useState(false);
  const [deepResult, setDeepResult] = useState<DeepResult | null>(null);
  const [searching, setSearching] = useState(false);
  const searchCounter = useRef(0);
  const [menu, setMenu] = useState<{ row: ObjectRow; anchor: HTMLElement | null; position?: { top: number; left: number } } | null>(null);
  const [uploadMenu, setUploadMenu] = useState<HTMLElement | null>(null);
  const [dialog, setDialogState] = useState<(Dialog & { viewKey: string }) | null>(null);
  const [queueing, setQueueing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const clipboard = useClipboardStore();
  const history = useHistoryStore();
  const autoRefreshOnFocus = useSettingsStore((s) => s.autoRefreshOnFocus);

  const openDialog = useCallback((next: Dialog) => setDialogState({ ...next, viewKey }), [viewKey]);
  const closeDialog = useCallback(() => setDialogState(null), []);
  const shownDialog = dialog && dialog.viewKey === viewKey ? dialog : null;

  // Files count as accessed when they are previewed, edited or downloaded, as folders when opened.
  const rememberFile = useCallback(
    (key: string) => {
      if (profileId) useHistoryStore.getState().addRecent({ key, name: lastSegment(key), bucket, region: regionNow, profileId, isFolder: false });
    },
    [profileId, bucket, regionNow],
  );
  const previewedKey = shownDialog?.kind === 'preview' ? shownDialog.key : null;
  useEffect(() => {
    if (previewedKey) rememberFile(previewedKey);
  }, [previewedKey, rememberFile]);

  // Everything picked in one folder belongs to that folder.
  useEffect(() => {
    setSelected(new Set());
    setFocusedKey(null);
    setDeepResult(null);
    setMenu(null);
    setDialogState(null);
    searchCounter.current++;
    setSearching(false);
  }, [viewKey]);

  // The editor's code is fetched once the page is idle, so the first "Edit" opens at once.
  useEffect(() => {
    const start = () => preloadEditor().catch((error) => console.warn('editor preload failed', error));
    if ('requestIdleCallback' in window) {
      const id = window.requestIdleCallback(start, { timeout: 1000 });
      return () => window.cancelIdleCallback(id);
    }
    const timer = setTimeout(start, 1500);
    return () => clearTimeout(timer);
  }, []);

  const shownError = useRef<string | null>(null);
  useEffect(() => {
    if (listing.error && listing.error !== shownError.current) toast.error(listing.error);
    shownError.current = listing.error;
  }, [listing.error]);

  const lastFocusRefresh = useRef(0);
  useEffect(() => {
    if (!autoRefreshOnFocus) return;
    const onVisible = () => {
      if (document.visibilityState !== 'visible' || Date.now() - lastFocusRefresh.current < 30_000) return;
      lastFocusRefresh.current = Date.now();
      listing.refresh();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [autoRefreshOnFocus, listing]);

  // An upload into this bucket that completes refreshes the folder two seconds later.
  const jobs = useTransferStore((s) => s.jobs);
  const lastStatus = useRef(new Map<string, string>());
  const completionTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const refreshRef = useRef(listing.refresh);
  refreshRef.current = listing.refresh;
  useEffect(() => {
    let completed = false;
    for (const job of jobs) {
      const status = JSON.stringify(job.status);
      const before = lastStatus.current.get(job.id);
      if (job.transfer_type === 'Upload' && job.bucket === bucket && job.status === 'Completed' && before !== undefined && before !== status)
        completed = true;
      lastStatus.current.set(job.id, status);
    }
    if (completed) {
      if (completionTimer.current) clearTimeout(completionTimer.current);
      completionTimer.current = setTimeout(() => refreshRef.current(), 2000);
    }
  }, [jobs, bucket]);
  useEffect(() => () => {
    if (completionTimer.current) clearTimeout(completionTimer.current);
  }, []);

  const locale = localeTag(language);
  const deepShown = deep && deepResult && deepResult.viewKey === viewKey ? deepResult : null;
  const rows = useMemo(() => {
    const data = listing.data;
    if (deepShown) return deepShown.objects.map((o) => objectRow(o, locale)).sort((a, b) => compareRows(a, b, sortField, sortDirection));
    if (!data) return [];
    // While a deep search has no answer yet the folder shows in full.
    const shownFilter = deep ? '' : deferredFilter;
    const folders = data.common_prefixes.filter((p) => matchesFilter(p, shownFilter)).map(folderRow);
    // The folder's own marker object is the folder itself, not a row in it.
    const objects = data.objects
      .filter((o) => o.key !== prefix && matchesFilter(o.key, shownFilter))
      .map((o) => objectRow(o, locale));
    return [...folders, ...objects].sort((a, b) => compareRows(a, b, sortField, sortDirection));
  }, [listing.data, deepShown, deep, deferredFilter, locale, sortField, sortDirection, prefix]);

  // Reveal a key another page asked for, once its folder has loaded.
  const reveal = useRevealStore();
  useEffect(() => {
    const target = reveal.target;
    if (!target) return;
    if (target.expiresAt < Date.now()) {
      reveal.clear();
      return;
    }
    if (target.profileId !== profileId || target.bucket !== bucket || parentOf(target.key) !== prefix) return;
    if (!listing.data || listing.isLoading) return;
    if (listing.data.objects.some((o) => o.key === target.key)) {
      reveal.clear();
      setSelected(new Set([target.key]));
      setFocusedKey(target.key);
    } else if (!listing.hasMore) {
      reveal.clear();
      toast.warning(t('{name} is not in this folder', { name: lastSegment(target.key) }), t('It may have been moved, renamed or deleted since.'));
    }
  }, [reveal, listing.data, listing.isLoading, listing.hasMore, profileId, bucket, prefix, t]);

  const goTo = useCallback(
    (next: string) => {
      if (next) {
        if (profileId) history.addRecent({ key: next, name: lastSegment(next), bucket, region: regionNow, profileId, isFolder: true });
      }
      const query = new URLSearchParams({ name: bucket, region: regionNow });
      if (next) query.set('prefix', next);
      navigate(`/bucket?${query.toString()}`);
    },
    [bucket, regionNow, navigate, profileId, history],
  );

  const runDeepSearch = useCallback(
    async (text: string) => {
      const query = text.trim();
      const number = ++searchCounter.current;
      if (!query) {
        setDeepResult(null);
        setSearching(false);
        return;
      }
      setSearching(true);
      const made = viewKey;
      let timer: ReturnType<typeof setTimeout> | undefined;
      try {
        const answer = (await Promise.race([
          objectApi.searchObjects(bucket, regionNow, query, prefix),
          new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(t(SEARCH_TIMEOUT))), 30_000);
          }),
        ])) as { objects: S3Object[]; is_truncated: boolean; scanned_objects: number };
        if (number !== searchCounter.current) return;
        setDeepResult({ viewKey: made, objects: answer.objects });
        const number_ = (n: number) => n.toLocaleString(locale);
        if (answer.is_truncated)
          toast.info(t('Search Limit Reached'), t('Scanned {scanned} objects and returned {count} matches. Narrow the prefix or query to continue.', { scanned: number_(answer.scanned_objects), count: number_(answer.objects.length) }));
        else if (answer.objects.length === 0) toast.info(t('No Results'), t('No objects found matching "{query}"', { query }));
      } catch (error) {
        if (number !== searchCounter.current) return;
        setDeepResult(null);
        toast.error(t('Search failed'), errorMessage(error));
      } finally {
        clearTimeout(timer);
        if (number === searchCounter.current) setSearching(false);
      }
    },
    [bucket, regionNow, prefix, viewKey, t, locale],
  );

  const cancelSearch = () => {
    searchCounter.current++;
    setSearching(false);
    setDeepResult(null);
  };

  const clipboardItems = (keys: string[]): ClipboardItem[] =>
    keys.map((key) => ({ profileId: profileId ?? '', bucket, region: regionNow, key, isFolder: key.endsWith('/') }));

  const copySelection = (mode: 'copy' | 'move') => {
    if (selected.size === 0) return;
    const items = clipboardItems([...selected]);
    if (mode === 'copy') clipboard.copy(items);
    else clipboard.cut(items);
    setSelected(new Set());
    const count = items.length;
    if (mode === 'copy') toast.success(count === 1 ? t('Copied {count} item', { count }) : t('Copied {count} items', { count }));
    else toast.success(count === 1 ? t('Cut {count} item to clipboard', { count }) : t('Cut {count} items to clipboard', { count }));
  };

  const paste = async () => {
    const { items, mode } = useClipboardStore.getState();
    if (!bucket || items.length === 0) return;
    const foreign = !profileId || items.some((item) => item.profileId !== profileId);
    if (foreign) {
      const owner = items[0].profileId;
      if (mode === 'copy' && items.every((item) => item.profileId === owner) && owner !== profileId && profileId) {
        openDialog({ kind: 'crossCopy', items });
        return;
      }
      clipboard.clear();
      toast.error(t('The clipboard belongs to another profile. Copy the items again.'));
      return;
    }
    try {
      const count = await pasteItems(items, mode, { bucket, region: regionNow, prefix });
      if (count === 0) return;
      toast.success(count === 1 ? t('Pasted {count} item', { count }) : t('Pasted {count} items', { count }));
      if (mode === 'move') clipboard.clear();
      listing.refresh();
    } catch (error) {
      toast.error(t('Paste failed: {error}', { error: errorMessage(error) }));
    }
  };

  const keyActions = useRef({ copySelection, paste: () => {}, openDelete: () => {} });
  keyActions.current = {
    copySelection,
    paste: () => void paste(),
    openDelete: () => selected.size > 0 && openDialog({ kind: 'delete', keys: [...selected], name: null }),
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      const tag = target?.tagName;
      const typing =
        (tag === 'INPUT' && (target as HTMLInputElement).type !== 'checkbox') || tag === 'TEXTAREA' || tag === 'SELECT' || target?.isContentEditable;
      if (typing) return;
      if (document.querySelector('[role="dialog"]')) return;
      const modifier = e.ctrlKey || e.metaKey;
      const letter = e.key.toLowerCase();
      if (modifier && letter === 'c') keyActions.current.copySelection('copy');
      else if (modifier && letter === 'x') keyActions.current.copySelection('move');
      else if (modifier && letter === 'v') keyActions.current.paste();
      else if (e.key === 'Delete') keyActions.current.openDelete();
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const uploadFiles = async () => {
    setUploadMenu(null);
    const shell = await getShell().catch(() => null);
    if (!shell) return;
    const paths = await shell.dialog.open({ title: t('Select files to upload'), multiple: true });
    if (!paths || paths.length === 0) return;
    setQueueing(true);
    let count = 0;
    try {
      for (const path of paths) {
        const key = prefix + (localName(path) || 'uploaded-file');
        const id = (await transferApi.queueUpload(bucket, regionNow, key, path, 0)) as string;
        useTransferStore.getState().addJob({
          id,
          profile_id: profileId ?? undefined,
          bucket,
          bucket_region: regionNow,
          key,
          transfer_type: 'Upload',
          status: 'Pending',
          total_bytes: 0,
          processed_bytes: 0,
          created_at: new Date().toISOString(),
        });
        count++;
      }
      toast.success(count === 1 ? t('Queued {count} file for upload', { count }) : t('Queued {count} files for upload', { count }), undefined, {
        label: t('View'),
        onClick: () => navigate('/uploads'),
      });
    } catch (error) {
      toast.error(t('Upload failed: {error}', { error: errorMessage(error) }));
    } finally {
      setQueueing(false);
    }
  };

  const uploadFolders = async () => {
    setUploadMenu(null);
    const shell = await getShell().catch(() => null);
    if (!shell) return;
    const paths = await shell.dialog.open({ title: t('Select folders to upload'), directory: true, multiple: true });
    if (!paths || paths.length === 0) return;
    setQueueing(true);
    try {
      let count = 0;
      for (const path of paths) count += (await transferApi.queueFolderUpload(bucket, regionNow, prefix, path)) as number;
      const folders = paths.length;
      const text =
        count === 1
          ? folders === 1
            ? msg('Queued {count} file from {folders} folder')
            : msg('Queued {count} file from {folders} folders')
          : folders === 1
            ? msg('Queued {count} files from {folders} folder')
            : msg('Queued {count} files from {folders} folders');
      toast.success(t(text, { count, folders }), undefined, { label: t('View'), onClick: () => navigate('/uploads') });
    } catch (error) {
      toast.error(t('Folder upload failed: {error}', { error: errorMessage(error) }));
    } finally {
      setQueueing(false);
    }
  };

  const downloadFile = async (row: ObjectRow) => {
    const shell = await getShell().catch(() => null);
    if (!shell) return;
    const path = await shell.dialog.save({ title: t('Save file as'), defaultPath: lastSegment(row.key) || 'download' });
    if (!path) return;
    try {
      await transferApi.queueDownload(bucket, regionNow, row.key, path, row.size || 0, true);
      rememberFile(row.key);
      toast.success(t('Download queued'), undefined, { label: t('View'), onClick: () => navigate('/downloads') });
    } catch (error) {
      toast.error(t('Download failed: {error}', { error: errorMessage(error) }));
    }
  };

  const downloadFolder = async (row: ObjectRow) => {
    const shell = await getShell().catch(() => null);
    if (!shell) return;
    const paths = await shell.dialog.open({ title: t('Select folder to save files'), directory: true });
    if (!paths?.[0]) return;
    try {
      const count = (await transferApi.queueFolderDownload(bucket, regionNow, row.key, joinLocalPath(paths[0], lastSegment(row.key) || 'folder'))) as number;
      toast.success(count === 1 ? t('Queued {count} file for download', { count }) : t('Queued {count} files for download', { count }), undefined, {
        label: t('View'),
        onClick: () => navigate('/downloads'),
      });
    } catch (error) {
      toast.error(t('Failed to download folder'), errorMessage(error));
    }
  };

  const downloadSelection = async () => {
    const known = new Map<string, ObjectRow>();
    for (const p of listing.data?.common_prefixes ?? []) known.set(p, folderRow(p));
    for (const o of listing.data?.objects ?? []) known.set(o.key, objectRow(o, locale));
    for (const o of deepShown?.objects ?? []) known.set(o.key, objectRow(o, locale));
    const chosen = [...selected].map((key) => known.get(key));
    if (chosen.some((row) => !row)) {
      toast.error(t(SELECTION_GONE));
      return;
    }
    const shell = await getShell().catch(() => null);
    if (!shell) return;
    const paths = await shell.dialog.open({ title: t('Select Download Directory'), directory: true, multiple: false });
    if (!paths?.[0]) return;
    const target = paths[0];
    setQueueing(true);
    try {
      await inBatches(chosen as ObjectRow[], 5, 100, (row) =>
        row.isFolder
          ? transferApi.queueFolderDownload(bucket, regionNow, row.key, joinLocalPath(target, lastSegment(row.key) || 'folder'))
          : transferApi.queueDownload(bucket, regionNow, row.key, joinLocalPath(target, lastSegment(row.key) || 'file'), row.size || 0, false),
      );
      const count = chosen.length;
      toast.success(count === 1 ? t('Queued {count} item for download.', { count }) : t('Queued {count} items for download.', { count }), undefined, {
        label: t('View'),
        onClick: () => navigate('/downloads'),
      });
      setSelected(new Set());
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      setQueueing(false);
    }
  };

  const confirmDelete = async (keys: string[]) => {
    setDeleting(true);
    try {
      let all: string[];
      try {
        all = await expandForDelete(bucket, regionNow, keys, profileId);
      } catch (error) {
        toast.error(errorMessage(error));
        return;
      }
      if (all.length === 0) {
        toast.info(t('No items to delete'));
        closeDialog();
        return;
      }
      try {
        await operationsApi.deleteObjects(bucket, regionNow, all, profileId);
      } catch (error) {
        toast.error(t('Bulk delete failed: {error}', { error: errorMessage(error) }));
        return;
      }
      const count = all.length;
      toast.success(count === 1 ? t('Successfully deleted {count} item', { count }) : t('Successfully deleted {count} items', { count }));
      setSelected(new Set());
      listing.refresh();
      closeDialog();
    } finally {
      setDeleting(false);
    }
  };

  const copyText = async (text: string, success: string, failure: string) => {
    try {
      await copyToClipboard(text);
      toast.success(success);
    } catch {
      toast.error(failure);
    }
  };

  const favorite = (key: string) => profileId != null && history.favorites.some((f) => f.key === key && f.bucket === bucket && f.profileId === profileId);
  const rootFavorite = favorite('');

  const onSort = (field: SortField) => {
    if (field === sortField) setSortDirection((d) => (d === 'asc' ? 'desc' : 'asc'));
    else {
      setSortField(field);
      setSortDirection(field === 'name' ? 'asc' : 'desc');
    }
  };

  const toggle = useCallback((key: string) => {
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  }, []);

  const previewObjects = useMemo(() => rows.filter((r) => !r.isFolder), [rows]);
  const previewKey = shownDialog?.kind === 'preview' ? shownDialog.key : null;
  const navigation = usePreviewNavigation({
    rows: previewObjects,
    sortField,
    sortDirection,
    context: JSON.stringify([viewKey, sortField, sortDirection, deferredFilter, deep]),
    key: previewKey,
    open: previewKey != null,
    hasMore: !deepShown && listing.hasMore,
    filter: deferredFilter,
    loadMore: listing.loadMore,
    locale,
    onNavigate: (row) => openDialog({ kind: 'preview', key: row.key, size: row.size, edit: false }),
  });

  if (!bucket) {
    return (
      <Box sx={{ p: 4, textAlign: 'center' }}>
        <Typography variant="h6">{t('Invalid bucket name')}</Typography>
        <Button sx={{ mt: 2 }} variant="contained" onClick={() => navigate('/')}>
          {t('Back to Home')}
        </Button>
      </Box>
    );
  }

  const segments = prefix.split('/').filter(Boolean);
  const crumbs = [{ label: bucket, prefix: '' }, ...segments.map((s, i) => ({ label: s, prefix: segments.slice(0, i + 1).join('/') + '/' }))];
  const noData = !listing.data && !listing.isLoading && listing.error;
  const folderSelected = [...selected].some((k) => k.endsWith('/'));
  const selectedRow = menu?.row;

  const menuItems = selectedRow
    ? (() => {
        const row = selectedRow;
        const kind = row.isFolder ? null : previewKind(row.name);
        const close = () => setMenu(null);
        const items: (JSX.Element | null)[] = [
          kind && kind !== 'binary' ? <MenuItem key="preview" onClick={() => { close(); openDialog({ kind: 'preview', key: row.key, size: row.size, edit: false }); }}>{t('Preview')}</MenuItem> : null,
          !row.isFolder ? <MenuItem key="download" onClick={() => { close(); void downloadFile(row); }}>{t('Download')}</MenuItem> : null,
          kind === 'text' ? <MenuItem key="edit" onClick={() => { close(); openDialog({ kind: 'preview', key: row.key, size: row.size, edit: true }); }}>{t('Edit')}</MenuItem> : null,
          row.isFolder ? <MenuItem key="download-folder" onClick={() => { close(); void downloadFolder(row); }}>{t('Download Folder')}</MenuItem> : null,
          <MenuItem key="properties" onClick={() => { close(); openDialog({ kind: 'properties', key: row.key }); }}>{t('Properties')}</MenuItem>,
          !row.isFolder ? <MenuItem key="versions" onClick={() => { close(); openDialog({ kind: 'versions', key: row.key }); }}>{t('Version history')}</MenuItem> : null,
          !row.isFolder ? <MenuItem key="public" onClick={() => { close(); openDialog({ kind: 'publicUrls', keys: [row.key] }); }}>{t('Copy public URL')}</MenuItem> : null,
          <MenuItem key="permissions" onClick={() => { close(); openDialog({ kind: 'permissions', key: row.key, isFolder: row.isFolder }); }}>{t('Permissions')}</MenuItem>,
          favorite(row.key) ? (
            <MenuItem key="fav" onClick={() => { close(); history.removeFavorite(row.key, bucket, profileId ?? undefined); toast.success(t('Removed from favorites')); }}>{t('Remove from Favorites')}</MenuItem>
          ) : (
            <MenuItem key="fav" onClick={() => { close(); if (profileId) history.addFavorite({ key: row.key, name: lastSegment(row.key), bucket, region: regionNow, profileId, isFolder: row.isFolder }); toast.success(t('Added to favorites')); }}>{t('Add to Favorites')}</MenuItem>
          ),
          !row.isFolder ? <MenuItem key="presigned" onClick={() => { close(); openDialog({ kind: 'presigned', key: row.key }); }}>{t('Get Presigned URL')}</MenuItem> : null,
          <Divider key="d1" />,
          <MenuItem key="copy-name" onClick={() => { close(); const name = lastSegment(row.key); void copyText(name, t('Copied filename: {name}', { name }), t('Failed to copy filename')); }}>{t('Copy Filename')}</MenuItem>,
          <MenuItem key="copy-key" onClick={() => { close(); void copyText(row.key, t('Copied key: {key}', { key: row.key }), t('Failed to copy key')); }}>{t('Copy Key')}</MenuItem>,
          <MenuItem key="copy-link" onClick={() => { close(); const path = endpointLink(profile, bucket, row.key); void copyText(path, t('Copied: {path}', { path }), t('Failed to copy link')); }}>{t('Copy link')}</MenuItem>,
          <Divider key="d2" />,
          <MenuItem key="rename" onClick={() => { close(); openDialog({ kind: 'rename', row }); }}>{t('Rename')}</MenuItem>,
          <MenuItem key="delete" sx={{ color: 'error.main' }} onClick={() => { close(); setSelected(new Set([row.key])); openDialog({ kind: 'delete', keys: [row.key], name: lastSegment(row.key) }); }}>{t('Delete')}</MenuItem>,
        ];
        return items.filter(Boolean);
      })()
    : null;

  return (
    <Box sx={{ p: 2, display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0, boxSizing: 'border-box' }}>
      <Stack direction="row" spacing={1} alignItems="center" sx={{ mb: 1 }}>
        <Tooltip title={t('Up')}>
          <IconButton aria-label={t('Up')} onClick={() => (prefix ? goTo(parentOf(prefix)) : navigate('/'))}>
            <ArrowUpwardIcon />
          </IconButton>
        </Tooltip>
        <Breadcrumbs aria-label={t('Folder path')} maxItems={4} itemsBeforeCollapse={1} itemsAfterCollapse={2} sx={{ flex: 1, minWidth: 0 }}>
          {crumbs.map((crumb, i) =>
            i === crumbs.length - 1 ? (
              <Typography key={crumb.prefix} color="text.primary" sx={{ fontWeight: 700 }}>
                {crumb.label}
              </Typography>
            ) : (
              <Link key={crumb.prefix} component="button" underline="hover" onClick={() => goTo(crumb.prefix)}>
                {crumb.label}
              </Link>
            ),
          )}
        </Breadcrumbs>
        <Tooltip title={rootFavorite ? t('Remove bucket root from Favorites') : t('Add bucket root to Favorites')}>
          <IconButton
            aria-label={rootFavorite ? t('Remove bucket root from Favorites') : t('Add bucket root to Favorites')}
            aria-pressed={rootFavorite}
            onClick={() => {
              if (!profileId) return;
              if (rootFavorite) {
                history.removeFavorite('', bucket, profileId);
                toast.success(t('Removed bucket from Favorites'));
              } else {
                history.addFavorite({ key: '', name: bucket, bucket, region: regionNow, profileId, isFolder: true });
                toast.success(t('Added bucket root to Favorites'));
              }
            }}
          >
            {rootFavorite ? <StarIcon color="warning" /> : <StarBorderIcon />}
          </IconButton>
        </Tooltip>
        <Tooltip title={t('Version history, including deleted objects')}>
          <span>
            <IconButton
              aria-label={t('Version history')}
              disabled={!profileId}
              onClick={() => openDialog({ kind: 'versions', key: selected.size === 1 ? [...selected][0] : prefix })}
            >
              <HistoryIcon />
            </IconButton>
          </span>
        </Tooltip>
        <Tooltip title={t('Refresh')}>
          <span>
            <IconButton aria-label={t('Refresh')} disabled={listing.isLoading} onClick={() => listing.refresh()}>
              <RefreshIcon
                sx={
                  listing.isLoading
                    ? { animation: 'kel-spin 1s linear infinite', '@keyframes kel-spin': { to: { transform: 'rotate(360deg)' } } }
                    : undefined
                }
              />
            </IconButton>
          </span>
        </Tooltip>
      </Stack>

      <Stack direction="row" spacing={1} alignItems="center" sx={{ mb: 1, flexWrap: 'wrap', rowGap: 1 }}>
        <TextField
          size="small"
          type="search"
          placeholder={t('Search current folder...')}
          value={filter}
          onChange={(e) => {
            setFilter(e.target.value);
            cancelSearch();
            if (!e.target.value) setDeep(false);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && deep) void runDeepSearch(filter);
          }}
          slotProps={{ htmlInput: { 'aria-label': t('Search current folder...'), spellCheck: false } }}
          sx={{ width: 280 }}
        />
        <FormControlLabel
          control={
            <Checkbox
              size="small"
              checked={deep}
              onChange={(e) => {
                setDeep(e.target.checked);
                if (e.target.checked && filter.trim()) void runDeepSearch(filter);
                else cancelSearch();
              }}
            />
          }
          label={t('Deep Search')}
        />
        <Box sx={{ flex: 1 }} />
        {selected.size > 0 ? (
          <>
            <Chip label={t('{count} selected', { count: selected.size })} onDelete={() => setSelected(new Set())} />
            <Button size="small" startIcon={<DownloadIcon />} disabled={queueing} onClick={() => void downloadSelection()}>
              {t('Download')}
            </Button>
            <Button
              size="small"
              startIcon={<LinkIcon />}
              disabled={!profileId || folderSelected}
              onClick={() => openDialog({ kind: 'publicUrls', keys: [...selected] })}
            >
              {t('Copy public URLs')}
            </Button>
            <Button size="small" color="error" startIcon={<DeleteIcon />} onClick={() => openDialog({ kind: 'delete', keys: [...selected], name: null })}>
              {t('Delete')}
            </Button>
          </>
        ) : null}
        <Button size="small" startIcon={<CreateNewFolderIcon />} onClick={() => openDialog({ kind: 'newFolder' })}>
          {t('New Folder')}
        </Button>
        <Button size="small" variant="contained" startIcon={<UploadIcon />} disabled={queueing} onClick={(e) => setUploadMenu(e.currentTarget)}>
          {t('Upload')}
        </Button>
        <Menu anchorEl={uploadMenu} open={uploadMenu != null} onClose={() => setUploadMenu(null)}>
          <MenuItem onClick={() => void uploadFiles()}>{t('Files')}</MenuItem>
          <MenuItem onClick={() => void uploadFolders()}>{t('Folder')}</MenuItem>
          <MenuItem disabled={!profileId} onClick={() => { setUploadMenu(null); openDialog({ kind: 'urlImport' }); }}>
            {t('Import from URLs')}
          </MenuItem>
          <MenuItem disabled={!profileId} onClick={() => { setUploadMenu(null); openDialog({ kind: 'folderSync' }); }}>
            {t('Sync local folder...')}
          </MenuItem>
        </Menu>
      </Stack>

      {noData ? (
        <ErrorScreen bucket={bucket} error={listing.error ?? ''} onRetry={() => listing.refresh()} onHome={() => navigate('/')} />
      ) : (
        <>
          <ObjectTable
            rows={rows}
            selected={selected}
            sortField={sortField}
            sortDirection={sortDirection}
            isLoading={listing.isLoading || searching}
            hasMore={!deepShown && listing.hasMore}
            focusedKey={focusedKey}
            searchPrefix={deepShown ? prefix : null}
            onSort={onSort}
            onToggle={toggle}
            onToggleAll={() => {
              const all = rows.every((r) => selected.has(r.key));
              setSelected((s) => {
                const next = new Set(s);
                for (const r of rows) {
                  if (all) next.delete(r.key);
                  else next.add(r.key);
                }
                return next;
              });
            }}
            onOpenFolder={goTo}
            onPreview={(row, edit) => openDialog({ kind: 'preview', key: row.key, size: row.size, edit })}
            onProperties={(row) => openDialog({ kind: 'properties', key: row.key })}
            onMenu={(row, anchor, position) => setMenu({ row, anchor, position })}
            onEndReached={() => {
              if (!deepShown && listing.hasMore) void listing.loadMore();
            }}
          />
          {!deepShown && listing.hasMore ? (
            <Box sx={{ textAlign: 'center', mt: 1 }}>
              <Button size="small" disabled={listing.isLoadingMore || listing.isLoading} onClick={() => void listing.loadMore()}>
                {listing.isLoadingMore ? t('Loading more...') : t('Load more')}
              </Button>
            </Box>
          ) : null}
        </>
      )}
      {listing.error && listing.data ? (
        <Alert severity="error" sx={{ mt: 1 }}>
          {listing.error}
        </Alert>
      ) : null}

      <Menu
        open={menu != null}
        onClose={() => setMenu(null)}
        anchorEl={menu?.anchor ?? undefined}
        anchorReference={menu?.position ? 'anchorPosition' : 'anchorEl'}
        anchorPosition={menu?.position}
      >
        {menuItems}
      </Menu>

      {shownDialog?.kind === 'preview' ? (
        <ObjectViewer
          open
          onClose={closeDialog}
          bucketName={bucket}
          bucketRegion={regionNow}
          objectKey={shownDialog.key}
          objectSize={shownDialog.size}
          startInEditMode={shownDialog.edit}
          onSave={() => listing.refresh()}
          navigation={navigation}
          isSelected={selected.has(shownDialog.key)}
          onToggleSelect={() => toggle(shownDialog.key)}
        />
      ) : null}
      {shownDialog?.kind === 'urlImport' && profileId ? (
        <UrlImportDialog bucket={bucket} region={regionNow} prefix={prefix} profileId={profileId} onClose={closeDialog} />
      ) : null}
      {shownDialog?.kind === 'folderSync' && profileId ? (
        <FolderSyncDialog bucket={bucket} region={regionNow} prefix={prefix} profileId={profileId} onClose={closeDialog} />
      ) : null}
      <CreateFolderDialog
        open={shownDialog?.kind === 'newFolder'}
        onClose={closeDialog}
        bucket={bucket}
        region={regionNow}
        prefix={prefix}
        onCreated={() => listing.refresh()}
      />
      {shownDialog?.kind === 'rename' ? (
        <RenameDialog open onClose={closeDialog} bucket={bucket} region={regionNow} row={shownDialog.row} onRenamed={() => listing.refresh()} />
      ) : null}
      <DeleteDialog
        open={shownDialog?.kind === 'delete'}
        name={shownDialog?.kind === 'delete' ? shownDialog.name : null}
        count={shownDialog?.kind === 'delete' ? shownDialog.keys.length : 0}
        busy={deleting}
        onClose={() => !deleting && closeDialog()}
        onConfirm={() => shownDialog?.kind === 'delete' && void confirmDelete(shownDialog.keys)}
      />
      {profileId && shownDialog ? (
        <ObjectDialogs dialog={shownDialog} onClose={closeDialog} bucket={bucket} region={regionNow} prefix={prefix} profileId={profileId} />
      ) : null}
    </Box>
  );
}
