import { type ComponentType, lazy, Suspense } from 'react';

// Settles once the first frame is on screen: a frame callback runs before that paint, a task queued from it after.
const firstPaint = new Promise<void>((resolve) => {
  requestAnimationFrame(() => setTimeout(resolve, 0));
});

// Parts of the frame that are not on the first screen: their code loads after the first paint.
function deferred<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const Lazy = lazy(async () => {
    await firstPaint;
    return { default: await load() };
  }) as unknown as ComponentType<P>;
  return function Deferred(props: P) {
    return (
      <Suspense fallback={null}>
        <Lazy {...props} />
      </Suspense>
    );
  };
}

export const ProfileManagerDialog = deferred(() =>
  import('../profiles/ProfileManagerDialog').then((m) => m.ProfileManagerDialog),
);
export const QuickUploadDialog = deferred(() => import('../quickUpload/QuickUploadDialog').then((m) => m.QuickUploadDialog));
export const TransferPanel = deferred(() => import('../pages/transfers/TransferPanel').then((m) => m.TransferPanel));
export const UpdateNotices = deferred(() => import('../updates/UpdateNotices').then((m) => m.UpdateNotices));
