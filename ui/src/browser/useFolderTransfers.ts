import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { msg, useT } from '../i18n';
import { transferApi } from '../lib/api';
import { errorMessage, getShell } from '../lib/shell';
import { toast } from '../stores/toastStore';
import { useTransferStore } from '../stores/transferStore';
import { inBatches } from './actions';
import { folderRow, type ListingResult, objectRow, type ObjectRow, type S3Object } from './listing';
import { joinLocalPath, lastSegment, localName } from './paths';

const SELECTION_GONE = msg('The selection is no longer available. Select the items again.');

interface Options {
  bucket: string;
  region: string;
  prefix: string;
  profileId: string | null;
  locale: string;
  /** What the selection's keys can stand for: the folder's listing and the deep search's objects. */
  listed: ListingResult | null;
  found: S3Object[] | undefined;
  selected: Set<string>;
  onSelectionQueued(): void;
  /** A file counts as accessed once its download is queued. */
  onFileQueued(key: string): void;
}

/** Queues uploads into the folder and downloads out of it, each from the shell's file dialog. */
export function useFolderTransfers({ bucket, region, prefix, profileId, locale, listed, found, selected, onSelectionQueued, onFileQueued }: Options) {
  const t = useT();
  const navigate = useNavigate();
  const [queueing, setQueueing] = useState(false);

  const uploadFiles = async () => {
    const shell = await getShell().catch(() => null);
    if (!shell) return;
    const paths = await shell.dialog.open({ title: t('Select files to upload'), multiple: true });
    if (!paths || paths.length === 0) return;
    setQueueing(true);
    let count = 0;
    try {
      for (const path of paths) {
        const key = prefix + (localName(path) || 'uploaded-file');
        const id = (await transferApi.queueUpload(bucket, region, key, path, 0)) as string;
        useTransferStore.getState().addJob({
          id,
          profile_id: profileId ?? undefined,
          bucket,
          bucket_region: region,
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
    const shell = await getShell().catch(() => null);
    if (!shell) return;
    const paths = await shell.dialog.open({ title: t('Select folders to upload'), directory: true, multiple: true });
    if (!paths || paths.length === 0) return;
    setQueueing(true);
    try {
      let count = 0;
      for (const path of paths) count += (await transferApi.queueFolderUpload(bucket, region, prefix, path)) as number;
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
      await transferApi.queueDownload(bucket, region, row.key, path, row.size || 0, true);
      onFileQueued(row.key);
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
      const count = (await transferApi.queueFolderDownload(bucket, region, row.key, joinLocalPath(paths[0], lastSegment(row.key) || 'folder'))) as number;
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
    for (const p of listed?.common_prefixes ?? []) known.set(p, folderRow(p));
    for (const o of listed?.objects ?? []) known.set(o.key, objectRow(o, locale));
    for (const o of found ?? []) known.set(o.key, objectRow(o, locale));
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
          ? transferApi.queueFolderDownload(bucket, region, row.key, joinLocalPath(target, lastSegment(row.key) || 'folder'))
          : transferApi.queueDownload(bucket, region, row.key, joinLocalPath(target, lastSegment(row.key) || 'file'), row.size || 0, false),
      );
      const count = chosen.length;
      toast.success(count === 1 ? t('Queued {count} item for download.', { count }) : t('Queued {count} items for download.', { count }), undefined, {
        label: t('View'),
        onClick: () => navigate('/downloads'),
      });
      onSelectionQueued();
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      setQueueing(false);
    }
  };

  return { queueing, uploadFiles, uploadFolders, downloadFile, downloadFolder, downloadSelection };
}
