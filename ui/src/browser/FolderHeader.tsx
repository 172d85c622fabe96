import ArrowUpwardIcon from '@mui/icons-material/ArrowUpward';
import HistoryIcon from '@mui/icons-material/History';
import RefreshIcon from '@mui/icons-material/Refresh';
import StarIcon from '@mui/icons-material/Star';
import StarBorderIcon from '@mui/icons-material/StarBorder';
import { Breadcrumbs, IconButton, Link, Stack, Typography } from '@mui/material';
import { Tooltip } from '../components/Tooltip';
import { useT } from '../i18n';
import { useHistoryStore } from '../stores/historyStore';
import { toast } from '../stores/toastStore';

interface Props {
  bucket: string;
  region: string;
  prefix: string;
  profileId: string | null;
  loading: boolean;
  onUp(): void;
  onGo(prefix: string): void;
  onVersions(): void;
  onRefresh(): void;
}

/** Where the folder is: the way up, its path, the bucket's favourite star, its version history and a refresh. */
export function FolderHeader({ bucket, region, prefix, profileId, loading, onUp, onGo, onVersions, onRefresh }: Props) {
  const t = useT();
  const history = useHistoryStore();
  const rootFavorite = profileId != null && history.favorites.some((f) => f.key === '' && f.bucket === bucket && f.profileId === profileId);
  const segments = prefix.split('/').filter(Boolean);
  const crumbs = [{ label: bucket, prefix: '' }, ...segments.map((s, i) => ({ label: s, prefix: segments.slice(0, i + 1).join('/') + '/' }))];

  return (
    <Stack direction="row" spacing={1} alignItems="center" sx={{ mb: 1 }}>
      <Tooltip title={t('Up')}>
        <IconButton aria-label={t('Up')} onClick={onUp}>
          <ArrowUpwardIcon />
        </IconButton>
      </Tooltip>
      <Breadcrumbs aria-label={t('Folder path')} maxItems={4} itemsBeforeCollapse={1} itemsAfterCollapse={2} sx={{ flex: 1, minWidth: 0 }}>
        {crumbs.map((crumb, i) =>
          i === crumbs.length - 1 ? (
            <Typography key={crumb.prefix} color="text.primary" sx={{ fontWeight: 700 }}>
              {crumb.label}
            </Typography>
          ) : (
            <Link key={crumb.prefix} component="button" underline="hover" onClick={() => onGo(crumb.prefix)}>
              {crumb.label}
            </Link>
          ),
        )}
      </Breadcrumbs>
      <Tooltip title={rootFavorite ? t('Remove bucket root from Favorites') : t('Add bucket root to Favorites')}>
        <IconButton
          aria-label={rootFavorite ? t('Remove bucket root from Favorites') : t('Add bucket root to Favorites')}
          aria-pressed={rootFavorite}
          onClick={() => {
            if (!profileId) return;
            if (rootFavorite) {
              history.removeFavorite('', bucket, profileId);
              toast.success(t('Removed bucket from Favorites'));
            } else {
              history.addFavorite({ key: '', name: bucket, bucket, region, profileId, isFolder: true });
              toast.success(t('Added bucket root to Favorites'));
            }
          }}
        >
          {rootFavorite ? <StarIcon color="warning" /> : <StarBorderIcon />}
        </IconButton>
      </Tooltip>
      <Tooltip title={t('Version history, including deleted objects')}>
        <span>
          <IconButton aria-label={t('Version history')} disabled={!profileId} onClick={onVersions}>
            <HistoryIcon />
          </IconButton>
        </span>
      </Tooltip>
      <Tooltip title={t('Refresh')}>
        <span>
          <IconButton aria-label={t('Refresh')} disabled={loading} onClick={onRefresh}>
            <RefreshIcon
              sx={
                loading
                  ? { animation: 'kel-spin 1s linear infinite', '@keyframes kel-spin': { to: { transform: 'rotate(360deg)' } } }
                  : undefined
              }
            />
          </IconButton>
        </span>
      </Tooltip>
    </Stack>
  );
}
