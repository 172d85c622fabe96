import './fonts';
import { CssBaseline } from '@mui/material';
import { ThemeProvider } from '@mui/material/styles';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { buildTheme } from './frame/theme';
import { languageReady } from './i18n';
import { NotFoundPage } from './pages/NotFoundPage';

// The page the shell serves for any path it does not know.
void languageReady().then(() =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <ThemeProvider theme={buildTheme('light')}>
        <CssBaseline />
        <NotFoundPage />
      </ThemeProvider>
    </StrictMode>,
  ),
);
