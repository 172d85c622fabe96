import CloudQueueIcon from '@mui/icons-material/CloudQueue';
import DownloadIcon from '@mui/icons-material/Download';
import HistoryIcon from '@mui/icons-material/History';
import HomeIcon from '@mui/icons-material/Home';
import InfoOutlinedIcon from '@mui/icons-material/InfoOutlined';
import MenuBookIcon from '@mui/icons-material/MenuBook';
import SettingsIcon from '@mui/icons-material/Settings';
import StarIcon from '@mui/icons-material/Star';
import StarBorderIcon from '@mui/icons-material/StarBorder';
import SyncIcon from '@mui/icons-material/Sync';
import {
  Box,
  Button,
  Divider,
  IconButton,
  List,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  Skeleton,
  Tooltip,
  Typography,
} from '@mui/material';
import { useLocation, useNavigate, useSearchParams } from 'react-router-dom';
import { useBuckets } from '../hooks/useBuckets';
import { msg, useT } from '../i18n';
import { bucketRoute } from '../lib/s3Address';
import { useHistoryStore } from '../stores/historyStore';
import { useProfileStore } from '../stores/profileStore';
import { type PagePath, openGuide, openPage, openTab } from './navigation';

export const SIDEBAR_WIDTH = 260;
export const ALWAYS_AVAILABLE = ['/', '/sync', '/settings', '/guide'];

const MAIN_ENTRIES: { label: string; path: PagePath; Icon: typeof HomeIcon }[] = [
  { label: msg('Home'), path: '/', Icon: HomeIcon },
  { label: msg('Favorites'), path: '/favorites', Icon: StarIcon },
  { label: msg('Recent'), path: '/recent', Icon: HistoryIcon },
  { label: msg('Downloads'), path: '/downloads', Icon: DownloadIcon },
  { label: msg('Backup'), path: '/sync', Icon: SyncIcon },
];

function BucketSection() {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const profileId = useProfileStore((s) => s.activeProfileId);
  const favorites = useHistoryStore((s) => s.favorites);
  const { buckets, isLoading, error, fetchBuckets } = useBuckets({ enabled: Boolean(profileId) });
  const openBucket = location.pathname === '/bucket' ? params.get('name') : null;

  const isFavorite = (name: string) =>
    favorites.some((f) => f.key === '' && f.bucket === name && f.profileId === profileId);
  const toggleFavorite = (name: string, region: string) => {
    if (!profileId) return;
    const history = useHistoryStore.getState();
    if (isFavorite(name)) history.removeFavorite('', name, profileId);
    else history.addFavorite({ key: '', name, bucket: name, region, profileId, isFolder: true });
  };

  return (
    <Box
      sx={{
        flex: 1,
        minHeight: 0,
        display: 'flex',
        flexDirection: 'column',
        opacity: profileId ? 1 : 0.5,
        pointerEvents: profileId ? 'auto' : 'none',
      }}
      aria-disabled={profileId ? undefined : true}
    >
      <Typography variant="overline" sx={{ px: 2, pt: 1, color: 'text.secondary' }}>
        {t('Buckets ({count})', { count: profileId ? buckets.length : 0 })}
      </Typography>
      <Box sx={{ flex: 1, overflowY: 'auto' }}>
        {!profileId ? (
          <Typography variant="body2" color="text.secondary" sx={{ px: 2 }}>
            {t('Select a profile to view buckets')}
          </Typography>
        ) : isLoading ? (
          [0, 1, 2].map((i) => <Skeleton key={i} variant="text" sx={{ mx: 2, height: 32 }} />)
        ) : buckets.length === 0 ? (
          <Box sx={{ px: 2 }}>
            {error ? (
              <Typography variant="body2" color="error" role="alert" sx={{ overflowWrap: 'anywhere' }}>
                {error}
              </Typography>
            ) : (
              <Typography variant="body2" color="text.secondary">
                {t('No buckets found')}
              </Typography>
            )}
            <Button size="small" onClick={() => void fetchBuckets(true)} disabled={isLoading}>
              {t('Explore')}
            </Button>
          </Box>
        ) : (
          <List dense disablePadding>
            {buckets.map((bucket) => {
              const region = bucket.region || 'us-east-1';
              const favorite = isFavorite(bucket.name);
              return (
                <ListItemButton
                  key={bucket.name}
                  selected={openBucket === bucket.name}
                  onClick={() => openTab(navigate, bucketRoute(bucket.name, region), bucket.name, 'bucket')}
                  sx={{ pr: 0.5 }}
                >
                  <ListItemIcon sx={{ minWidth: 30 }}>
                    <CloudQueueIcon fontSize="small" />
                  </ListItemIcon>
                  <ListItemText primary={bucket.name} slotProps={{ primary: { noWrap: true } }} />
                  <Tooltip title={favorite ? t('Remove from Favorites') : t('Add bucket root to Favorites')}>
                    <IconButton
                      size="small"
                      aria-label={
                        favorite
                          ? t('Remove {name} from Favorites', { name: bucket.name })
                          : t('Add {name} to Favorites', { name: bucket.name })
                      }
                      onClick={(e) => {
                        e.stopPropagation();
                        toggleFavorite(bucket.name, region);
                      }}
                    >
                      {favorite ? <StarIcon fontSize="small" color="warning" /> : <StarBorderIcon fontSize="small" />}
                    </IconButton>
                  </Tooltip>
                </ListItemButton>
              );
            })}
          </List>
        )}
      </Box>
    </Box>
  );
}

export function Sidebar({ onAbout }: { onAbout: () => void }) {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  const route = location.pathname + location.search;
  const isCurrent = (path: string) =>
    path === '/' ? location.pathname === '/' && !new URLSearchParams(location.search).has('view') : route === path;

  return (
    <Box sx={{ width: SIDEBAR_WIDTH, height: '100%', display: 'flex', flexDirection: 'column', bgcolor: 'background.paper' }}>
      <List dense>
        {MAIN_ENTRIES.map(({ label, path, Icon }) => {
          const disabled = !hasProfiles && !ALWAYS_AVAILABLE.includes(path);
          const item = (
            <ListItemButton
              key={path}
              selected={isCurrent(path)}
              disabled={disabled}
              onClick={() => openPage(navigate, path)}
            >
              <ListItemIcon sx={{ minWidth: 34 }}>
                <Icon fontSize="small" />
              </ListItemIcon>
              <ListItemText primary={t(label)} />
            </ListItemButton>
          );
          return disabled ? (
            <Tooltip key={path} title={t('Create a profile first')} placement="right">
              <span>{item}</span>
            </Tooltip>
          ) : (
            item
          );
        })}
      </List>
      <Divider />
      <BucketSection />
      <Divider />
      <List dense>
        <ListItemButton
          selected={isCurrent('/settings')}
          onClick={() => openPage(navigate, '/settings')}
        >
          <ListItemIcon sx={{ minWidth: 34 }}>
            <SettingsIcon fontSize="small" />
          </ListItemIcon>
          <ListItemText primary={t('Settings')} />
        </ListItemButton>
        <ListItemButton selected={isCurrent('/guide')} onClick={() => openGuide(navigate)}>
          <ListItemIcon sx={{ minWidth: 34 }}>
            <MenuBookIcon fontSize="small" />
          </ListItemIcon>
          <ListItemText primary={t('Guide')} />
        </ListItemButton>
        <ListItemButton onClick={onAbout}>
          <ListItemIcon sx={{ minWidth: 34 }}>
            <InfoOutlinedIcon fontSize="small" />
          </ListItemIcon>
          <ListItemText primary={t('About')} />
        </ListItemButton>
      </List>
    </Box>
  );
}
