import DeleteSweepIcon from '@mui/icons-material/DeleteSweep';
import FolderIcon from '@mui/icons-material/Folder';
import InsertDriveFileIcon from '@mui/icons-material/InsertDriveFile';
import StarIcon from '@mui/icons-material/Star';
import StorageIcon from '@mui/icons-material/Storage';
import {
  Box,
  Button,
  IconButton,
  List,
  ListItem,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  Paper,
  Stack,
  Tooltip,
  Typography,
} from '@mui/material';
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { openTab } from '../frame/navigation';
import { msg, useT } from '../i18n';
import { ageText } from '../lib/age';
import { useAppStore } from '../stores/appStore';
import { type HistoryItem, useHistoryStore } from '../stores/historyStore';
import { useActiveProfile } from '../stores/profileStore';

/** Opens a history entry: a folder itself, a file's folder, in a tab titled after the entry. */
function useOpenHistoryItem() {
  const navigate = useNavigate();
  const profile = useActiveProfile();
  const regions = useAppStore((s) => s.discoveredRegions);
  return (item: HistoryItem) => {
    const region = item.region || regions[item.bucket] || profile?.region || '';
    const prefix = item.isFolder ? item.key : item.key.slice(0, item.key.lastIndexOf('/') + 1);
    const query = new URLSearchParams({ name: item.bucket });
    if (region) query.set('region', region);
    if (prefix) query.set('prefix', prefix);
    const path = `/bucket?${query.toString()}`;
    const folderTab = item.isFolder && item.key !== '';
    openTab(navigate, path, folderTab ? item.name : item.bucket, folderTab ? 'folder' : 'bucket');
  };
}

function Heading({ title, subtitle, onClear }: { title: string; subtitle: string; onClear?: () => void }) {
  const t = useT();
  return (
    <Stack direction="row" alignItems="center" sx={{ mb: 2 }}>
      <Box sx={{ flex: 1 }}>
        <Typography variant="h5" sx={{ fontWeight: 700 }}>
          {t(title)}
        </Typography>
        <Typography variant="body2" color="text.secondary">
          {t(subtitle)}
        </Typography>
      </Box>
      {onClear ? (
        <Button startIcon={<DeleteSweepIcon />} onClick={onClear}>
          {t('Clear All')}
        </Button>
      ) : null}
    </Stack>
  );
}

function Empty({ title, text }: { title: string; text: string }) {
  const t = useT();
  return (
    <Paper variant="outlined" sx={{ p: 4, textAlign: 'center' }}>
      <Typography variant="h6">{t(title)}</Typography>
      <Typography color="text.secondary">{t(text)}</Typography>
    </Paper>
  );
}

const itemIcon = (item: HistoryItem) =>
  item.key === '' ? <StorageIcon /> : item.isFolder ? <FolderIcon color="primary" /> : <InsertDriveFileIcon />;

export function RecentPage() {
  const profile = useActiveProfile();
  const items = useHistoryStore((s) => s.recentItems).filter((i) => i.profileId === profile?.id);
  const clearRecent = useHistoryStore((s) => s.clearRecent);
  const open = useOpenHistoryItem();
  const [now] = useState(() => Date.now());
  return (
    <Box sx={{ p: 3 }}>
      <Heading title={msg('Recent')} subtitle={msg('Recently accessed files and folders')} onClear={items.length && profile ? () => clearRecent(profile.id) : undefined} />
      {items.length === 0 ? (
        <Empty title={msg('No recent items')} text={msg('Files and folders you access will appear here')} />
      ) : (
        <Paper variant="outlined">
          <List dense>
            {items.map((item) => (
              <ListItemButton key={`${item.bucket}/${item.key}/${item.region}`} onClick={() => open(item)}>
                <ListItemIcon>{itemIcon(item)}</ListItemIcon>
                <ListItemText
                  primary={item.name}
                  secondary={
                    <Tooltip title={`${item.bucket}/${item.key}`}>
                      <span>{`${item.bucket} / ${item.key}`}</span>
                    </Tooltip>
                  }
                />
                <Typography variant="caption" color="text.secondary">
                  {ageText(item.timestamp, now)}
                </Typography>
              </ListItemButton>
            ))}
          </List>
        </Paper>
      )}
    </Box>
  );
}

export function FavoritesPage() {
  const t = useT();
  const profile = useActiveProfile();
  const favorites = useHistoryStore((s) => s.favorites).filter((f) => f.profileId === profile?.id);
  const { removeFavorite, clearFavorites } = useHistoryStore.getState();
  const open = useOpenHistoryItem();
  return (
    <Box sx={{ p: 3 }}>
      <Heading
        title={msg('Favorites')}
        subtitle={msg('Your starred buckets, files and folders')}
        onClear={favorites.length && profile ? () => clearFavorites(profile.id) : undefined}
      />
      {favorites.length === 0 ? (
        <Empty title={msg('No favorites yet')} text={msg('Star buckets, files and folders to add them here')} />
      ) : (
        <Paper variant="outlined">
          <List dense>
            {favorites.map((item) => (
              <ListItem
                key={`${item.bucket}/${item.key}/${item.region}`}
                disablePadding
                secondaryAction={
                  <Tooltip title={t('Remove from favorites')}>
                    <IconButton
                      aria-label={t('Remove {name} from favorites', { name: item.name })}
                      onClick={() => removeFavorite(item.key, item.bucket, profile?.id)}
                    >
                      <StarIcon color="warning" />
                    </IconButton>
                  </Tooltip>
                }
              >
                <ListItemButton onClick={() => open(item)}>
                  <ListItemIcon>{itemIcon(item)}</ListItemIcon>
                  <ListItemText primary={item.name} secondary={`${item.bucket} / ${item.key}`} />
                </ListItemButton>
              </ListItem>
            ))}
          </List>
        </Paper>
      )}
    </Box>
  );
}
