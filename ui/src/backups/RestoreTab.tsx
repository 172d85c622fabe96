import {
  Alert,
  Box,
  Button,
  Card,
  CardActions,
  CardContent,
  Chip,
  Stack,
  Typography,
} from '@mui/material';
import { useState } from 'react';
import { useT } from '../i18n';
import { useProfileStore } from '../stores/profileStore';
import { formatTime, pastTime, placeKindLabel, placeLabel } from './labels';
import { FolderRestoreDialog, ImportKeyDialog, SnapshotRestoreDialog } from './RestoreDialogs';
import type { ConnectionView, RepositoryView } from './types';

export interface RestoreTabProps {
  repositories: RepositoryView[];
  connections: ConnectionView[];
  onChanged: () => void;
  onSaveKey: (repository: RepositoryView) => void;
  onRemove: (repository: RepositoryView) => void;
}

type Open = { kind: 'folder' } | { kind: 'snapshot'; repositoryId: string | null } | { kind: 'import' } | null;

export function RestoreTab({ repositories, connections, onChanged, onSaveKey, onRemove }: RestoreTabProps) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const [open, setOpen] = useState<Open>(null);
  const anyKey = repositories.some((r) => r.has_key);
  const done = () => {
    setOpen(null);
    onChanged();
  };
  const cards = [
    {
      title: t('Files as they are'),
      text: t('Copy a folder from object storage, as it is now or as it was at a point in time, to any drive or connection.'),
      button: t('Restore or download'),
      disabled: false,
      onClick: () => setOpen({ kind: 'folder' }),
    },
    {
      title: t('Encrypted snapshots'),
      text: t('Pick a snapshot of an encrypted backup and restore it, decrypted and verified, into an empty folder.'),
      button: t('Restore an encrypted backup'),
      disabled: !anyKey,
      onClick: () => setOpen({ kind: 'snapshot', repositoryId: null }),
    },
    {
      title: t('On another computer'),
      text: t(
        'Encrypted backups open only in K-EL Secure Data with their key file. Import the .kelkey file to restore on this computer.',
      ),
      button: t('Import key file'),
      disabled: false,
      onClick: () => setOpen({ kind: 'import' }),
    },
  ];
  return (
    <Box>
      <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', md: 'repeat(3, minmax(0, 1fr))' }, mb: 3 }}>
        {cards.map((card) => (
          <Card key={card.title} variant="outlined" sx={{ display: 'flex', flexDirection: 'column' }}>
            <CardContent sx={{ flex: 1 }}>
              <Typography sx={{ fontWeight: 700, mb: 0.5 }}>{card.title}</Typography>
              <Typography variant="body2" color="text.secondary">
                {card.text}
              </Typography>
            </CardContent>
            <CardActions>
              <Button variant="outlined" disabled={card.disabled} onClick={card.onClick}>
                {card.button}
              </Button>
            </CardActions>
          </Card>
        ))}
      </Box>
      <Typography variant="h6" sx={{ fontWeight: 700, mb: 1 }}>
        {t('Encrypted backups on this computer ({count})', { count: repositories.length })}
      </Typography>
      {repositories.length === 0 ? (
        <Typography color="text.secondary">
          {t('None yet. An encrypted plan creates its backup, and its key, on the first run.')}
        </Typography>
      ) : (
        repositories.map((repository) => (
          <Card key={repository.id} variant="outlined" sx={{ mb: 1.5 }} data-testid="repository-card">
            <CardContent sx={{ '&:last-child': { pb: 2 } }}>
              <Typography sx={{ fontWeight: 600 }}>{repository.name}</Typography>
              <Typography variant="body2" color="text.secondary" sx={{ wordBreak: 'break-all' }}>
                {`${placeKindLabel(repository.place, connections)} · ${placeLabel(repository.place, connections, profiles)}`}
              </Typography>
              <Typography variant="caption" color="text.secondary">
                {t('Key fingerprint')}:{' '}
                <Box component="span" sx={{ fontFamily: 'Roboto Mono, monospace', wordBreak: 'break-all' }}>
                  {repository.fingerprint}
                </Box>
              </Typography>
              <Stack direction="row" spacing={1} sx={{ my: 1, flexWrap: 'wrap', rowGap: 1 }}>
                {repository.plans.map((name) => (
                  <Chip key={name} size="small" label={name} />
                ))}
                {repository.imported ? <Chip size="small" color="info" label={t('Imported')} /> : null}
              </Stack>
              <Stack direction="row" spacing={1} sx={{ flexWrap: 'wrap', rowGap: 1 }}>
                <Button size="small" disabled={!repository.has_key} onClick={() => onSaveKey(repository)}>
                  {t('Save key file')}
                </Button>
                <Button
                  size="small"
                  disabled={!repository.has_key}
                  onClick={() => setOpen({ kind: 'snapshot', repositoryId: repository.id })}
                >
                  {t('Restore')}
                </Button>
                <Button size="small" color="error" disabled={repository.plans.length > 0} onClick={() => onRemove(repository)}>
                  {t('Remove from this computer')}
                </Button>
              </Stack>
              {!repository.has_key ? (
                <Alert severity="error" sx={{ mt: 1 }}>
                  {t('The key is missing from this computer. Import the key file to open this backup.')}
                </Alert>
              ) : !repository.key_saved_at ? (
                <Alert severity="warning" sx={{ mt: 1 }}>
                  {t(
                    'The key file has not been saved yet. Save it and keep it offline: without it this backup cannot be restored on another computer.',
                  )}
                </Alert>
              ) : (
                <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mt: 1 }}>
                  {t('Key file saved {when} ({time}).', {
                    when: pastTime(repository.key_saved_at),
                    time: formatTime(repository.key_saved_at),
                  })}
                </Typography>
              )}
            </CardContent>
          </Card>
        ))
      )}
      {open?.kind === 'folder' ? (
        <FolderRestoreDialog connections={connections} onClose={() => setOpen(null)} onStarted={done} />
      ) : null}
      {open?.kind === 'snapshot' ? (
        <SnapshotRestoreDialog
          repositories={repositories}
          connections={connections}
          preselected={open.repositoryId}
          onClose={() => setOpen(null)}
          onStarted={done}
        />
      ) : null}
      {open?.kind === 'import' ? (
        <ImportKeyDialog connections={connections} onClose={() => setOpen(null)} onImported={done} />
      ) : null}
    </Box>
  );
}
