import { Alert, Box, Button, Chip, CircularProgress, Stack, Typography, useTheme } from '@mui/material';
import { useCallback, useEffect, useRef, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { DiscardChangesDialog } from '../components/DiscardChangesDialog';
import { t, useT } from '../i18n';
import { objectApi } from '../lib/api';
import { copyToClipboard } from '../lib/clipboard';
import { errorMessage } from '../lib/shell';
import { useSettingsStore } from '../stores/settingsStore';
import { toast } from '../stores/toastStore';
import { CodeEditor } from './CodeEditor';
import { ImageViewer } from './ImageViewer';
import { editorLanguage, extensionOf, previewKind, type PreviewKind } from './kinds';
import type { PreviewNavigation } from './usePreviewNavigation';

const LOAD_TIMEOUT_MS = 120_000;
const MIB = 1024 * 1024;

export interface ObjectViewerProps {
  open: boolean;
  onClose(): void;
  bucketName: string;
  bucketRegion: string;
  objectKey: string;
  objectSize: number;
  onSave?(): void;
  startInEditMode?: boolean;
  navigation?: PreviewNavigation;
  isSelected?: boolean;
  onToggleSelect?(): void;
}

interface Loaded {
  kind: PreviewKind;
  contentType: string | null;
  url: string | null;
  text: string | null;
  etag: string | null;
  profileId: string | null;
}

/** The text of the size limit refusal: the size in MiB to two decimals, the limit in whole MB. */
export function tooLargeMessage(size: number, limitMb: number): string {
  return t('File is too large to preview ({size} MB). Increase the {limit} MB text preview limit in Settings or download it.', {
    size: (size / MIB).toFixed(2),
    limit: Math.round(limitMb),
  });
}

// A save refused because the object changed on the server since it was read.
const CONFLICT = /changed since it was opened|PreconditionFailed|\bstatus 412\b/;

const TYPING = 'input, textarea, [contenteditable="true"], video, audio, iframe, embed, object, .monaco-editor';

export function ObjectViewer(props: ObjectViewerProps) {
  const { open, onClose, bucketName, bucketRegion, objectKey, objectSize, onSave, startInEditMode, navigation } = props;
  const t = useT();
  const theme = useTheme();
  const limitMb = useSettingsStore((s) => s.maxTextPreviewSizeMb);
  const name = objectKey.slice(objectKey.lastIndexOf('/') + 1);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState('');
  const [editing, setEditing] = useState(!!startInEditMode);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  // A reload asked for by the user: after a conflict it goes on editing, after a discard it shows the text.
  const modeAfterLoad = useRef<'edit' | 'view' | null>(null);
  const [discard, setDiscard] = useState<'close' | 'cancel' | null>(null);
  const [pdfLoading, setPdfLoading] = useState(false);
  const loadNumber = useRef(0);

  useEffect(() => {
    if (!open) return;
    const number = ++loadNumber.current;
    const mine = () => number === loadNumber.current;
    setLoaded(null);
    setError(null);
    setSaveError(null);
    setLoading(true);
    setEditing(modeAfterLoad.current ? modeAfterLoad.current === 'edit' : !!startInEditMode);
    modeAfterLoad.current = null;
    const timer = setTimeout(() => {
      if (!mine()) return;
      loadNumber.current++;
      setLoading(false);
      setError(t('Loading timed out. Please try again.'));
    }, LOAD_TIMEOUT_MS);
    (async () => {
      let contentType: string | null = null;
      let size = objectSize;
      try {
        const meta = (await objectApi.getObjectMetadata(bucketName, bucketRegion, objectKey)) as { content_type?: string | null; size?: number };
        contentType = meta.content_type ?? null;
        if (typeof meta.size === 'number') size = meta.size;
      } catch (failure) {
        console.warn('metadata unavailable', failure);
      }
      if (!mine()) return;
      const kind = previewKind(name, contentType);
      const base: Loaded = { kind, contentType, url: null, text: null, etag: null, profileId: null };
      if (kind === 'binary') throw new Error(t('This object is not previewable in the app. Please download it to inspect locally.'));
      if (kind === 'text') {
        const limit = limitMb * MIB;
        if (size > limit) throw new Error(tooLargeMessage(size, limitMb));
        const answer = (await objectApi.getObjectContent(bucketName, bucketRegion, objectKey, limit)) as {
          content: string;
          e_tag?: string | null;
          profile_id?: string | null;
        };
        if (!mine()) return;
        setLoaded({ ...base, text: answer.content, etag: answer.e_tag ?? null, profileId: answer.profile_id ?? null });
        setWorking(answer.content);
      } else {
        const url = await objectApi.getPresignedUrl(bucketName, bucketRegion, objectKey, 3600);
        if (!mine()) return;
        setPdfLoading(kind === 'pdf');
        setLoaded({ ...base, url });
      }
    })()
      .catch((failure) => mine() && setError(errorMessage(failure)))
      .finally(() => {
        if (mine()) {
          clearTimeout(timer);
          setLoading(false);
        }
      });
    return () => {
      clearTimeout(timer);
      loadNumber.current++;
    };
    // A new key, a retry or reopening loads again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucketName, bucketRegion, objectKey, retry]);

  useEffect(() => {
    if (!pdfLoading) return;
    const timer = setTimeout(() => setPdfLoading(false), 5000);
    return () => clearTimeout(timer);
  }, [pdfLoading]);

  const dirty = loaded?.text != null && working !== loaded.text;

  const save = async () => {
    if (!loaded?.etag || !dirty || saving) return;
    setSaving(true);
    setSaveError(null);
    try {
      const etag = (await objectApi.putObjectContent(bucketName, bucketRegion, objectKey, working, loaded.etag, loaded.profileId)) as string;
      setLoaded({ ...loaded, etag, text: working });
      toast.success(t('File Saved'), t('{name} saved successfully', { name }));
      onSave?.();
    } catch (failure) {
      setSaveError(errorMessage(failure));
    } finally {
      setSaving(false);
    }
  };

  const requestClose = useCallback(() => {
    if (saving) return;
    if (editing && dirty) setDiscard('close');
    else onClose();
  }, [saving, editing, dirty, onClose]);

  const cancelEdit = () => {
    if (dirty) setDiscard('cancel');
    else setEditing(false);
  };

  const conflict = saveError != null && CONFLICT.test(saveError);
  const reloadFromServer = async () => {
    try {
      await copyToClipboard(working);
      toast.info(t('Your edits were copied to the clipboard.'));
    } catch (failure) {
      toast.error(errorMessage(failure, t('Failed to copy content')));
      return;
    }
    modeAfterLoad.current = 'edit';
    setRetry((r) => r + 1);
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || e.repeat || editing || navigation?.busy) return;
    const target = e.target as HTMLElement;
    if (target.closest(TYPING)) return;
    if (e.key === 'ArrowLeft' && navigation?.hasPrevious) navigation.navigate('previous');
    else if (e.key === 'ArrowRight' && navigation?.hasNext) navigation.navigate('next');
    else if (e.key === ' ' && props.onToggleSelect && !target.closest('button')) props.onToggleSelect();
    else return;
    e.preventDefault();
  };

  if (loaded?.kind === 'image' || (loaded == null && !error && previewKind(name) === 'image' && loading)) {
    return (
      <ImageViewer
        key={`${name}|${loaded?.url ?? ''}|${retry}|${open}`}
        open={open}
        name={name}
        url={loaded?.url ?? null}
        error={error}
        onClose={onClose}
        onRetry={() => setRetry((r) => r + 1)}
        index={navigation?.index ?? 0}
        total={navigation?.total ?? 1}
        onPrevious={navigation?.hasPrevious ? () => navigation.navigate('previous') : undefined}
        onNext={navigation?.hasNext ? () => navigation.navigate('next') : undefined}
        navigationLabel="file"
        navigationBusy={navigation?.busy}
        navigationError={navigation?.error}
        isSelected={props.isSelected}
        onToggleSelect={props.onToggleSelect}
      />
    );
  }

  const ext = extensionOf(name);
  const showNavigation = navigation && (navigation.total > 1 || navigation.hasNext);
  // Saved edits do not hold the user on this file; unsaved ones do.
  const holding = editing && dirty;
  const navDisabled = !!navigation?.busy || holding;
  const title = (
    <Stack direction="row" spacing={1} alignItems="center">
      <span>{name}</span>
      {ext ? <Chip size="small" label={ext.toUpperCase()} /> : null}
    </Stack>
  );

  const actions =
    loaded?.text != null ? (
      <>
        <Button
          onClick={() =>
            copyToClipboard(editing ? working : (loaded.text ?? ''))
              .then(() => toast.info(t('Copied'), t('Content copied to clipboard')))
              .catch((failure) => toast.error(errorMessage(failure, t('Failed to copy content'))))
          }
        >
          {t('Copy')}
        </Button>
        {editing ? (
          <>
            <Button onClick={cancelEdit} disabled={saving}>
              {t('Cancel')}
            </Button>
            <Button variant="contained" disabled={saving || !dirty || !loaded.etag} onClick={() => void save()}>
              {saving ? t('Saving...') : t('Save Changes')}
            </Button>
          </>
        ) : (
          <Button variant="contained" onClick={() => setEditing(true)}>
            {t('Edit File')}
          </Button>
        )}
      </>
    ) : null;

  let body: React.ReactNode;
  if (loading) body = <Typography color="text.secondary">{t('Fetching content...')}</Typography>;
  else if (error) body = <Alert severity="error" variant="filled">{error}</Alert>;
  else if (!loaded) body = null;
  else if (loaded.kind === 'video')
    body = (
      <video controls src={loaded.url ?? undefined} style={{ maxWidth: '100%', maxHeight: '100%' }}>
        {t('Your browser does not support the video tag.')}
      </video>
    );
  else if (loaded.kind === 'audio')
    body = (
      <audio controls src={loaded.url ?? undefined} style={{ width: '100%', maxWidth: 720 }}>
        {t('Your browser does not support the audio tag.')}
      </audio>
    );
  else if (loaded.kind === 'pdf')
    body = (
      <Box sx={{ position: 'relative', height: '100%' }}>
        <iframe
          title={name}
          src={`${loaded.url}#toolbar=0&navpanes=0&view=FitH`}
          style={{ border: 0, width: '100%', height: '100%' }}
          onLoad={() => setPdfLoading(false)}
        />
        {pdfLoading ? (
          <Box sx={{ position: 'absolute', inset: 0, display: 'grid', placeItems: 'center', bgcolor: 'background.paper' }}>
            <Typography>{t('Loading PDF...')}</Typography>
          </Box>
        ) : null}
      </Box>
    );
  else if (loaded.kind === 'text')
    body = (
      <Stack sx={{ height: '100%' }} spacing={1}>
        {!loaded.etag ? <Alert severity="warning">{t('This provider did not return an ETag. Download or copy the text to edit it safely.')}</Alert> : null}
        {saveError ? (
          <Alert
            severity="error"
            action={
              conflict ? (
                <Button color="inherit" size="small" onClick={() => void reloadFromServer()}>
                  {t('Reload from server')}
                </Button>
              ) : undefined
            }
          >
            {saveError}
          </Alert>
        ) : null}
        <CodeEditor
          value={working}
          language={editorLanguage(name, loaded.contentType)}
          readOnly={!editing || saving}
          dark={theme.palette.mode === 'dark'}
          onChange={setWorking}
        />
      </Stack>
    );
  else body = <Typography>{t('Preview not available for this file type')}</Typography>;

  return (
    <>
      <BaseDialog
        open={open}
        onClose={requestClose}
        closeDisabled={saving}
        title={title}
        maxWidth="lg"
        fullWidth
        sx={{ '& .MuiDialog-paper': { height: '80vh', maxHeight: 1000 } }}
        actions={
          <Stack direction="row" spacing={1} alignItems="center" sx={{ width: '100%' }}>
            {showNavigation || props.onToggleSelect ? (
              <Stack direction="row" spacing={1} alignItems="center" role="group" aria-label={t('Preview controls')}>
                {props.onToggleSelect ? (
                  <Button size="small" variant={props.isSelected ? 'contained' : 'outlined'} aria-label={t('Select file')} aria-pressed={!!props.isSelected} onClick={props.onToggleSelect}>
                    {props.isSelected ? t('Selected') : t('Select')}
                  </Button>
                ) : null}
                {showNavigation && navigation ? (
                  <>
                    <Button size="small" aria-label={t('Previous file')} disabled={navDisabled || !navigation.hasPrevious} onClick={() => navigation.navigate('previous')}>
                      {t('Previous')}
                    </Button>
                    <Typography variant="body2" aria-label={t('Preview position')}>
                      {navigation.index + 1}
                      {' / '}
                      {navigation.total}
                    </Typography>
                    <Button size="small" aria-label={t('Next file')} disabled={navDisabled || !navigation.hasNext} onClick={() => navigation.navigate('next')}>
                      {t('Next')}
                    </Button>
                  </>
                ) : null}
                <Typography variant="caption" color="text.secondary">
                  {holding && showNavigation ? t('Finish editing before navigating.') : navigation?.busy ? t('Looking for the next previewable file...') : (navigation?.error ?? '')}
                </Typography>
              </Stack>
            ) : null}
            <Box sx={{ flex: 1 }} />
            {actions}
          </Stack>
        }
      >
        <Box onKeyDown={onKeyDown} tabIndex={-1} sx={{ height: '100%', display: 'flex', flexDirection: 'column', outline: 'none' }}>
          {loading ? <CircularProgress size={20} sx={{ mb: 1 }} /> : null}
          {body}
        </Box>
      </BaseDialog>
      <DiscardChangesDialog
        open={discard != null}
        onKeep={() => setDiscard(null)}
        onDiscard={() => {
          const reason = discard;
          setDiscard(null);
          if (reason === 'close') onClose();
          else {
            // The server's current text, which may be newer than the one the edits started from.
            setWorking(loaded?.text ?? '');
            modeAfterLoad.current = 'view';
            setRetry((r) => r + 1);
          }
        }}
      />
    </>
  );
}
