import { Divider, Menu, MenuItem } from '@mui/material';
import { useT } from '../i18n';
import { copyToClipboard } from '../lib/clipboard';
import { previewKind } from '../preview/kinds';
import { useHistoryStore } from '../stores/historyStore';
import { useActiveProfile } from '../stores/profileStore';
import { toast } from '../stores/toastStore';
import type { Dialog } from './BucketDialogs';
import type { ObjectRow } from './listing';
import { endpointLink, lastSegment } from './paths';

export interface MenuTarget {
  row: ObjectRow;
  anchor: HTMLElement | null;
  /** Where a right click opened it; without one it hangs from the anchor. */
  position?: { top: number; left: number };
}

interface Props {
  menu: MenuTarget | null;
  onClose(): void;
  bucket: string;
  region: string;
  openDialog(dialog: Dialog): void;
  onDownload(row: ObjectRow): void;
  onDownloadFolder(row: ObjectRow): void;
  onDelete(row: ObjectRow): void;
}

async function copyText(text: string, success: string, failure: string) {
  try {
    await copyToClipboard(text);
    toast.success(success);
  } catch {
    toast.error(failure);
  }
}

/** What can be done with one row: opened from its menu button or a right click. */
export function ObjectMenu({ menu, onClose, bucket, region, openDialog, onDownload, onDownloadFolder, onDelete }: Props) {
  const t = useT();
  const profile = useActiveProfile();
  const profileId = profile?.id ?? null;
  const history = useHistoryStore();
  const favorite = (key: string) => profileId != null && history.favorites.some((f) => f.key === key && f.bucket === bucket && f.profileId === profileId);

  const itemsFor = (row: ObjectRow) => {
    const kind = row.isFolder ? null : previewKind(row.name);
    const items: (JSX.Element | null)[] = [
      kind && kind !== 'binary' ? <MenuItem key="preview" onClick={() => { onClose(); openDialog({ kind: 'preview', key: row.key, size: row.size, edit: false }); }}>{t('Preview')}</MenuItem> : null,
      !row.isFolder ? <MenuItem key="download" onClick={() => { onClose(); onDownload(row); }}>{t('Download')}</MenuItem> : null,
      kind === 'text' ? <MenuItem key="edit" onClick={() => { onClose(); openDialog({ kind: 'preview', key: row.key, size: row.size, edit: true }); }}>{t('Edit')}</MenuItem> : null,
      row.isFolder ? <MenuItem key="download-folder" onClick={() => { onClose(); onDownloadFolder(row); }}>{t('Download Folder')}</MenuItem> : null,
      <MenuItem key="properties" onClick={() => { onClose(); openDialog({ kind: 'properties', key: row.key }); }}>{t('Properties')}</MenuItem>,
      !row.isFolder ? <MenuItem key="versions" onClick={() => { onClose(); openDialog({ kind: 'versions', key: row.key }); }}>{t('Version history')}</MenuItem> : null,
      !row.isFolder ? <MenuItem key="public" onClick={() => { onClose(); openDialog({ kind: 'publicUrls', keys: [row.key] }); }}>{t('Copy public URL')}</MenuItem> : null,
      <MenuItem key="permissions" onClick={() => { onClose(); openDialog({ kind: 'permissions', key: row.key, isFolder: row.isFolder }); }}>{t('Permissions')}</MenuItem>,
      favorite(row.key) ? (
        <MenuItem key="fav" onClick={() => { onClose(); history.removeFavorite(row.key, bucket, profileId ?? undefined); toast.success(t('Removed from favorites')); }}>{t('Remove from Favorites')}</MenuItem>
      ) : (
        <MenuItem key="fav" onClick={() => { onClose(); if (profileId) history.addFavorite({ key: row.key, name: lastSegment(row.key), bucket, region, profileId, isFolder: row.isFolder }); toast.success(t('Added to favorites')); }}>{t('Add to Favorites')}</MenuItem>
      ),
      !row.isFolder ? <MenuItem key="presigned" onClick={() => { onClose(); openDialog({ kind: 'presigned', key: row.key }); }}>{t('Get Presigned URL')}</MenuItem> : null,
      <Divider key="d1" />,
      <MenuItem key="copy-name" onClick={() => { onClose(); const name = lastSegment(row.key); void copyText(name, t('Copied filename: {name}', { name }), t('Failed to copy filename')); }}>{t('Copy Filename')}</MenuItem>,
      <MenuItem key="copy-key" onClick={() => { onClose(); void copyText(row.key, t('Copied key: {key}', { key: row.key }), t('Failed to copy key')); }}>{t('Copy Key')}</MenuItem>,
      <MenuItem key="copy-link" onClick={() => { onClose(); const path = endpointLink(profile, bucket, row.key); void copyText(path, t('Copied: {path}', { path }), t('Failed to copy link')); }}>{t('Copy link')}</MenuItem>,
      <Divider key="d2" />,
      <MenuItem key="rename" onClick={() => { onClose(); openDialog({ kind: 'rename', row }); }}>{t('Rename')}</MenuItem>,
      <MenuItem key="delete" sx={{ color: 'error.main' }} onClick={() => { onClose(); onDelete(row); }}>{t('Delete')}</MenuItem>,
    ];
    return items.filter(Boolean);
  };

  return (
    <Menu
      open={menu != null}
      onClose={onClose}
      anchorEl={menu?.anchor ?? undefined}
      anchorReference={menu?.position ? 'anchorPosition' : 'anchorEl'}
      anchorPosition={menu?.position}
    >
      {menu ? itemsFor(menu.row) : null}
    </Menu>
  );
}
