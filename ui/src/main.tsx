import './fonts';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router-dom';
import { App } from './App';
import { routeOf } from './frame/navigation';
import { languageReady } from './i18n';

// The window opens "/index.html"; the router knows the page as "/".
const route = routeOf(window.location.pathname);
if (route !== window.location.pathname) {
  window.history.replaceState(window.history.state, '', route + window.location.search + window.location.hash);
}

void languageReady().then(() =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <BrowserRouter>
        <App />
      </BrowserRouter>
    </StrictMode>,
  ),
);
