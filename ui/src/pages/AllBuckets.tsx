import AddIcon from '@mui/icons-material/Add';
import ArrowBackIcon from '@mui/icons-material/ArrowBack';
import CloudQueueIcon from '@mui/icons-material/CloudQueue';
import MoreVertIcon from '@mui/icons-material/MoreVert';
import RefreshIcon from '@mui/icons-material/Refresh';
import {
  Box,
  Button,
  Chip,
  CircularProgress,
  IconButton,
  Menu,
  MenuItem,
  Paper,
  Skeleton,
  Stack,
  Table,
  TableBody,
  TableCell,
  TableContainer,
  TableHead,
  TableRow,
  TextField,
  Typography,
} from '@mui/material';
import { Tooltip } from '../components/Tooltip';
import { useDeferredValue, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { openTab } from '../frame/navigation';
import { useBuckets } from '../hooks/useBuckets';
import { localeTag, useLanguage, useT } from '../i18n';
import { bucketRoute } from '../lib/s3Address';
import type { BucketInfo } from '../lib/types';
import { useActiveProfile } from '../stores/profileStore';
import { toast } from '../stores/toastStore';
import { BucketActionDialog } from '../frame/deferred';
import type { BucketAction } from './BucketActionDialog';

// Longer headings (Vietnamese) stay on one line; the table scrolls sideways instead.
const ONE_LINE_HEADERS = { '& th': { whiteSpace: 'nowrap' } } as const;

export function filterBuckets(buckets: BucketInfo[], search: string): BucketInfo[] {
  const needle = search.toLowerCase();
  if (!needle) return buckets;
  return buckets.filter(
    (b) => b.name.toLowerCase().includes(needle) || (b.region ?? '').toLowerCase().includes(needle),
  );
}

export function AllBuckets() {
  const t = useT();
  const language = useLanguage();
  const navigate = useNavigate();
  const profile = useActiveProfile();
  const { buckets, isLoading, error, refresh } = useBuckets({ enabled: true });
  const [search, setSearch] = useState('');
  const deferredSearch = useDeferredValue(search);
  const [menu, setMenu] = useState<{ anchor: HTMLElement; bucket: BucketInfo } | null>(null);
  const [action, setAction] = useState<BucketAction | null>(null);
  const shownError = useRef<string | null>(null);

  // A dialog or menu belongs to the profile it was opened for.
  useEffect(() => {
    setMenu(null);
    setAction(null);
  }, [profile?.id]);

  useEffect(() => {
    if (error && error !== shownError.current) toast.error(t('Failed to load buckets'), error);
    shownError.current = error;
  }, [error, t]);

  const shown = filterBuckets(buckets, deferredSearch);
  const openAction = (mode: 'delete' | 'policy', bucket: BucketInfo) => {
    if (!profile) return;
    setMenu(null);
    setAction({ mode, bucket: bucket.name, region: bucket.region || profile.region || 'us-east-1', profileId: profile.id });
  };
  const formatDate = (value: string | null) =>
    value ? new Date(value).toLocaleDateString(localeTag(language)) : '—';

  return (
    <Box sx={{ p: 3 }}>
      <Stack direction="row" spacing={1.5} alignItems="center" sx={{ mb: 2, flexWrap: 'wrap', rowGap: 1 }}>
        <IconButton aria-label={t('Back')} onClick={() => navigate('/')}>
          <ArrowBackIcon />
        </IconButton>
        <Box sx={{ flex: 1, minWidth: 200 }}>
          <Typography variant="h5" sx={{ fontWeight: 700 }}>
            {t('All Buckets')}
          </Typography>
          <Typography variant="body2" color="text.secondary">
            {profile?.name}
            {' • '}
            {shown.length === 1 ? t('{count} bucket', { count: shown.length }) : t('{count} buckets', { count: shown.length })}
          </Typography>
        </Box>
        <Button
          variant="contained"
          startIcon={<AddIcon />}
          onClick={() =>
            profile && setAction({ mode: 'create', region: profile.region || 'us-east-1', profileId: profile.id })
          }
        >
          {t('Create bucket')}
        </Button>
        <TextField
          size="small"
          placeholder={t('Search buckets...')}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          slotProps={{ htmlInput: { 'aria-label': t('Search buckets...'), spellCheck: false } }}
        />
        <Tooltip title={t('Refresh bucket list')}>
          <span>
            <IconButton aria-label={t('Refresh bucket list')} onClick={() => void refresh()} disabled={isLoading}>
              {isLoading ? <CircularProgress size={20} /> : <RefreshIcon />}
            </IconButton>
          </span>
        </Tooltip>
      </Stack>

      {isLoading ? (
        <TableContainer component={Paper} variant="outlined">
          <Table size="small" sx={ONE_LINE_HEADERS}>
            <TableHead>
              <TableRow>
                <TableCell>{t('Name')}</TableCell>
                <TableCell>{t('Region')}</TableCell>
                <TableCell>{t('Created')}</TableCell>
                <TableCell>{t('Size')}</TableCell>
              </TableRow>
            </TableHead>
            <TableBody>
              {[0, 1, 2, 3, 4].map((i) => (
                <TableRow key={i}>
                  {[0, 1, 2, 3].map((j) => (
                    <TableCell key={j}>
                      <Skeleton variant="text" />
                    </TableCell>
                  ))}
                </TableRow>
              ))}
            </TableBody>
          </Table>
        </TableContainer>
      ) : shown.length === 0 ? (
        <Paper variant="outlined" sx={{ p: 6, textAlign: 'center' }}>
          <Typography variant="h6" sx={{ mb: 2 }}>
            {deferredSearch ? t('No buckets match your search') : t('No Buckets Found')}
          </Typography>
          <Button variant="outlined" onClick={() => void refresh()}>
            {t('Refresh List')}
          </Button>
        </Paper>
      ) : (
        <TableContainer component={Paper} variant="outlined">
          <Table size="small" aria-label={t('buckets table')} sx={ONE_LINE_HEADERS}>
            <TableHead>
              <TableRow>
                <TableCell>{t('Bucket Name')}</TableCell>
                <TableCell>{t('Region')}</TableCell>
                <TableCell>{t('Created')}</TableCell>
                <TableCell>{t('Total Size')}</TableCell>
                <TableCell align="right">{t('Actions')}</TableCell>
              </TableRow>
            </TableHead>
            <TableBody>
              {shown.map((bucket) => (
                <TableRow
                  key={bucket.name}
                  hover
                  sx={{ cursor: 'pointer' }}
                  onClick={() =>
                    openTab(
                      navigate,
                      bucketRoute(bucket.name, bucket.region || profile?.region || 'us-east-1'),
                      bucket.name,
                      'bucket',
                    )
                  }
                >
                  <TableCell>
                    <Stack direction="row" spacing={1} alignItems="center">
                      <CloudQueueIcon fontSize="small" color="primary" />
                      <span>{bucket.name}</span>
                    </Stack>
                  </TableCell>
                  <TableCell>
                    <Chip size="small" label={bucket.region || '—'} />
                  </TableCell>
                  <TableCell>{formatDate(bucket.creation_date)}</TableCell>
                  <TableCell>{bucket.total_size_formatted || '—'}</TableCell>
                  <TableCell align="right">
                    <IconButton
                      size="small"
                      aria-label={t('Manage {name}', { name: bucket.name })}
                      onClick={(e) => {
                        e.stopPropagation();
                        setMenu({ anchor: e.currentTarget, bucket });
                      }}
                    >
                      <MoreVertIcon fontSize="small" />
                    </IconButton>
                  </TableCell>
                </TableRow>
              ))}
            </TableBody>
          </Table>
        </TableContainer>
      )}

      <Menu anchorEl={menu?.anchor} open={menu !== null} onClose={() => setMenu(null)}>
        <MenuItem onClick={() => menu && openAction('policy', menu.bucket)}>{t('Edit bucket policy')}</MenuItem>
        <MenuItem onClick={() => menu && openAction('delete', menu.bucket)} sx={{ color: 'error.main' }}>
          {t('Delete bucket')}
        </MenuItem>
      </Menu>
      <BucketActionDialog
        action={action && profile && action.profileId === profile.id ? action : null}
        onClose={() => setAction(null)}
      />
    </Box>
  );
}
