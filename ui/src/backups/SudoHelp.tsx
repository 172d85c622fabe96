// What to tell the user when sudo refuses the SSH account on a server.
import ContentCopyIcon from '@mui/icons-material/ContentCopy';
import { Alert, Box, Button, Typography } from '@mui/material';
import type { ReactNode } from 'react';
import { t, useT } from '../i18n';
import { copyToClipboard } from '../lib/clipboard';
import { errorMessage } from '../lib/shell';
import { toast } from '../stores/toastStore';

/** Copies a command for the user to paste on a server, and says whether it worked. */
export const copyWithToast = (text: string, done: string) =>
  copyToClipboard(text).then(
    () => toast.success(done),
    (e: unknown) => toast.error(t('Copy failed'), errorMessage(e)),
  );

/** What to run as root once so that the SSH user may run the given commands with sudo. */
export function SudoHelp({ commands, user }: { commands: string; user: string }) {
  const t = useT();
  const copy = () => copyWithToast(commands, t('Commands copied'));
  return (
    <SudoRefused
      user={user}
      advice={(who) =>
        t(
          'If you can become root there (su - with the root password), run this once on the server: {user} can then run the backup commands with sudo without a password, whether the connection signs in with a password or a key. Then list again.',
          { user: who },
        )
      }
    >
      <Box
        component="pre"
        aria-label={t('Commands to run on the server')}
        sx={{ my: 1, p: 1, overflowX: 'auto', fontFamily: 'Roboto Mono, monospace', fontSize: 12, bgcolor: 'action.hover', borderRadius: 1 }}
      >
        {commands}
      </Box>
      <Button size="small" startIcon={<ContentCopyIcon />} onClick={() => void copy()}>
        {t('Copy commands')}
      </Button>
    </SudoRefused>
  );
}

/** The warning that sudo refused the SSH user, with the advice for what was being run. */
export function SudoRefused({ user, advice, children }: { user: string; advice: (who: string) => string; children?: ReactNode }) {
  const t = useT();
  const who = user || 'SSH';
  return (
    <Alert severity="warning">
      <Typography variant="body2" sx={{ fontWeight: 600 }}>
        {t('{user} may not run these commands with sudo on this server yet.', { user: who })}
      </Typography>
      <Typography variant="body2" sx={{ mt: 0.5 }}>
        {advice(who)}
      </Typography>
      {children}
    </Alert>
  );
}
