import { getShell } from './shell';

export const PINNED_DESTINATIONS_EVENT = 'pinned-destinations-changed';
export const QUICK_UPLOAD_QUEUED_EVENT = 'quick-upload-queued';
export const QUICK_UPLOAD_REQUEST_EVENT = 'quick-upload-request';
export const SYNC_CHANGED_EVENT = 'sync-changed';
export const SYNC_PROGRESS_EVENT = 'sync-progress';
export const TRANSFER_UPDATE_EVENT = 'transfer-update';
export const TRANSFER_ADDED_EVENT = 'transfer-added';
export const OPEN_GUIDE_EVENT = 'open-guide';
export const UPDATE_CHANGED_EVENT = 'update://changed';
export const UPDATE_CONFIRM_EVENT = 'update://confirm';

export const COLLECTOR_PORT = 19644;

/** Server and virtual-machine image sources stay hidden in this build. */
export function serverImagesShown(): boolean {
  return false;
}

/**
 * Subscribes to a back-end event. Registration completes asynchronously; when the
 * returned function runs first, the listener is removed as soon as it is registered.
 */
export function listenEvent(
  event: string,
  handler: (payload: unknown) => void,
  onError?: (error: unknown) => void,
): () => void {
  let disposed = false;
  let unlisten: (() => void) | null = null;
  getShell()
    .then((shell) => {
      const remove = shell.listen(event, handler);
      if (disposed) remove();
      else unlisten = remove;
    })
    .catch((error) => onError?.(error));
  return () => {
    disposed = true;
    unlisten?.();
    unlisten = null;
  };
}
