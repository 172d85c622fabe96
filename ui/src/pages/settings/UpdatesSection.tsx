import { Alert, Box, Button, FormControlLabel, LinearProgress, Stack, Switch, Typography } from '@mui/material';
import { type ReactNode, useState } from 'react';
import { localeTag, useLanguage, useT } from '../../i18n';
import { updateApi } from '../../lib/api';
import { errorMessage, isDesktopShell } from '../../lib/shell';
import { toast } from '../../stores/toastStore';
import { asUpdateView, downloadPercent, installWhenIdle, notesFor, restartToUpdate } from '../../updates/updateHelpers';
import { WhatsNewDialog } from '../../updates/UpdateNotices';
import { useUpdateStore } from '../../updates/updateStore';
import { Section } from './Section';

function manualText(manual: string, t: ReturnType<typeof useT>): string {
  switch (manual) {
    case 'portable':
      return t('This portable copy does not update itself. Download the new version from K-EL Cloud and replace this folder.');
    case 'package':
      // A copy under /usr or one dpkg lists: the system's package manager owns it, deb or rpm alike.
      return t('Installed from a system package: install new versions with the new package from K-EL Cloud.');
    case 'translocated':
      return t(
        'macOS runs K-EL Secure Data from a temporary copy, which cannot be updated. Move K-EL Secure Data to the Applications folder and open it from there.',
      );
    default:
      return t('This build was not made by an installer, so it does not update itself.');
  }
}

export function UpdatesSection() {
  const t = useT();
  const language = useLanguage();
  const view = useUpdateStore((s) => s.view);
  const [checking, setChecking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [notesOpen, setNotesOpen] = useState(false);

  if (!isDesktopShell() || !view) {
    return (
      <Section title={t('Updates')}>
        <Typography variant="body2" color="text.secondary">
          {t('Update checks are only available in the desktop app.')}
        </Typography>
      </Section>
    );
  }
  const { phase, manual } = view;
  const version = phase.version ?? '';
  const percent = downloadPercent(phase);
  let line: ReactNode;
  if (manual) line = manualText(manual, t);
  else if (phase.state === 'checking') line = t('Checking for a new version…');
  else if (phase.state === 'up_to_date') {
    line = view.last_checked
      ? t('You have the latest version (checked {time}).', {
          time: new Date(view.last_checked * 1000).toLocaleString(localeTag(language), { dateStyle: 'short', timeStyle: 'short' }),
        })
      : t('You are running the latest version.');
  } else if (phase.state === 'downloading') {
    line =
      percent != null
        ? t('Downloading version {version}… {percent}%', { version, percent })
        : t('Downloading version {version}…', { version });
  } else if (phase.state === 'ready') line = t('Version {version} of K-EL Secure Data is downloaded and ready.', { version });
  else if (phase.state === 'installing') line = t('Installing version {version}. K-EL Secure Data will start again by itself.', { version });
  else if (phase.state === 'failed') {
    line = (
      <Box component="span" sx={{ color: 'error.main' }}>
        {t('Could not update: {message}', { message: phase.message ?? '' })}
      </Box>
    );
  } else line = view.settings.automatic ? t('K-EL Secure Data looks for a new version shortly after it starts.') : t('Not checked yet.');

  const notes = notesFor(phase.notes, language);
  const busyPhase = ['checking', 'downloading', 'installing'].includes(phase.state);
  const check = async () => {
    setChecking(true);
    try {
      const next = asUpdateView(await updateApi.check());
      if (next) {
        useUpdateStore.getState().setView(next);
        if (next.phase.state === 'up_to_date') toast.success(t('Up to date'), t('You are running the latest version.'));
        if (next.phase.state === 'failed') toast.error(t('Update check failed'), next.phase.message ?? '');
      }
    } catch (e) {
      toast.error(t('Update check failed'), errorMessage(e));
    } finally {
      setChecking(false);
    }
  };
  const saveSetting = async (field: 'automatic' | 'install_in_background', value: boolean) => {
    setSaving(true);
    try {
      const next = asUpdateView(await updateApi.saveSettings({ ...view.settings, [field]: value }));
      if (next) useUpdateStore.getState().setView(next);
    } catch (e) {
      toast.error(t('Could not save the update settings'), errorMessage(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Section title={t('Updates')}>
      <Box>
        <Typography variant="subtitle2">{t('Version {version}', { version: view.current_version })}</Typography>
        <Typography variant="body2" color="text.secondary">
          {line}
        </Typography>
      </Box>
      {phase.state === 'downloading' ? (
        <LinearProgress
          aria-label={t('Download progress')}
          variant={percent != null ? 'determinate' : 'indeterminate'}
          value={percent ?? undefined}
        />
      ) : null}
      {view.install_when_idle && phase.state === 'ready' ? (
        <Alert
          severity="info"
          action={
            <Button size="small" color="inherit" onClick={() => void installWhenIdle(false)}>
              {t('Cancel')}
            </Button>
          }
        >
          {t('Version {version} will install when the running backups and transfers finish.', { version })}
        </Alert>
      ) : null}
      <Stack direction="row" spacing={1}>
        {phase.state === 'ready' && !manual ? (
          <>
            {notes ? <Button onClick={() => setNotesOpen(true)}>{t("What's new")}</Button> : null}
            <Button variant="contained" onClick={() => void restartToUpdate()}>
              {t('Restart to update')}
            </Button>
          </>
        ) : (
          <Button variant="outlined" onClick={check} disabled={Boolean(manual) || busyPhase || checking}>
            {checking ? t('Checking...') : t('Check Now')}
          </Button>
        )}
      </Stack>
      {(
        [
          [
            'automatic',
            t('Download updates automatically'),
            t('Looks for a new version when the app starts and every 6 hours, and downloads it in the background.'),
          ],
          [
            'install_in_background',
            t('Install updates in the background'),
            t(
              'While K-EL Secure Data runs in the tray with its window closed and no backup or transfer running, it installs the downloaded version and starts again in the tray.',
            ),
          ],
        ] as const
      ).map(([field, title, help]) => (
        <FormControlLabel
          key={field}
          control={
            <Switch
              checked={view.settings[field]}
              disabled={saving || Boolean(manual)}
              onChange={(e) => void saveSetting(field, e.target.checked)}
            />
          }
          label={
            <Box>
              <Typography variant="body2">{title}</Typography>
              <Typography variant="caption" color="text.secondary">
                {help}
              </Typography>
            </Box>
          }
        />
      ))}
      <Typography variant="caption" color="text.secondary">
        {t('Updates are signed by K-EL Cloud. K-EL Secure Data checks the signature before it installs anything.')}
      </Typography>
      {notesOpen ? <WhatsNewDialog version={version} notes={notes} onClose={() => setNotesOpen(false)} /> : null}
    </Section>
  );
}
