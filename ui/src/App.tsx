import { CircularProgress, Box } from '@mui/material';
import { lazy, Suspense } from 'react';
import { Navigate, Route, Routes } from 'react-router-dom';
import { RootLayout } from './frame/RootLayout';
import { FavoritesPage, RecentPage } from './pages/HistoryPages';
import { SearchPage } from './pages/SearchPage';
import { HomePage } from './pages/HomePage';
import { NotFoundPage } from './pages/NotFoundPage';
import { SettingsPage } from './pages/settings/SettingsPage';
import { DownloadsPage, UploadsPage } from './pages/transfers/TransfersPage';

const BucketPage = lazy(() => import('./browser/BucketPage'));
const pageFallback = (
  <Box sx={{ display: 'grid', placeItems: 'center', height: '100%' }}>
    <CircularProgress />
  </Box>
);

// Pages that later releases fill in; the frame is drawn around them already.
const LATER_ROUTES = ['/sync', '/guide'];

export function App() {
  return (
    <RootLayout>
      <Routes>
        <Route path="/" element={<HomePage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/uploads" element={<UploadsPage />} />
        <Route path="/downloads" element={<DownloadsPage />} />
        <Route
          path="/bucket"
          element={
            <Suspense fallback={pageFallback}>
              <BucketPage />
            </Suspense>
          }
        />
        <Route path="/search" element={<SearchPage />} />
        <Route path="/recent" element={<RecentPage />} />
        <Route path="/favorites" element={<FavoritesPage />} />
        {LATER_ROUTES.map((path) => (
          <Route key={path} path={path} element={null} />
        ))}
        <Route path="/jobs" element={<Navigate to="/sync" replace />} />
        <Route path="*" element={<NotFoundPage />} />
      </Routes>
    </RootLayout>
  );
}
