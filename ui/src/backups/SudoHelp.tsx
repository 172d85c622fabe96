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

/**
 * How the SSH user may run the backup commands with sudo: best with the sudo password each run; a rule without
 * one is offered too, said plainly to be root for that user, since those programs can change any file.
 */
export function SudoHelp({ commands, user }: { commands: string; user: string }) {
  const t = useT();
  const copy = () => copyWithToast(commands, t('Commands copied'));
  return (
    <SudoRefused
      user={user}
      advice={(who) =>
        t(
          'Best, K-EL Secure Data gives sudo the password saved in this connection on each run: let the connection sign in with {user}’s password rather than a key, and make sure {user} may use sudo (for example as a member of the sudo group). Then list again.',
          { user: who },
        )
      }
    >
      <Typography variant="body2" sx={{ mt: 1 }}>
        {t(
          'Or let {user} run these programs with sudo without a password. They can change any file on the server, so this is the same as giving {user} root. Only if you accept that, become root there (su - with the root password) and run this once:',
          { user: user || 'SSH' },
        )}
      </Typography>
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
