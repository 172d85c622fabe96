import { Navigate, Route, Routes } from 'react-router-dom';
import { RootLayout } from './frame/RootLayout';
import { HomePage } from './pages/HomePage';
import { NotFoundPage } from './pages/NotFoundPage';
import { SettingsPage } from './pages/settings/SettingsPage';
import { DownloadsPage, UploadsPage } from './pages/transfers/TransfersPage';

// Pages that later releases fill in; the frame is drawn around them already.
const LATER_ROUTES = ['/bucket', '/sync', '/search', '/recent', '/favorites', '/guide'];

export function App() {
  return (
    <RootLayout>
      <Routes>
        <Route path="/" element={<HomePage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/uploads" element={<UploadsPage />} />
        <Route path="/downloads" element={<DownloadsPage />} />
        {LATER_ROUTES.map((path) => (
          <Route key={path} path={path} element={null} />
        ))}
        <Route path="/jobs" element={<Navigate to="/sync" replace />} />
        <Route path="*" element={<NotFoundPage />} />
      </Routes>
    </RootLayout>
  );
}
