import { CircularProgress, Box } from '@mui/material';
import { lazy, Suspense, type ReactNode } from 'react';
import { Navigate, Route, Routes } from 'react-router-dom';
import { RootLayout } from './frame/RootLayout';
import { HomePage } from './pages/HomePage';
import { NotFoundPage } from './pages/NotFoundPage';

// Only the home page's code loads with the window; every other page loads when it is first opened.
const BucketPage = lazy(() => import('./browser/BucketPage'));
const SettingsPage = lazy(() => import('./pages/settings/SettingsPage').then((m) => ({ default: m.SettingsPage })));
const UploadsPage = lazy(() => import('./pages/transfers/TransfersPage').then((m) => ({ default: m.UploadsPage })));
const DownloadsPage = lazy(() => import('./pages/transfers/TransfersPage').then((m) => ({ default: m.DownloadsPage })));
const SearchPage = lazy(() => import('./pages/SearchPage').then((m) => ({ default: m.SearchPage })));
const RecentPage = lazy(() => import('./pages/HistoryPages').then((m) => ({ default: m.RecentPage })));
const SyncPage = lazy(() => import('./backups/SyncPage').then((m) => ({ default: m.SyncPage })));
const FavoritesPage = lazy(() => import('./pages/HistoryPages').then((m) => ({ default: m.FavoritesPage })));
const GuidePage = lazy(() => import('./guide/GuidePage'));

const pageFallback = (
  <Box sx={{ display: 'grid', placeItems: 'center', height: '100%' }}>
    <CircularProgress />
  </Box>
);

function Page({ children }: { children: ReactNode }) {
  return <Suspense fallback={pageFallback}>{children}</Suspense>;
}

export function App() {
  return (
    <RootLayout>
      <Routes>
        <Route path="/" element={<HomePage />} />
        <Route path="/settings" element={<Page><SettingsPage /></Page>} />
        <Route path="/uploads" element={<Page><UploadsPage /></Page>} />
        <Route path="/downloads" element={<Page><DownloadsPage /></Page>} />
        <Route path="/bucket" element={<Page><BucketPage /></Page>} />
        <Route path="/search" element={<Page><SearchPage /></Page>} />
        <Route path="/recent" element={<Page><RecentPage /></Page>} />
        <Route path="/favorites" element={<Page><FavoritesPage /></Page>} />
        <Route path="/sync" element={<Page><SyncPage /></Page>} />
        <Route path="/guide" element={<Page><GuidePage /></Page>} />
        <Route path="/jobs" element={<Navigate to="/sync" replace />} />
        <Route path="*" element={<NotFoundPage />} />
      </Routes>
    </RootLayout>
  );
}
