import { type ComponentProps, lazy, Suspense } from 'react';

// Parts of the frame that are not on the first screen: their code loads after the first paint.
const LazyProfileManagerDialog = lazy(() =>
  import('../profiles/ProfileManagerDialog').then((m) => ({ default: m.ProfileManagerDialog })),
);
const LazyQuickUploadDialog = lazy(() =>
  import('../quickUpload/QuickUploadDialog').then((m) => ({ default: m.QuickUploadDialog })),
);
const LazyTransferPanel = lazy(() => import('../pages/transfers/TransferPanel').then((m) => ({ default: m.TransferPanel })));
const LazyUpdateNotices = lazy(() => import('../updates/UpdateNotices').then((m) => ({ default: m.UpdateNotices })));

export function ProfileManagerDialog(props: ComponentProps<typeof LazyProfileManagerDialog>) {
  return (
    <Suspense fallback={null}>
      <LazyProfileManagerDialog {...props} />
    </Suspense>
  );
}

export function QuickUploadDialog() {
  return (
    <Suspense fallback={null}>
      <LazyQuickUploadDialog />
    </Suspense>
  );
}

export function TransferPanel() {
  return (
    <Suspense fallback={null}>
      <LazyTransferPanel />
    </Suspense>
  );
}

export function UpdateNotices() {
  return (
    <Suspense fallback={null}>
      <LazyUpdateNotices />
    </Suspense>
  );
}
