import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { browserStorage } from '../lib/storage';

export interface Tab {
  id: string;
  title: string;
  path: string;
  icon: string;
}

export type ThemeMode = 'light' | 'dark' | 'system';

export const HOME_TAB: Tab = { id: 'home', title: 'Explorer', path: '/', icon: 'cloud' };

interface AppState {
  themeMode: ThemeMode;
  sidebarOpen: boolean;
  sidebarWidth: number;
  tabs: Tab[];
  activeTabId: string | null;
  discoveredRegions: Record<string, string>;
  addTab(tab: Omit<Tab, 'id'> & { id?: string }): void;
  /** A further tab even when one shows the same path ("New Tab"). */
  addNewTab(tab: Omit<Tab, 'id'>): void;
  removeTab(id: string): void;
  updateTab(id: string, changes: Partial<Omit<Tab, 'id'>>): void;
  setActiveTab(id: string | null): void;
  setDiscoveredRegion(bucket: string, region: string): void;
  clearDiscoveredRegions(): void;
  resetApp(): void;
  setThemeMode(mode: ThemeMode): void;
  toggleSidebar(): void;
  setSidebarOpen(open: boolean): void;
  setSidebarWidth(width: number): void;
}

function newTabId(): string {
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export const useAppStore = create<AppState>()(
  persist(
    (set, get) => ({
      themeMode: 'system',
      sidebarOpen: true,
      sidebarWidth: 280,
      tabs: [HOME_TAB],
      activeTabId: 'home',
      discoveredRegions: {},
      addTab: (tab) => {
        const existing = get().tabs.find((t) => t.path === tab.path);
        if (existing) {
          set({ activeTabId: existing.id });
          return;
        }
        const added: Tab = {
          ...tab,
          title: tab.path.includes('view=discovery') ? 'Buckets' : tab.title,
          id: newTabId(),
        };
        set((s) => ({ tabs: [...s.tabs, added], activeTabId: added.id }));
      },
      addNewTab: (tab) => {
        const added: Tab = { ...tab, id: newTabId() };
        set((s) => ({ tabs: [...s.tabs, added], activeTabId: added.id }));
      },
      removeTab: (id) =>
        set((s) => {
          const tabs = s.tabs.filter((t) => t.id !== id);
          const activeTabId = s.activeTabId === id ? (tabs.at(-1)?.id ?? null) : s.activeTabId;
          return { tabs, activeTabId };
        }),
      updateTab: (id, changes) => set((s) => ({ tabs: s.tabs.map((t) => (t.id === id ? { ...t, ...changes } : t)) })),
      setActiveTab: (activeTabId) => set({ activeTabId }),
      setDiscoveredRegion: (bucket, region) =>
        set((s) => ({ discoveredRegions: { ...s.discoveredRegions, [bucket]: region } })),
      clearDiscoveredRegions: () => set({ discoveredRegions: {} }),
      resetApp: () => set({ tabs: [HOME_TAB], activeTabId: 'home', discoveredRegions: {} }),
      setThemeMode: (themeMode) => set({ themeMode }),
      toggleSidebar: () => set((s) => ({ sidebarOpen: !s.sidebarOpen })),
      setSidebarOpen: (sidebarOpen) => set({ sidebarOpen }),
      setSidebarWidth: (sidebarWidth) => set({ sidebarWidth }),
    }),
    {
      // index.html reads themeMode under this name to draw the frame's outline in the right theme.
      name: 'kel-data-app-v2',
      storage: createJSONStorage(() => browserStorage),
      partialize: (s) => ({
        themeMode: s.themeMode,
        sidebarOpen: s.sidebarOpen,
        sidebarWidth: s.sidebarWidth,
        tabs: s.tabs,
        activeTabId: s.activeTabId,
        discoveredRegions: s.discoveredRegions,
      }),
    },
  ),
);
