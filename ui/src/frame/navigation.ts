import type { NavigateFunction } from 'react-router-dom';
import { useAppStore } from '../stores/appStore';
import { useGuideStore } from '../stores/guideStore';

/** The app's own pages: the title and icon of their tab, wherever they are opened from. */
export const PAGE_TABS = {
  '/': { title: 'Home', icon: 'home' },
  '/favorites': { title: 'Favorites', icon: 'star' },
  '/recent': { title: 'Recent', icon: 'recent' },
  '/downloads': { title: 'Downloads', icon: 'download' },
  '/uploads': { title: 'Uploads', icon: 'upload' },
  '/sync': { title: 'Sync', icon: 'sync' },
  '/settings': { title: 'Settings', icon: 'settings' },
} as const;

export type PagePath = keyof typeof PAGE_TABS;

/** Adds (or activates) a tab for the path and shows it. */
export function openTab(navigate: NavigateFunction, path: string, title: string, icon: string): void {
  useAppStore.getState().addTab({ title, path, icon });
  navigate(path);
}

/** Opens one of the app's own pages in a tab with the page's title and icon. */
export function openPage(navigate: NavigateFunction, path: PagePath): void {
  const tab = PAGE_TABS[path];
  openTab(navigate, path, tab.title, tab.icon);
}

/**
 * The search box's tab rule: an open tab with the path wins; otherwise the active
 * non-home tab is reused when no reuse icon is given or it carries that icon.
 */
export function openLocation(
  navigate: NavigateFunction,
  path: string,
  title: string,
  icon: string,
  reuseIcon?: string,
): void {
  const app = useAppStore.getState();
  const existing = app.tabs.find((t) => t.path === path);
  const active = app.tabs.find((t) => t.id === app.activeTabId);
  if (existing) {
    app.setActiveTab(existing.id);
  } else if (active && active.id !== 'home' && (!reuseIcon || active.icon === reuseIcon)) {
    app.updateTab(active.id, { title, path, icon });
  } else {
    app.addTab({ title, path, icon });
  }
  navigate(path);
}

export function openGuide(navigate: NavigateFunction, section?: string): void {
  if (section) useGuideStore.getState().setSection(section);
  useAppStore.getState().addTab({ title: 'Guide', path: '/guide', icon: 'guide' });
  navigate('/guide');
}

/**
 * The route a served page path stands for: the shell serves the application for
 * "/index.html", "/settings.html" and "/bucket/" alike, the routes are "/", "/settings", "/bucket".
 */
export function routeOf(pathname: string): string {
  let path = pathname.length > 1 ? pathname.replace(/\/+$/, '') : pathname;
  if (path.endsWith('.html')) path = path.slice(0, -'.html'.length);
  return path === '/index' || path === '' ? '/' : path;
}
