import { Alert, Box, Button, Typography } from '@mui/material';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { localeTag, useLanguage, useT } from '../i18n';
import { preloadEditor } from '../preview/editorLoader';
import { usePreviewNavigation } from '../preview/usePreviewNavigation';
import { useAppStore } from '../stores/appStore';
import { useHistoryStore } from '../stores/historyStore';
import { useActiveProfile } from '../stores/profileStore';
import { toast } from '../stores/toastStore';
import { BucketDialogs, type Dialog } from './BucketDialogs';
import { ErrorScreen } from './ErrorScreen';
import { FolderActions } from './FolderActions';
import { FolderHeader } from './FolderHeader';
import { compareRows, folderRow, matchesFilter, objectRow, type SortDirection, type SortField } from './listing';
import { type MenuTarget, ObjectMenu } from './ObjectMenu';
import { ObjectTable } from './ObjectTable';
import { lastSegment, parentOf } from './paths';
import { useAutoRefresh } from './useAutoRefresh';
import { useFolderClipboard } from './useFolderClipboard';
import { useFolderSearch } from './useFolderSearch';
import { useFolderTransfers } from './useFolderTransfers';
import { useObjectListing } from './useObjectListing';
import { useRevealTarget } from './useRevealTarget';
import { useShortcutKeys } from './useShortcutKeys';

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
  const locale = localeTag(language);

  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [focusedKey, setFocusedKey] = useState<string | null>(null);
  const search = useFolderSearch(bucket, regionNow, prefix, viewKey);
  const [menu, setMenu] = useState<MenuTarget | null>(null);
  const [dialog, setDialogState] = useState<(Dialog & { viewKey: string }) | null>(null);
  const history = useHistoryStore();

  const openDialog = useCallback((next: Dialog) => setDialogState({ ...next, viewKey }), [viewKey]);
  const closeDialog = useCallback(() => setDialogState(null), []);
  const shownDialog = dialog && dialog.viewKey === viewKey ? dialog : null;
  const clearSelection = () => setSelected(new Set());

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
    setMenu(null);
    setDialogState(null);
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

  useAutoRefresh(bucket, listing);

  const deepShown = search.result;
  const rows = useMemo(() => {
    const data = listing.data;
    if (deepShown) return deepShown.objects.map((o) => objectRow(o, locale)).sort((a, b) => compareRows(a, b, sortField, sortDirection));
    if (!data) return [];
    // While a deep search has no answer yet the folder shows in full.
    const shownFilter = search.deep ? '' : search.deferredFilter;
    const folders = data.common_prefixes.filter((p) => matchesFilter(p, shownFilter)).map(folderRow);
    // The folder's own marker object is the folder itself, not a row in it.
    const objects = data.objects
      .filter((o) => o.key !== prefix && matchesFilter(o.key, shownFilter))
      .map((o) => objectRow(o, locale));
    return [...folders, ...objects].sort((a, b) => compareRows(a, b, sortField, sortDirection));
  }, [listing.data, deepShown, search.deep, search.deferredFilter, locale, sortField, sortDirection, prefix]);

  const revealed = useCallback((key: string) => {
    setSelected(new Set([key]));
    setFocusedKey(key);
  }, []);
  useRevealTarget(profileId, bucket, prefix, listing, revealed);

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

  const place = { bucket, region: regionNow, prefix, profileId };
  const { copySelection, paste } = useFolderClipboard({
    ...place,
    selected,
    clearSelection,
    onCrossCopy: (items) => openDialog({ kind: 'crossCopy', items }),
    onPasted: () => listing.refresh(),
  });
  const openDelete = () => selected.size > 0 && openDialog({ kind: 'delete', keys: [...selected], name: null });
  useShortcutKeys({ copySelection, paste: () => void paste(), openDelete });

  const transfers = useFolderTransfers({
    ...place,
    locale,
    listed: listing.data,
    found: deepShown?.objects,
    selected,
    onSelectionQueued: clearSelection,
    onFileQueued: rememberFile,
  });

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
    context: JSON.stringify([viewKey, sortField, sortDirection, search.deferredFilter, search.deep]),
    key: previewKey,
    open: previewKey != null,
    hasMore: !deepShown && listing.hasMore,
    filter: search.deferredFilter,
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

  const noData = !listing.data && !listing.isLoading && listing.error;

  return (
    <Box sx={{ p: 2, display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0, boxSizing: 'border-box' }}>
      <FolderHeader
        {...place}
        loading={listing.isLoading}
        onUp={() => (prefix ? goTo(parentOf(prefix)) : navigate('/'))}
        onGo={goTo}
        onVersions={() => openDialog({ kind: 'versions', key: selected.size === 1 ? [...selected][0] : prefix })}
        onRefresh={() => listing.refresh()}
      />
      <FolderActions
        search={search}
        selected={selected}
        queueing={transfers.queueing}
        profileId={profileId}
        onClearSelection={clearSelection}
        onDownloadSelection={() => void transfers.downloadSelection()}
        onPublicUrls={() => openDialog({ kind: 'publicUrls', keys: [...selected] })}
        onDeleteSelection={() => openDialog({ kind: 'delete', keys: [...selected], name: null })}
        onNewFolder={() => openDialog({ kind: 'newFolder' })}
        onUploadFiles={() => void transfers.uploadFiles()}
        onUploadFolders={() => void transfers.uploadFolders()}
        onImportUrls={() => openDialog({ kind: 'urlImport' })}
        onFolderSync={() => openDialog({ kind: 'folderSync' })}
      />

      {noData ? (
        <ErrorScreen bucket={bucket} error={listing.error ?? ''} onRetry={() => listing.refresh()} onHome={() => navigate('/')} />
      ) : (
        <>
          <ObjectTable
            rows={rows}
            selected={selected}
            sortField={sortField}
            sortDirection={sortDirection}
            isLoading={listing.isLoading || search.searching}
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

      <ObjectMenu
        menu={menu}
        onClose={() => setMenu(null)}
        bucket={bucket}
        region={regionNow}
        openDialog={openDialog}
        onDownload={(row) => void transfers.downloadFile(row)}
        onDownloadFolder={(row) => void transfers.downloadFolder(row)}
        onDelete={(row) => {
          setSelected(new Set([row.key]));
          openDialog({ kind: 'delete', keys: [row.key], name: lastSegment(row.key) });
        }}
      />
      <BucketDialogs
        {...place}
        dialog={shownDialog}
        onClose={closeDialog}
        navigation={navigation}
        selected={selected}
        onToggle={toggle}
        onChanged={() => listing.refresh()}
        onDeleted={clearSelection}
      />
    </Box>
  );
}
