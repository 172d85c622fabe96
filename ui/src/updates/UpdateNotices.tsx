import { Alert, Box, Button, IconButton, LinearProgress, Stack, Typography } from '@mui/material';
import CloseIcon from '@mui/icons-material/Close';
import { useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useLanguage, useT } from '../i18n';
import { dismissInstalled, installNow, installWhenIdle, notesFor, restartToUpdate } from './updateHelpers';
import { useUpdateStore } from './updateStore';

export function WhatsNewDialog({
  version,
  notes,
  onClose,
}: {
  version: string;
  notes: string | null;
  onClose: () => void;
}) {
  const t = useT();
  return (
    <BaseDialog
      open={notes != null}
      onClose={onClose}
      title={t("What's new in version {version}", { version })}
      actions={<Button onClick={onClose}>{t('Close')}</Button>}
    >
      <Typography component="pre" variant="body2" sx={{ whiteSpace: 'pre-wrap', m: 0, fontFamily: 'inherit' }}>
        {notes}
      </Typography>
    </BaseDialog>
  );
}

/** "Work is running": asks before an update stops running backups and transfers. */
function WorkRunningDialog() {
  const t = useT();
  const confirm = useUpdateStore((s) => s.confirm);
  const close = () => useUpdateStore.getState().setConfirm(null);
  if (!confirm) return null;
  const { backups, transfers } = confirm;
  const running =
    backups > 0 && transfers > 0
      ? t('{backups} backup or restore run(s) and {transfers} transfer(s) are running.', { backups, transfers })
      : backups > 0
        ? t('{backups} backup or restore run(s) are running.', { backups })
        : t('{transfers} transfer(s) are running.', { transfers });
  return (
    <BaseDialog
      open
      onClose={close}
      title={t('Work is running')}
      maxWidth="xs"
      actions={
        <>
          <Button onClick={close}>{t('Cancel')}</Button>
          <Button
            color="warning"
            onClick={() => {
              close();
              void installNow();
            }}
          >
            {t('Restart now')}
          </Button>
          <Button
            variant="contained"
            autoFocus
            onClick={() => {
              close();
              void installWhenIdle(true);
            }}
          >
            {t('Update when they finish')}
          </Button>
        </>
      }
    >
      <Typography variant="body2">{running}</Typography>
      <Typography variant="body2" sx={{ mt: 1 }}>
        {t('Restarting now stops them. K-EL Secure Data can install the update as soon as they finish.')}
      </Typography>
    </BaseDialog>
  );
}

/** The one update banner over the main area, and its dialogs. */
export function UpdateNotices() {
  const t = useT();
  const language = useLanguage();
  const view = useUpdateStore((s) => s.view);
  const laterFor = useUpdateStore((s) => s.laterFor);
  const [whatsNew, setWhatsNew] = useState<{ version: string; notes: string; installed: boolean } | null>(null);

  let banner = null;
  const phase = view?.phase;
  if (view && phase?.state === 'installing') {
    banner = (
      <Alert severity="info" sx={{ borderRadius: 0 }}>
        {t('Installing version {version}. K-EL Secure Data will start again by itself.', { version: phase.version ?? '' })}
        <LinearProgress sx={{ mt: 1 }} aria-label={t('Installing')} />
      </Alert>
    );
  } else if (view && phase?.state === 'ready' && laterFor !== phase.version) {
    const version = phase.version ?? '';
    const notes = notesFor(phase.notes, language);
    banner = (
      <Alert
        severity="success"
        sx={{ borderRadius: 0 }}
        action={
          <Stack direction="row" spacing={1}>
            {notes ? (
              <Button size="small" color="inherit" onClick={() => setWhatsNew({ version, notes, installed: false })}>
                {t("What's new")}
              </Button>
            ) : null}
            {view.install_when_idle ? (
              <Button size="small" color="inherit" onClick={() => void installWhenIdle(false)}>
                {t('Cancel')}
              </Button>
            ) : (
              <Button size="small" color="inherit" onClick={() => useUpdateStore.getState().later(version)}>
                {t('Later')}
              </Button>
            )}
            <Button size="small" variant="contained" onClick={() => void restartToUpdate()}>
              {t('Restart to update')}
            </Button>
          </Stack>
        }
      >
        {view.install_when_idle
          ? t('Version {version} will install when the running backups and transfers finish.', { version })
          : t('Version {version} of K-EL Secure Data is downloaded and ready.', { version })}
      </Alert>
    );
  } else if (view?.installed) {
    const { version } = view.installed;
    const notes = notesFor(view.installed.notes, language);
    banner = (
      <Alert
        severity="success"
        sx={{ borderRadius: 0 }}
        action={
          <Stack direction="row" spacing={1} alignItems="center">
            {notes ? (
              <Button size="small" color="inherit" onClick={() => setWhatsNew({ version, notes, installed: true })}>
                {t("What's new")}
              </Button>
            ) : null}
            <Button size="small" color="inherit" onClick={() => void dismissInstalled()}>
              {t('OK')}
            </Button>
            <IconButton size="small" color="inherit" title={t('Close')} aria-label={t('Close')} onClick={() => void dismissInstalled()}>
              <CloseIcon fontSize="small" />
            </IconButton>
          </Stack>
        }
      >
        {t('K-EL Secure Data was updated to version {version}.', { version })}
      </Alert>
    );
  }

  return (
    <>
      {banner ? <Box>{banner}</Box> : null}
      {whatsNew ? (
        <WhatsNewDialog
          version={whatsNew.version}
          notes={whatsNew.notes}
          onClose={() => {
            if (whatsNew.installed) void dismissInstalled();
            setWhatsNew(null);
          }}
        />
      ) : null}
      <WorkRunningDialog />
    </>
  );
}
