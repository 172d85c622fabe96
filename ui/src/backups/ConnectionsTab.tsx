import AddIcon from '@mui/icons-material/Add';
import { Box, Button, Card, CardContent, Chip, Stack, Typography } from '@mui/material';
import { useT } from '../i18n';
import { connectionDetail, kindLabel } from './labels';
import type { ConnectionView } from './types';

/** Whether a saved connection still lacks the password or sign-in it needs. */
export function secretMissing(connection: ConnectionView): boolean {
  const kind = connection.kind;
  return !connection.has_secret && kind.type !== 'smb' && !(kind.type === 'sftp' && kind.key_file);
}

export interface ConnectionsTabProps {
  connections: ConnectionView[];
  onAdd: () => void;
  onEdit: (connection: ConnectionView) => void;
  onDelete: (connection: ConnectionView) => void;
}

export function ConnectionsTab({ connections, onAdd, onEdit, onDelete }: ConnectionsTabProps) {
  const t = useT();
  return (
    <Box>
      <Button variant="contained" startIcon={<AddIcon />} onClick={onAdd} sx={{ mb: 2 }}>
        {t('Add connection')}
      </Button>
      {connections.length === 0 ? (
        <Typography color="text.secondary">
          {t(
            'No connections yet. Add a server, OneDrive or Google Drive to sync with object storage. Folders on this computer need no connection.',
          )}
        </Typography>
      ) : (
        connections.map((connection) => (
          <Card key={connection.id} variant="outlined" sx={{ mb: 1.5 }} data-testid="connection-card">
            <CardContent sx={{ '&:last-child': { pb: 2 } }}>
              <Stack direction={{ xs: 'column', sm: 'row' }} spacing={1} justifyContent="space-between">
                <Box sx={{ minWidth: 0 }}>
                  <Stack direction="row" spacing={1} alignItems="center">
                    <Chip size="small" label={kindLabel(connection.kind)} />
                    <Typography sx={{ fontWeight: 600 }}>{connection.name}</Typography>
                  </Stack>
                  <Typography variant="body2" color="text.secondary" sx={{ wordBreak: 'break-all' }}>
                    {connectionDetail(connection.kind)}
                  </Typography>
                  {secretMissing(connection) ? (
                    <Typography variant="caption" color="error">
                      {t('Password or sign-in missing. Edit to enter it.')}
                    </Typography>
                  ) : null}
                </Box>
                <Stack direction="row" spacing={1} alignItems="flex-start">
                  <Button size="small" onClick={() => onEdit(connection)}>
                    {t('Edit')}
                  </Button>
                  <Button size="small" color="error" onClick={() => onDelete(connection)}>
                    {t('Delete')}
                  </Button>
                </Stack>
              </Stack>
            </CardContent>
          </Card>
        ))
      )}
    </Box>
  );
}
