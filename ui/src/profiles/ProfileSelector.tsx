import EditIcon from '@mui/icons-material/Edit';
import {
  Box,
  Chip,
  CircularProgress,
  Divider,
  IconButton,
  ListItemText,
  MenuItem,
  Select,
  Tooltip,
  Typography,
} from '@mui/material';
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useT } from '../i18n';
import type { Profile } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { ProfileManagerDialog } from '../frame/deferred';
import { switchActiveProfile } from './profileActions';

const MANAGE = '__manage__';

export function ProfileSelector() {
  const t = useT();
  const navigate = useNavigate();
  const profiles = useProfileStore((s) => s.profiles);
  const lockedIds = useProfileStore((s) => s.lockedProfileIds);
  const activeId = useProfileStore((s) => s.activeProfileId);
  const isLoading = useProfileStore((s) => s.isLoading);
  const [dialog, setDialog] = useState<{ open: boolean; profile: Profile | null }>({ open: false, profile: null });
  const [menuOpen, setMenuOpen] = useState(false);

  const openDialog = (profile: Profile | null) => {
    setMenuOpen(false);
    setDialog({ open: true, profile });
  };

  const choose = (id: string) => {
    if (id === MANAGE) {
      openDialog(null);
      return;
    }
    const profile = profiles.find((p) => p.id === id);
    if (!profile) return;
    if (lockedIds.includes(id)) {
      openDialog(profile);
      return;
    }
    if (id !== activeId) void switchActiveProfile(id, navigate);
  };

  return (
    <>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        {isLoading ? <CircularProgress size={16} /> : null}
        <Select
          size="small"
          value={activeId ?? ''}
          displayEmpty
          open={menuOpen}
          onOpen={() => setMenuOpen(true)}
          onClose={() => setMenuOpen(false)}
          onChange={(e) => choose(String(e.target.value))}
          renderValue={(value) =>
            profiles.find((p) => p.id === value)?.name ?? (
              <Typography component="span" color="text.secondary" variant="body2">
                {t('Select Profile')}
              </Typography>
            )
          }
          sx={{ minWidth: 180, maxWidth: 260, bgcolor: 'background.paper' }}
          inputProps={{ 'aria-label': t('Select Profile') }}
        >
          {profiles.map((p) => {
            const locked = lockedIds.includes(p.id);
            return (
              <MenuItem key={p.id} value={p.id}>
                <ListItemText
                  primary={p.name}
                  slotProps={{ primary: { noWrap: true, color: locked ? 'text.disabled' : undefined } }}
                />
                {locked ? (
                  <Tooltip
                    title={t(
                      'This profile uses AWS credentials from this computer. Open it to switch it to an access key, or delete it.',
                    )}
                  >
                    <Chip size="small" color="warning" label={t('Not supported')} sx={{ ml: 1 }} />
                  </Tooltip>
                ) : (
                  <Chip size="small" label={p.region || 'us-east-1'} sx={{ ml: 1 }} />
                )}
                <IconButton
                  size="small"
                  aria-label={t('Edit {name}', { name: p.name })}
                  onMouseDown={(e) => e.stopPropagation()}
                  onClick={(e) => {
                    e.stopPropagation();
                    openDialog(p);
                  }}
                  sx={{ ml: 0.5 }}
                >
                  <EditIcon fontSize="small" />
                </IconButton>
              </MenuItem>
            );
          })}
          {profiles.length > 0 ? <Divider /> : null}
          <MenuItem value={MANAGE}>{t('Manage Profiles')}</MenuItem>
        </Select>
      </Box>
      <ProfileManagerDialog
        open={dialog.open}
        profile={dialog.profile}
        onClose={() => setDialog({ open: false, profile: null })}
      />
    </>
  );
}
