import type { DrawerProps } from '@mui/material';
import { type ComponentType, lazy, Suspense, useState } from 'react';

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

export const QuickUploadDialog = deferred(() => import('../quickUpload/QuickUploadDialog').then((m) => m.QuickUploadDialog));
export const TransferPanel = deferred(() => import('../pages/transfers/TransferPanel').then((m) => m.TransferPanel));
export const UpdateNotices = deferred(() => import('../updates/UpdateNotices').then((m) => m.UpdateNotices));
// Only a narrow window has the drawer, closed at first: mounted closed, it still slides in when opened.
export const NavigationDrawer = deferred(() => import('@mui/material/Drawer').then((m) => m.default as ComponentType<DrawerProps>));

// Dialogs the window opens closed: their code loads the first time one opens, and it stays
// mounted after, so closing still plays its transition.
function loadedOnOpen<P extends object>(
  load: () => Promise<ComponentType<P>>,
  isOpen: (props: P) => boolean,
): ComponentType<P> {
  const Lazy = lazy(async () => ({ default: await load() })) as unknown as ComponentType<P>;
  return function LoadedOnOpen(props: P) {
    const [opened, setOpened] = useState(false);
    const open = isOpen(props);
    if (open && !opened) setOpened(true);
    if (!open && !opened) return null;
    return (
      <Suspense fallback={null}>
        <Lazy {...props} />
      </Suspense>
    );
  };
}

export const ProfileManagerDialog = loadedOnOpen(
  () => import('../profiles/ProfileManagerDialog').then((m) => m.ProfileManagerDialog),
  (props) => props.open,
);
export const AboutDialog = loadedOnOpen(
  () => import('./AboutDialog').then((m) => m.AboutDialog),
  (props) => props.open,
);
// The toast stack loads with the first toast and stays after, so the last one still slides out.
export const Toasts = loadedOnOpen(
  () => import('../components/Toasts').then((m) => m.Toasts),
  (props: { open: boolean }) => props.open,
);
export const BucketActionDialog = loadedOnOpen(
  () => import('../pages/BucketActionDialog').then((m) => m.BucketActionDialog),
  (props) => props.action !== null,
);
