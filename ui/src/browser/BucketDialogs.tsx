import { useState } from 'react';
import { FolderSyncDialog } from '../importDialogs/FolderSyncDialog';
import { UrlImportDialog } from '../importDialogs/UrlImportDialog';
import { useT } from '../i18n';
import { operationsApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import { type ObjectMetadataDialogs, ObjectDialogs } from '../objectDialogs/ObjectDialogs';
import { ObjectViewer } from '../preview/ObjectViewer';
import type { PreviewNavigation } from '../preview/usePreviewNavigation';
import { toast } from '../stores/toastStore';
import { expandForDelete } from './actions';
import { CreateFolderDialog, DeleteDialog, RenameDialog } from './FolderDialogs';
import type { ObjectRow } from './listing';

/** The one dialog the folder view shows at a time. */
export type Dialog =
  | { kind: 'preview'; key: string; size: number; edit: boolean }
  | { kind: 'newFolder' }
  | { kind: 'rename'; row: ObjectRow }
  | { kind: 'delete'; keys: string[]; name: string | null }
  | { kind: 'urlImport' }
  | { kind: 'folderSync' }
  | ObjectMetadataDialogs;

interface Props {
  dialog: Dialog | null;
  onClose(): void;
  bucket: string;
  region: string;
  prefix: string;
  profileId: string | null;
  navigation: PreviewNavigation;
  selected: Set<string>;
  onToggle(key: string): void;
  /** The folder's content changed: list it again. */
  onChanged(): void;
  onDeleted(): void;
}

export function BucketDialogs({ dialog, onClose, bucket, region, prefix, profileId, navigation, selected, onToggle, onChanged, onDeleted }: Props) {
  const t = useT();
  const [deleting, setDeleting] = useState(false);

  const confirmDelete = async (keys: string[]) => {
    setDeleting(true);
    try {
      let all: string[];
      try {
        all = await expandForDelete(bucket, region, keys, profileId);
      } catch (error) {
        toast.error(errorMessage(error));
        return;
      }
      if (all.length === 0) {
        toast.info(t('No items to delete'));
        onClose();
        return;
      }
      try {
        await operationsApi.deleteObjects(bucket, region, all, profileId);
      } catch (error) {
        toast.error(t('Bulk delete failed: {error}', { error: errorMessage(error) }));
        return;
      }
      const count = all.length;
      toast.success(count === 1 ? t('Successfully deleted {count} item', { count }) : t('Successfully deleted {count} items', { count }));
      onDeleted();
      onChanged();
      onClose();
    } finally {
      setDeleting(false);
    }
  };

  return (
    <>
      {dialog?.kind === 'preview' ? (
        <ObjectViewer
          open
          onClose={onClose}
          bucketName={bucket}
          bucketRegion={region}
          objectKey={dialog.key}
          objectSize={dialog.size}
          startInEditMode={dialog.edit}
          onSave={onChanged}
          navigation={navigation}
          isSelected={selected.has(dialog.key)}
          onToggleSelect={() => onToggle(dialog.key)}
        />
      ) : null}
      {dialog?.kind === 'urlImport' && profileId ? (
        <UrlImportDialog bucket={bucket} region={region} prefix={prefix} profileId={profileId} onClose={onClose} />
      ) : null}
      {dialog?.kind === 'folderSync' && profileId ? (
        <FolderSyncDialog bucket={bucket} region={region} prefix={prefix} profileId={profileId} onClose={onClose} />
      ) : null}
      <CreateFolderDialog open={dialog?.kind === 'newFolder'} onClose={onClose} bucket={bucket} region={region} prefix={prefix} onCreated={onChanged} />
      {dialog?.kind === 'rename' ? (
        <RenameDialog open onClose={onClose} bucket={bucket} region={region} row={dialog.row} onRenamed={onChanged} />
      ) : null}
      <DeleteDialog
        open={dialog?.kind === 'delete'}
        name={dialog?.kind === 'delete' ? dialog.name : null}
        count={dialog?.kind === 'delete' ? dialog.keys.length : 0}
        busy={deleting}
        onClose={() => !deleting && onClose()}
        onConfirm={() => dialog?.kind === 'delete' && void confirmDelete(dialog.keys)}
      />
      {profileId && dialog ? (
        <ObjectDialogs dialog={dialog} onClose={onClose} bucket={bucket} region={region} prefix={prefix} profileId={profileId} />
      ) : null}
    </>
  );
}
