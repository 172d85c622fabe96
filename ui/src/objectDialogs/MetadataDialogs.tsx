import {
  Alert,
  Autocomplete,
  Box,
  Button,
  Chip,
  CircularProgress,
  MenuItem,
  Select,
  Tab,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  Tabs,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { lastSegment } from '../browser/paths';
import { BaseDialog } from '../components/BaseDialog';
import { type Translator, localeTag, msg, useLanguage, useT } from '../i18n';
import { operationsApi } from '../lib/api';
import { formatSize } from '../lib/format';
import { errorMessage } from '../lib/shell';
import { toast } from '../stores/toastStore';

export interface ObjectMetadata {
  key: string;
  size: number;
  last_modified?: string | null;
  content_type?: string | null;
  e_tag?: string | null;
  storage_class?: string | null;
  user_metadata?: Record<string, string>;
}

const CONTENT_TYPES = [
  'text/html',
  'text/plain',
  'text/css',
  'text/csv',
  'application/json',
  'application/javascript',
  'application/xml',
  'application/pdf',
  'application/octet-stream',
  'image/jpeg',
  'image/png',
  'image/svg+xml',
  'audio/mpeg',
  'video/mp4',
];

interface ObjectPlace {
  open: boolean;
  onClose(): void;
  bucket: string;
  region: string;
  objectKey: string;
}

/** A counter that marks every request; an answer for an older mark or a closed dialog is dropped. */
function useRequestMark(open: boolean) {
  const mark = useRef(0);
  useEffect(() => {
    if (!open) mark.current++;
  }, [open]);
  useEffect(() => () => void mark.current++, []);
  return {
    next: () => ++mark.current,
    current: (value: number) => value === mark.current,
  };
}

const GROUPS: Record<string, string> = {
  AllUsers: msg('Everyone (public access)'),
  AuthenticatedUsers: msg('Any authenticated user'),
  LogDelivery: msg('Log delivery'),
};

/** A predefined group named in words; another address is shown as it is. */
function groupName(uri: string | null | undefined, translate: Translator): string {
  if (!uri) return '';
  const known = GROUPS[uri.slice(uri.lastIndexOf('/') + 1)];
  return known ? translate(known) : uri;
}

export function PropertiesDialog({ open, onClose, bucket, region, objectKey }: ObjectPlace) {
  const t = useT();
  const [tab, setTab] = useState(0);
  const [meta, setMeta] = useState<ObjectMetadata | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [contentType, setContentType] = useState('');
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const marks = useRequestMark(open);

  const load = async () => {
    const mark = marks.next();
    setMeta(null);
    setLoadError(null);
    try {
      const answer = (await operationsApi.getObjectMetadata(bucket, region, objectKey)) as ObjectMetadata;
      if (!marks.current(mark)) return;
      setMeta(answer);
      setContentType(answer.content_type || 'application/octet-stream');
    } catch (error) {
      if (!marks.current(mark)) return;
      const text = errorMessage(error);
      setLoadError(
        text.includes('Access Denied') || text.includes('403')
          ? t('Access Denied: You do not have permission to view metadata.')
          : t('Failed to load properties: {error}', { error: text }),
      );
    }
  };

  useEffect(() => {
    if (open) void load();
    else {
      setTab(0);
      setMeta(null);
      setSaveError(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, objectKey]);

  const trimmed = contentType.trim();
  const canSave = meta != null && trimmed !== '' && trimmed !== (meta.content_type ?? '') && !saving;
  const save = async () => {
    setSaving(true);
    setSaveError(null);
    try {
      await operationsApi.setObjectContentType(bucket, region, objectKey, trimmed);
      await load();
      toast.success(t('Content-Type updated'), t('{key} now uses {contentType}', { key: objectKey, contentType: trimmed }));
    } catch (error) {
      setSaveError(errorMessage(error));
    } finally {
      setSaving(false);
    }
  };

  const row = (label: string, value: React.ReactNode) => (
    <TableRow>
      <TableCell sx={{ fontWeight: 700, width: 140 }}>{t(label)}</TableCell>
      <TableCell sx={{ wordBreak: 'break-all' }}>{value}</TableCell>
    </TableRow>
  );

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={saving}
      title={t('Properties: {name}', { name: lastSegment(objectKey) })}
      maxWidth="sm"
      actions={
        <>
          <Button onClick={onClose} disabled={saving}>
            {t('Close')}
          </Button>
          <Button variant="contained" disabled={!canSave} onClick={() => void save()}>
            {saving ? t('Saving…') : t('Save Content-Type')}
          </Button>
        </>
      }
    >
      {loadError ? <Alert severity="error">{loadError}</Alert> : null}
      {!meta && !loadError ? <Typography>{t('Loading metadata...')}</Typography> : null}
      {meta ? (
        <>
          <Tabs value={tab} onChange={(_, value) => setTab(value)} sx={{ mb: 1 }}>
            <Tab label={t('General')} />
            <Tab label={t('Metadata')} />
          </Tabs>
          {tab === 0 ? (
            <>
              <Table size="small">
                <TableBody>
                  {row(msg('Key'), meta.key || objectKey)}
                  {row(msg('Size'), formatSize(meta.size ?? 0))}
                  {row(
                    msg('Content Type'),
                    <Autocomplete
                      freeSolo
                      options={CONTENT_TYPES}
                      inputValue={contentType}
                      onInputChange={(_, value) => setContentType(value)}
                      renderInput={(params) => (
                        <TextField
                          {...params}
                          size="small"
                          placeholder="application/octet-stream"
                          slotProps={{ htmlInput: { ...params.inputProps, 'aria-label': t('Object Content-Type') } }}
                        />
                      )}
                    />,
                  )}
                  {row(msg('Modified'), meta.last_modified ?? '')}
                  {row(msg('ETag (MD5)'), meta.e_tag || '-')}
                  {row(msg('Storage Class'), <Chip size="small" label={meta.storage_class || 'STANDARD'} />)}
                </TableBody>
              </Table>
              <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }}>
                {t('Updating Content-Type copies the object in place to replace its metadata. Versioned buckets may create a new object version.')}
              </Typography>
              {saveError ? <Alert severity="error" sx={{ mt: 1 }}>{saveError}</Alert> : null}
            </>
          ) : Object.keys(meta.user_metadata ?? {}).length === 0 ? (
            <Typography>{t('No user metadata found.')}</Typography>
          ) : (
            <Table size="small">
              <TableBody>
                {Object.entries(meta.user_metadata ?? {}).map(([name, value]) => (
                  <TableRow key={name}>
                    <TableCell sx={{ fontWeight: 700 }}>{name}</TableCell>
                    <TableCell>{value}</TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          )}
        </>
      ) : null}
    </BaseDialog>
  );
}

interface Grant {
  display_name?: string | null;
  email_address?: string | null;
  uri?: string | null;
  id?: string | null;
  grantee_type?: string | null;
  permission?: string | null;
}

interface PermissionsView {
  status: string;
  message?: string | null;
  owner_display_name?: string | null;
  owner_id?: string | null;
  grants?: Grant[];
  target_count?: number;
}

export const CANNED_ACLS: [string, string][] = [
  ['private', msg('Private')],
  ['public-read', msg('Public read')],
  ['public-read-write', msg('Public read and write')],
  ['authenticated-read', msg('Authenticated read')],
  ['bucket-owner-read', msg('Bucket owner read')],
  ['bucket-owner-full-control', msg('Bucket owner full control')],
  ['aws-exec-read', msg('AWS exec read')],
];

export function PermissionsDialog({ open, onClose, bucket, region, objectKey, isFolder }: ObjectPlace & { isFolder: boolean }) {
  const t = useT();
  const language = useLanguage();
  const [view, setView] = useState<PermissionsView | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [acl, setAcl] = useState('');
  const [saving, setSaving] = useState(false);
  const marks = useRequestMark(open);

  const load = async () => {
    const mark = marks.next();
    setLoading(true);
    setError(null);
    try {
      const answer = (await operationsApi.getObjectPermissions(bucket, region, objectKey, isFolder)) as PermissionsView;
      if (marks.current(mark)) setView(answer);
    } catch (failure) {
      if (marks.current(mark)) setError(errorMessage(failure));
    } finally {
      if (marks.current(mark)) setLoading(false);
    }
  };

  useEffect(() => {
    if (open) {
      setAcl('');
      setView(null);
      void load();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, objectKey]);

  const available = view?.status === 'available';
  const save = async () => {
    setSaving(true);
    try {
      const answer = (await operationsApi.setObjectPermissions(bucket, region, objectKey, isFolder, acl)) as { affected_count: number };
      const count = answer.affected_count;
      toast.success(count === 1 ? t('Updated permissions for {count} object.', { count }) : t('Updated permissions for {count} objects.', { count }));
      await load();
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setSaving(false);
    }
  };
  const count = view?.target_count ?? 0;

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={saving}
      title={t('Permissions: {name}', { name: lastSegment(objectKey) })}
      maxWidth="md"
      actions={
        <>
          <Button onClick={onClose} disabled={saving}>
            {t('Cancel')}
          </Button>
          <Button variant="contained" disabled={!available || !acl || !!error || loading || saving} onClick={() => void save()}>
            {saving ? t('Saving...') : t('Save')}
          </Button>
        </>
      }
    >
      {loading && !view ? (
        <Box sx={{ display: 'flex', gap: 1, alignItems: 'center' }}>
          <CircularProgress size={18} />
          <Typography>{t('Loading permissions...')}</Typography>
        </Box>
      ) : null}
      {error ? <Alert severity="error" sx={{ mb: 1 }}>{error}</Alert> : null}
      {view && !available ? (
        <Alert severity={view.status === 'unsupported' ? 'warning' : 'error'}>
          {view.message || t('ACL permissions are not available for this object.')}
        </Alert>
      ) : null}
      {view && available ? (
        <>
          {isFolder ? (
            <Alert severity="info" sx={{ mb: 1 }}>
              {t(
                count === 1
                  ? msg('The grants shown are from one object in this folder. Saving applies the selected ACL to {count} object under this folder.')
                  : msg('The grants shown are from one object in this folder. Saving applies the selected ACL to {count} objects under this folder.'),
                { count: count.toLocaleString(localeTag(language)) },
              )}
            </Alert>
          ) : null}
          <Typography sx={{ mb: 1 }}>
            <b>{t('Owner')}:</b> {view.owner_display_name || view.owner_id || t('Unknown')}
          </Typography>
          <Typography variant="body2" sx={{ mb: 0.5 }}>
            {t('New permissions')}
          </Typography>
          <Select size="small" fullWidth displayEmpty value={acl} onChange={(e) => setAcl(e.target.value)} sx={{ mb: 2 }} inputProps={{ 'aria-label': t('New permissions') }}>
            <MenuItem value="" disabled>
              {t('Choose permissions')}
            </MenuItem>
            {CANNED_ACLS.map(([value, label]) => (
              <MenuItem key={value} value={value}>
                {t(label)}
              </MenuItem>
            ))}
          </Select>
          {(view.grants ?? []).length === 0 ? (
            <Typography>{t('No grants found.')}</Typography>
          ) : (
            <Table size="small">
              <TableHead>
                <TableRow>
                  <TableCell>{t('Grantee')}</TableCell>
                  <TableCell>{t('Type')}</TableCell>
                  <TableCell>{t('Permission')}</TableCell>
                </TableRow>
              </TableHead>
              <TableBody>
                {(view.grants ?? []).map((grant, i) => (
                  <TableRow key={i}>
                    <TableCell>{grant.display_name || grant.email_address || groupName(grant.uri, t) || grant.id || t('Unknown')}</TableCell>
                    <TableCell>{grant.grantee_type || '-'}</TableCell>
                    <TableCell>{grant.permission || '-'}</TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          )}
        </>
      ) : null}
    </BaseDialog>
  );
}
