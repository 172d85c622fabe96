import { Alert, Button, FormControlLabel, List, ListItem, ListItemText, Switch, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { useT } from '../../i18n';
import { desktopApi, quickUploadApi } from '../../lib/api';
import { PINNED_DESTINATIONS_EVENT, listenEvent } from '../../lib/events';
import { errorMessage, isUnknownCommand } from '../../lib/shell';
import type { PinnedDestination } from '../../quickUpload/QuickUploadDialog';
import { useProfileStore } from '../../stores/profileStore';
import { toast } from '../../stores/toastStore';
import { destinationLabel } from '../../updates/updateHelpers';
import { Section, Setting } from './Section';

interface DesktopIntegration {
  context_menu: boolean;
  start_at_login: boolean;
  translocated?: boolean;
  platform?: string;
  /** A portable copy does not start with the system. */
  portable?: boolean;
}

function platformHelp(platform: string | undefined, t: ReturnType<typeof useT>): string {
  if (platform === 'macos') {
    return t(
      'Adds "Upload with K-EL Secure Data" Quick Actions to Finder (right-click › Quick Actions). If it is missing, turn it on in System Settings › Keyboard › Keyboard Shortcuts › Services › Files and Folders. You can also drop files on the Dock icon.',
    );
  }
  if (platform === 'windows') {
    return t(
      'Adds "Upload with K-EL Secure Data" to the right-click menu of files and folders, and to Send to. On Windows 11 it is under "Show more options" (Shift+F10).',
    );
  }
  return t('Adds "Upload with K-EL Secure Data" to GNOME Files (right-click › Scripts) and Dolphin (right-click › Actions).');
}

export function RightClickSection() {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const [record, setRecord] = useState<DesktopIntegration | null>(null);
  // A back end without the file-manager integration keeps only the pinned destinations here.
  const [integrationMissing, setIntegrationMissing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const [pins, setPins] = useState<PinnedDestination[]>([]);

  useEffect(() => {
    desktopApi
      .get()
      .then((answer) => setRecord(answer as DesktopIntegration))
      .catch((e) => {
        if (isUnknownCommand(e, 'get_desktop_integration')) setIntegrationMissing(true);
        else setError(errorMessage(e));
      });
    quickUploadApi
      .listPins()
      .then((answer) => setPins((answer as PinnedDestination[]) ?? []))
      .catch((e) => console.error('Pinned destinations unavailable:', e));
    return listenEvent(PINNED_DESTINATIONS_EVENT, (payload) => setPins((payload as PinnedDestination[]) ?? []));
  }, []);

  const change = async (next: DesktopIntegration) => {
    const previous = record;
    setRecord(next);
    setSaving(true);
    setError('');
    try {
      setRecord((await desktopApi.set(next.context_menu, next.start_at_login)) as DesktopIntegration);
    } catch (e) {
      setRecord(previous);
      setError(errorMessage(e));
    } finally {
      setSaving(false);
    }
  };
  const unpin = async (id: string) => {
    try {
      await quickUploadApi.unpin(id);
      setPins((list) => list.filter((p) => p.id !== id));
      toast.success(t('Destination unpinned'));
    } catch (e) {
      toast.error(t('Could not unpin'), errorMessage(e));
    }
  };
  const disabled = saving || record == null;

  return (
    <Section title={t('Right-click upload')}>
      {error ? <Alert severity="error">{error}</Alert> : null}
      {record?.translocated ? (
        <Alert severity="warning">
          {t(
            'K-EL Secure Data is running from the disk image or the Downloads folder, so macOS starts it from a temporary location. Drag K-EL Secure Data into Applications and open it from there to keep the Finder menu and start with the system working.',
          )}
        </Alert>
      ) : null}
      {integrationMissing ? null : (
        <>
          <Setting title={t('"Upload with K-EL Secure Data" in the file manager')} help={platformHelp(record?.platform, t)}>
            <FormControlLabel
              control={
                <Switch
                  checked={record?.context_menu ?? false}
                  disabled={disabled}
                  onChange={(e) => record && void change({ ...record, context_menu: e.target.checked })}
                  slotProps={{ input: { 'aria-label': t('Right-click menu') } }}
                />
              }
              label={t('Right-click menu')}
            />
          </Setting>
          <Setting
            title={t('Start with the system')}
            help={
              record?.portable
                ? t('A portable copy does not start with the system. Install the application to use this.')
                : t(
                    'Starts hidden in the tray at login, so right-click uploads begin straight away. Closing the window keeps the app in the tray; quit it from the tray icon.',
                  )
            }
          >
            <FormControlLabel
              control={
                <Switch
                  checked={(record?.start_at_login ?? false) && !record?.portable}
                  disabled={disabled || !!record?.portable}
                  onChange={(e) => record && void change({ ...record, start_at_login: e.target.checked })}
                />
              }
              label={t('Start with the system')}
            />
          </Setting>
        </>
      )}
      <Setting
        title={t('Pinned destinations')}
        help={t('Shown first in the right-click menu (up to 5, most recently used first). Pin one from "Choose destination…".')}
      >
        {pins.length === 0 ? (
          <Typography variant="body2" color="text.secondary">
            {t('No pinned destinations yet.')}
          </Typography>
        ) : (
          <List dense>
            {pins.map((p) => (
              <ListItem
                key={p.id}
                secondaryAction={
                  <Button size="small" onClick={() => void unpin(p.id)}>
                    {t('Unpin')}
                  </Button>
                }
              >
                <ListItemText
                  primary={destinationLabel(
                    profiles.find((profile) => profile.id === p.profile_id)?.name ?? t('Removed profile'),
                    p.bucket,
                    p.prefix,
                  )}
                />
              </ListItem>
            ))}
          </List>
        )}
      </Setting>
    </Section>
  );
}
