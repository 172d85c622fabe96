import { Box, CircularProgress, CssBaseline, useMediaQuery } from '@mui/material';
import { ThemeProvider } from '@mui/material/styles';
import { type ReactNode, useEffect, useMemo, useState } from 'react';
import { useLocation } from 'react-router-dom';
import { useAppStore } from '../stores/appStore';
import { useProfileDialogStore } from '../stores/profileDialogStore';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { useTransferStore } from '../stores/transferStore';
import {
  AboutDialog,
  NavigationDrawer,
  ProfileManagerDialog,
  QuickUploadDialog,
  Toasts,
  TransferPanel,
  UpdateNotices,
} from './deferred';
import { EmptyStart } from './EmptyStart';
import { ALWAYS_AVAILABLE, SIDEBAR_WIDTH, Sidebar } from './Sidebar';
import { StatusBar } from './StatusBar';
import { TabBar } from './TabBar';
import { TopBar } from './TopBar';
import { buildTheme } from './theme';
import { useStartup } from './useStartup';

export function RootLayout({ children }: { children: ReactNode }) {
  const ready = useStartup();
  const location = useLocation();
  const themeMode = useAppStore((s) => s.themeMode);
  const prefersDark = useMediaQuery('(prefers-color-scheme: dark)');
  const narrow = useMediaQuery('(max-width:900px)');
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  const dialogOpen = useProfileDialogStore((s) => s.open);
  // The transfer list needs a column of its own; folded to its header it fits a strip above the status bar.
  const panelOpen = useTransferStore((s) => s.isPanelOpen);
  const panelBeside = !narrow && panelOpen;
  const hideDialog = useProfileDialogStore((s) => s.hide);
  // The panel's code loads with the first transfer: a window that transfers nothing never holds it.
  const anyTransfer = useTransferStore((s) => s.jobs.length > 0);
  const anyToast = useToastStore((s) => s.toasts.length > 0);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [overlayOpen, setOverlayOpen] = useState(false);

  const theme = useMemo(
    () => buildTheme(themeMode === 'system' ? (prefersDark ? 'dark' : 'light') : themeMode),
    [themeMode, prefersDark],
  );

  useEffect(() => {
    if (narrow) setOverlayOpen(false);
  }, [narrow, location.pathname]);

  // "/jobs" only forwards to "/sync", which is always available.
  const needsProfile = !ALWAYS_AVAILABLE.includes(location.pathname) && location.pathname !== '/jobs';
  const openAbout = () => {
    setOverlayOpen(false);
    setAboutOpen(true);
  };
  const sidebar = <Sidebar onAbout={openAbout} />;

  let main: ReactNode = children;
  if (!ready) {
    main = (
      <Box sx={{ height: '100%', display: 'grid', placeItems: 'center' }}>
        <CircularProgress />
      </Box>
    );
  } else if (!hasProfiles && needsProfile) {
    main = <EmptyStart />;
  }

  return (
    <ThemeProvider theme={theme}>
      <CssBaseline />
      <Box sx={{ height: '100vh', display: 'flex', flexDirection: 'column', overflow: 'hidden' }}>
        <TopBar narrow={narrow} onMenu={() => setOverlayOpen((o) => !o)} />
        <TabBar />
        {/* The room between the tab bar and the status bar: the strip below the page takes a third of it at most. */}
        <Box sx={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column' }}>
          <Box sx={{ flex: 1, minHeight: 0, display: 'flex' }}>
            {narrow ? (
              <NavigationDrawer open={overlayOpen} onClose={() => setOverlayOpen(false)}>
                {sidebar}
              </NavigationDrawer>
            ) : (
              <Box sx={{ width: SIDEBAR_WIDTH, flexShrink: 0, borderRight: 1, borderColor: 'divider' }}>{sidebar}</Box>
            )}
            <Box
              component="main"
              sx={{ flex: 1, minWidth: 0, overflow: 'auto', boxSizing: 'border-box' }}
            >
              <UpdateNotices />
              {main}
            </Box>
            {ready && anyTransfer && panelBeside ? <TransferPanel dock="side" /> : null}
          </Box>
          {ready && anyTransfer && !panelBeside ? <TransferPanel dock="bottom" /> : null}
        </Box>
        <StatusBar wide={!narrow} />
      </Box>
      <Toasts open={anyToast} />
      {ready ? <QuickUploadDialog /> : null}
      <ProfileManagerDialog open={dialogOpen} onClose={hideDialog} />
      <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} />
    </ThemeProvider>
  );
}
