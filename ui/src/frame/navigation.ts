import type { NavigateFunction } from 'react-router-dom';
import { useAppStore } from '../stores/appStore';
import { useGuideStore } from '../stores/guideStore';

/** Adds (or activates) a tab for the path and shows it. */
export function openTab(navigate: NavigateFunction, path: string, title: string, icon: string): void {
  useAppStore.getState().addTab({ title, path, icon });
  navigate(path);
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
