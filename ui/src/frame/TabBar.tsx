import AddIcon from '@mui/icons-material/Add';
import CloseIcon from '@mui/icons-material/Close';
import { Box, IconButton, Typography } from '@mui/material';
import { Tooltip } from '../components/Tooltip';
import { useEffect, useRef } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { msg, useT } from '../i18n';
import { type Tab, useAppStore } from '../stores/appStore';
import { TabIcon } from './icons';

const TRANSLATED_TITLES = new Set([
  msg('Explorer'),
  msg('Buckets'),
  msg('Home'),
  msg('Favorites'),
  msg('Recent'),
  msg('Downloads'),
  msg('Uploads'),
  msg('Settings'),
  msg('Guide'),
]);

function bucketOf(path: string): string | null {
  const [pathname, search = ''] = path.split('?');
  return pathname === '/bucket' ? new URLSearchParams(search).get('name') : null;
}

const sameBucket = (a: string, b: string) => bucketOf(a) !== null && bucketOf(a) === bucketOf(b);

export function TabBar() {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const tabs = useAppStore((s) => s.tabs);
  const activeTabId = useAppStore((s) => s.activeTabId);
  const route = location.pathname + location.search;
  const activeRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const app = useAppStore.getState();
    const active = app.tabs.find((tab) => tab.id === app.activeTabId);
    if (active?.path === route) return;
    const match = app.tabs.find((tab) => tab.path === route);
    if (match) app.setActiveTab(match.id);
    // Moving through the folders of the bucket a tab shows: the tab follows, so coming back opens that folder.
    else if (active && sameBucket(active.path, route)) app.updateTab(active.id, { path: route });
    else app.setActiveTab(null);
  }, [route]);

  // In a narrow window the strip scrolls; the active tab must not sit past its edge,
  // also when the window shrinks under it.
  useEffect(() => {
    const reveal = () => activeRef.current?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
    reveal();
    window.addEventListener('resize', reveal);
    return () => window.removeEventListener('resize', reveal);
  }, [activeTabId, tabs.length]);

  const title = (tab: Tab) =>
    tab.title === 'Sync' ? t('Backup') : TRANSLATED_TITLES.has(tab.title) ? t(tab.title) : tab.title;

  const close = (tab: Tab) => {
    const app = useAppStore.getState();
    if (tab.id === app.activeTabId) {
      const others = app.tabs.filter((x) => x.id !== tab.id);
      const last = others.at(-1);
      if (last) navigate(last.path);
    }
    app.removeTab(tab.id);
  };

  return (
    <Box
      role="tablist"
      sx={{ display: 'flex', alignItems: 'stretch', borderBottom: 1, borderColor: 'divider', bgcolor: 'background.paper', overflowX: 'auto', minHeight: 36 }}
    >
      {tabs.map((tab) => {
        const active = tab.id === activeTabId;
        return (
          <Box
            key={tab.id}
            ref={active ? activeRef : undefined}
            role="tab"
            aria-selected={active}
            onClick={() => navigate(tab.path)}
            sx={{
              width: 140,
              flexShrink: 0,
              display: 'flex',
              alignItems: 'center',
              gap: 0.75,
              px: 1,
              cursor: 'pointer',
              borderRight: 1,
              borderColor: 'divider',
              borderBottom: 2,
              borderBottomColor: active ? 'primary.main' : 'transparent',
              bgcolor: active ? 'action.selected' : 'transparent',
              '&:hover': { bgcolor: 'action.hover' },
            }}
          >
            <TabIcon name={tab.icon} sx={{ fontSize: 16 }} color={active ? 'primary' : 'action'} />
            <Typography variant="body2" noWrap sx={{ flex: 1 }} title={title(tab)}>
              {title(tab)}
            </Typography>
            {tabs.length > 1 ? (
              <IconButton
                size="small"
                aria-label={t('Close')}
                onClick={(e) => {
                  e.stopPropagation();
                  close(tab);
                }}
                sx={{ p: 0.25 }}
              >
                <CloseIcon sx={{ fontSize: 14 }} />
              </IconButton>
            ) : null}
          </Box>
        );
      })}
      <Tooltip title={t('New Tab')}>
        <IconButton
          size="small"
          aria-label={t('New Tab')}
          onClick={() => {
            useAppStore.getState().addNewTab({ title: 'Explorer', path: '/', icon: 'cloud' });
            navigate('/');
          }}
          sx={{ mx: 0.5 }}
        >
          <AddIcon fontSize="small" />
        </IconButton>
      </Tooltip>
    </Box>
  );
}
