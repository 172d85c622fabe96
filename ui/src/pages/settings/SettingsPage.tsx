import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import ErrorIcon from '@mui/icons-material/Error';
import HelpOutlineIcon from '@mui/icons-material/HelpOutline';
import {
  Alert,
  Box,
  Button,
  Chip,
  FormControl,
  FormControlLabel,
  IconButton,
  InputLabel,
  LinearProgress,
  List,
  ListItem,
  ListItemIcon,
  ListItemText,
  MenuItem,
  Paper,
  Select,
  Slider,
  Stack,
  Switch,
  TextField,
  Tooltip,
  Typography,
} from '@mui/material';
import { type ReactNode, useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { openGuide } from '../../frame/navigation';
import { LANGUAGES, type LanguagePreference, localeTag, useLanguage, useLanguageStore, useT } from '../../i18n';
import { bucketApi, desktopApi, logApi, quickUploadApi, transferApi, updateApi } from '../../lib/api';
import { invalidateCache } from '../../lib/cacheBus';
import { copyToClipboard } from '../../lib/clipboard';
import { PINNED_DESTINATIONS_EVENT, listenEvent } from '../../lib/events';
import { errorMessage, isDesktopShell, isUnknownCommand } from '../../lib/shell';
import { useAppVersion } from '../../lib/useAppVersion';
import { invalidateBucketCache } from '../../hooks/useBuckets';
import type { PinnedDestination } from '../../quickUpload/QuickUploadDialog';
import { type ThemeMode, useAppStore } from '../../stores/appStore';
import { useMonitorStore } from '../../stores/monitorStore';
import { useProfileStore } from '../../stores/profileStore';
import { MAX_TEXT_PREVIEW_SIZE_MB, MIN_TEXT_PREVIEW_SIZE_MB, useSettingsStore } from '../../stores/settingsStore';
import { toast } from '../../stores/toastStore';
import {
  asUpdateView,
  destinationLabel,
  downloadPercent,
  installWhenIdle,
  notesFor,
  restartToUpdate,
} from '../../updates/updateHelpers';
import { WhatsNewDialog } from '../../updates/UpdateNotices';
import { useUpdateStore } from '../../updates/updateStore';
import { parseBandwidthKiB } from './limits';

// Arrow keys commit a slider once per step: its confirmation waits until the value has settled.
const SETTLE_MS = 700;
const settling = new Map<string, ReturnType<typeof setTimeout>>();
function whenSettled(setting: string, show: () => void) {
  clearTimeout(settling.get(setting));
  settling.set(
    setting,
    setTimeout(() => {
      settling.delete(setting);
      show();
    }, SETTLE_MS),
  );
}

interface DesktopIntegration {
  context_menu: boolean;
  start_at_login: boolean;
  translocated?: boolean;
  platform?: string;
  /** A portable copy does not start with the system. */
  portable?: boolean;
}

interface LogFileInfo {
  log_file_path: string;
  panic_log_path: string;
  panic_log_exists: boolean;
  data_dir_path?: string;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Paper variant="outlined" sx={{ p: 2.5, mb: 2 }} component="section" aria-label={title}>
      <Typography variant="h6" component="h2" sx={{ mb: 1.5, fontSize: '1.05rem', fontWeight: 700 }}>
        {title}
      </Typography>
      <Stack spacing={2}>{children}</Stack>
    </Paper>
  );
}

function Setting({ title, help, children }: { title: string; help?: ReactNode; children?: ReactNode }) {
  return (
    <Box>
      <Typography variant="subtitle2">{title}</Typography>
      {help ? (
        <Typography variant="body2" color="text.secondary" sx={{ mb: 0.5 }}>
          {help}
        </Typography>
      ) : null}
      {children}
    </Box>
  );
}

function AppearanceSection() {
  const t = useT();
  const preference = useLanguageStore((s) => s.preference);
  const system = useLanguageStore((s) => s.system);
  const themeMode = useAppStore((s) => s.themeMode);
  const systemName = LANGUAGES.find((l) => l.value === system)?.label ?? system;
  const changeTheme = (mode: ThemeMode) => {
    useAppStore.getState().setThemeMode(mode);
    const details = { light: t('Changed to light mode'), dark: t('Changed to dark mode'), system: t('Changed to system mode') };
    toast.success(t('Theme updated'), details[mode]);
  };
  return (
    <Section title={t('Appearance')}>
      <Setting title={t('Language')} help={t('Language of the app, the tray menu and notifications. "System" follows this computer.')}>
        <FormControl size="small" sx={{ minWidth: 240 }}>
          <InputLabel id="settings-language">{t('Language')}</InputLabel>
          <Select
            labelId="settings-language"
            label={t('Language')}
            value={preference}
            onChange={(e) => useLanguageStore.getState().setPreference(e.target.value as LanguagePreference)}
          >
            <MenuItem value="system">{t('System ({language})', { language: systemName })}</MenuItem>
            {LANGUAGES.map((l) => (
              <MenuItem key={l.value} value={l.value}>
                {l.label}
              </MenuItem>
            ))}
          </Select>
        </FormControl>
      </Setting>
      <Setting title={t('Theme')} help={t('Choose your preferred interface appearance')}>
        <FormControl size="small" sx={{ minWidth: 240 }}>
          <InputLabel id="settings-theme">{t('Theme')}</InputLabel>
          <Select
            labelId="settings-theme"
            label={t('Theme')}
            value={themeMode}
            onChange={(e) => changeTheme(e.target.value as ThemeMode)}
          >
            <MenuItem value="light">{t('Light')}</MenuItem>
            <MenuItem value="dark">{t('Dark')}</MenuItem>
            <MenuItem value="system">{t('System')}</MenuItem>
          </Select>
        </FormControl>
      </Setting>
    </Section>
  );
}

function DefaultsSection() {
  const t = useT();
  const region = useSettingsStore((s) => s.defaultRegion);
  return (
    <Section title={t('Defaults')}>
      <Setting title={t('Default Region')} help={t('Used as fallback for new profiles if region cannot be auto-detected')}>
        <TextField
          size="small"
          label={t('Default Region')}
          value={region}
          onChange={(e) => useSettingsStore.getState().setDefaultRegion(e.target.value)}
        />
      </Setting>
    </Section>
  );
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

function RightClickSection() {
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

function PerformanceSection() {
  const t = useT();
  const settings = useSettingsStore();
  const [concurrency, setConcurrency] = useState(settings.maxConcurrentTransfers);
  const [parts, setParts] = useState(settings.partsPerUpload);
  const [preview, setPreview] = useState(settings.maxTextPreviewSizeMb);
  const [bandwidthText, setBandwidthText] = useState(String(settings.transferBandwidthKiB));
  const [savingBandwidth, setSavingBandwidth] = useState(false);
  const [bandwidthError, setBandwidthError] = useState('');

  useEffect(() => setConcurrency(settings.maxConcurrentTransfers), [settings.maxConcurrentTransfers]);
  useEffect(() => setParts(settings.partsPerUpload), [settings.partsPerUpload]);
  useEffect(() => setPreview(settings.maxTextPreviewSizeMb), [settings.maxTextPreviewSizeMb]);
  useEffect(() => setBandwidthText(String(settings.transferBandwidthKiB)), [settings.transferBandwidthKiB]);

  const bandwidth = parseBandwidthKiB(bandwidthText);
  const commitConcurrency = (value: number) => {
    if (value === settings.maxConcurrentTransfers) return;
    useSettingsStore.getState().setMaxConcurrentTransfers(value);
    whenSettled('concurrency', () => toast.success(t('Transfer concurrency updated'), t('Set to {value}', { value })));
  };
  const commitParts = async (value: number) => {
    const stored = useSettingsStore.getState().partsPerUpload;
    if (value === stored) return;
    try {
      if (isDesktopShell()) await transferApi.setPartConcurrency(value);
      useSettingsStore.getState().setPartsPerUpload(value);
      whenSettled('parts', () => toast.success(t('Parts per file updated'), t('Set to {value}', { value })));
    } catch (e) {
      setParts(stored);
      toast.error(t('Could not update parts per file'), errorMessage(e));
    }
  };
  const applyBandwidth = async () => {
    if (bandwidth === null) return;
    setSavingBandwidth(true);
    setBandwidthError('');
    try {
      if (isDesktopShell()) await transferApi.setBandwidth(bandwidth * 1024);
      useSettingsStore.getState().setTransferBandwidthKiB(bandwidth);
      toast.success(t('Bandwidth limit saved'), t('Applies to newly queued transfers. Existing jobs keep their limit.'));
    } catch (e) {
      setBandwidthError(errorMessage(e));
    } finally {
      setSavingBandwidth(false);
    }
  };
  const partsCaption =
    parts === 1
      ? t(
          'Files over 100 MiB upload 1 part at a time. Failed parts are retried on their own, and an interrupted upload continues from the parts already sent. With a bandwidth limit, parts go one at a time.',
        )
      : t(
          'Files over 100 MiB upload {count} parts at a time. Failed parts are retried on their own, and an interrupted upload continues from the parts already sent. With a bandwidth limit, parts go one at a time.',
          { count: parts },
        );

  return (
    <Section title={t('Performance & Behavior')}>
      <Setting
        title={t('Max Concurrent Transfers')}
        help={
          concurrency === 1
            ? t('Allow 1 upload or download at a time')
            : t('Allow up to {count} simultaneous uploads/downloads', { count: concurrency })
        }
      >
        <Slider
          sx={{ maxWidth: 420 }}
          min={1}
          max={20}
          step={1}
          marks
          valueLabelDisplay="auto"
          value={concurrency}
          aria-label={t('Max Concurrent Transfers')}
          onChange={(_, v) => setConcurrency(v as number)}
          onChangeCommitted={(_, v) => commitConcurrency(v as number)}
        />
      </Setting>
      <Setting title={t('Parts per large file')} help={partsCaption}>
        <Slider
          sx={{ maxWidth: 420 }}
          min={1}
          max={16}
          step={1}
          marks
          valueLabelDisplay="auto"
          value={parts}
          aria-label={t('Parts per large file')}
          onChange={(_, v) => setParts(v as number)}
          onChangeCommitted={(_, v) => void commitParts(v as number)}
        />
      </Setting>
      <Setting
        title={t('Bandwidth per transfer')}
        help={t(
          'Limits each newly queued upload or download, including sync, cross-profile copy and restore. Existing jobs keep their limit. Concurrent jobs each get this allowance; this is not a total app limit.',
        )}
      >
        <Stack direction="row" spacing={1} alignItems="flex-start">
          <TextField
            size="small"
            label={t('Limit (KiB/s)')}
            value={bandwidthText}
            onChange={(e) => {
              setBandwidthText(e.target.value);
              setBandwidthError('');
            }}
            error={bandwidth === null || Boolean(bandwidthError)}
            helperText={bandwidthError || t('0 is unlimited. Otherwise 64 to 1,048,576 KiB/s.')}
            slotProps={{ htmlInput: { inputMode: 'numeric' } }}
          />
          <Button
            variant="outlined"
            onClick={applyBandwidth}
            disabled={bandwidth === null || savingBandwidth || bandwidth === settings.transferBandwidthKiB}
          >
            {savingBandwidth ? t('Saving...') : t('Apply')}
          </Button>
        </Stack>
      </Setting>
      <Setting
        title={t('Text Preview Size Limit')}
        help={t(
          'Load text, HTML, and code objects up to {size} MB. Images, audio, video, and PDFs are streamed and do not use this memory limit.',
          { size: preview },
        )}
      >
        <Slider
          sx={{ maxWidth: 420 }}
          min={MIN_TEXT_PREVIEW_SIZE_MB}
          max={MAX_TEXT_PREVIEW_SIZE_MB}
          step={1}
          valueLabelDisplay="auto"
          valueLabelFormat={(v) => `${v} MB`}
          value={preview}
          aria-label={t('Text Preview Size Limit')}
          onChange={(_, v) => setPreview(v as number)}
          onChangeCommitted={(_, v) => {
            const size = v as number;
            if (size === useSettingsStore.getState().maxTextPreviewSizeMb) return;
            useSettingsStore.getState().setMaxTextPreviewSizeMb(size);
            whenSettled('preview', () => toast.success(t('Preview limit updated'), t('Text previews can use up to {size} MB', { size })));
          }}
        />
      </Setting>
      <Setting title={t('Auto-refresh on Focus')} help={t('Automatically refresh object list when returning to the app')}>
        <FormControlLabel
          control={
            <Switch
              checked={settings.autoRefreshOnFocus}
              onChange={(e) => {
                useSettingsStore.getState().setAutoRefreshOnFocus(e.target.checked);
                toast.success(t('Behavior updated'), e.target.checked ? t('Auto-refresh enabled') : t('Auto-refresh disabled'));
              }}
            />
          }
          label={t('Auto-refresh on Focus')}
        />
      </Setting>
    </Section>
  );
}

const folderOf = (path: string) => path.replace(/[/\\][^/\\]*$/, '');

function DataSection() {
  const t = useT();
  const desktop = isDesktopShell();
  const [info, setInfo] = useState<LogFileInfo | null>(null);
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>(desktop ? 'loading' : 'ready');

  useEffect(() => {
    if (!desktop) return;
    logApi
      .getLogFileInfo()
      .then((answer) => {
        setInfo(answer as LogFileInfo);
        setState('ready');
      })
      .catch(() => setState('failed'));
  }, [desktop]);

  // The panic log sits in the application's data folder.
  const dataFolder = !desktop ? t('Desktop app only') : state === 'loading' ? t('Loading...') : info ? (info.data_dir_path ?? folderOf(info.panic_log_path)) : t('Unknown');
  const logPath = !desktop ? t('Desktop app only') : state === 'loading' ? t('Loading...') : (info?.log_file_path ?? t('Unavailable'));
  const copyPath = async () => {
    if (!info) return;
    try {
      await copyToClipboard(info.log_file_path);
      toast.success(t('Log path copied'));
    } catch (e) {
      toast.error(t('Copy failed'), errorMessage(e));
    }
  };
  const clearCaches = async () => {
    try {
      if (desktop) await bucketApi.refreshS3Client();
      invalidateBucketCache();
      useAppStore.getState().clearDiscoveredRegions();
      invalidateCache('objects');
      toast.success(t('Caches cleared'), t('Bucket lists, discovered regions, and object views were reset.'));
    } catch (e) {
      toast.error(t('Could not clear caches'), errorMessage(e));
    }
  };
  const mono = { fontFamily: 'monospace', wordBreak: 'break-all' } as const;

  return (
    <Section title={t('Data & Storage')}>
      <Setting title={t('App Data Location')}>
        <Typography variant="body2" sx={mono}>
          {dataFolder}
        </Typography>
      </Setting>
      <Setting title={t('Diagnostic Log File')}>
        <Stack direction="row" spacing={1} alignItems="center">
          <Typography variant="body2" sx={{ ...mono, flex: 1 }}>
            {logPath}
          </Typography>
          <Button size="small" disabled={!info} onClick={copyPath}>
            {t('Copy Path')}
          </Button>
        </Stack>
      </Setting>
      {info?.panic_log_exists ? (
        <Setting title={t('Last Panic Log')}>
          <Typography variant="body2" sx={mono}>
            {info.panic_log_path}
          </Typography>
        </Setting>
      ) : null}
      <Setting
        title={t('Cached Bucket and Object Data')}
        help={t('Clear cached bucket lists, discovered regions, and open object views to force fresh fetches from S3')}
      >
        <Box>
          <Button variant="outlined" onClick={clearCaches}>
            {t('Clear Cache')}
          </Button>
        </Box>
      </Setting>
    </Section>
  );
}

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

function UpdatesSection() {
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

function MonitorSection() {
  const t = useT();
  const locale = localeTag(useLanguage());
  const logs = useMonitorStore((s) => s.logs);
  const metrics = useMonitorStore((s) => s.metrics);
  return (
    <Section title={t('System Monitor')}>
      <Stack direction="row" spacing={2} alignItems="center">
        <Paper variant="outlined" sx={{ p: 1.5, minWidth: 140 }}>
          <Typography variant="caption" color="text.secondary">
            {t('Total Requests')}
          </Typography>
          <Typography variant="h6">{metrics.totalRequests}</Typography>
        </Paper>
        <Paper variant="outlined" sx={{ p: 1.5, minWidth: 140 }}>
          <Typography variant="caption" color="text.secondary">
            {t('Failed Requests')}
          </Typography>
          <Typography variant="h6" color={metrics.failedRequests > 0 ? 'error' : undefined}>
            {metrics.failedRequests}
          </Typography>
        </Paper>
        <Box sx={{ flex: 1 }} />
        <Button onClick={() => useMonitorStore.getState().clearLogs()}>{t('Clear Logs')}</Button>
      </Stack>
      {logs.length === 0 ? (
        <Typography variant="body2" color="text.secondary">
          {t('No logs yet')}
        </Typography>
      ) : (
        <List dense sx={{ maxHeight: 300, overflow: 'auto' }}>
          {logs.map((entry) => (
            <ListItem key={entry.id}>
              <ListItemIcon sx={{ minWidth: 32 }}>
                {entry.type === 'error' ? <ErrorIcon color="error" fontSize="small" /> : <CheckCircleIcon color="success" fontSize="small" />}
              </ListItemIcon>
              <ListItemText
                primary={
                  <Stack direction="row" spacing={1}>
                    <Typography variant="body2" sx={{ fontFamily: 'monospace' }}>
                      {entry.message}
                    </Typography>
                    <Typography variant="caption" color="text.secondary">
                      {new Date(entry.timestamp).toLocaleTimeString(locale)}
                    </Typography>
                  </Stack>
                }
                secondary={entry.type === 'error' ? entry.details : undefined}
              />
            </ListItem>
          ))}
        </List>
      )}
    </Section>
  );
}

export function SettingsPage() {
  const t = useT();
  const navigate = useNavigate();
  const version = useAppVersion();
  const versionText =
    version.state === 'ready'
      ? version.version
      : version.state === 'web'
        ? t('Web')
        : version.state === 'failed'
          ? t('Unknown')
          : '…';
  return (
    <Box sx={{ p: 3, maxWidth: 960 }}>
      <Stack direction="row" spacing={1.5} alignItems="center" sx={{ mb: 2 }}>
        <Typography variant="h5" component="h1" sx={{ fontWeight: 700 }}>
          {t('Settings')}
        </Typography>
        <Chip size="small" label={`v${versionText}`} />
        <Box sx={{ flex: 1 }} />
        <Tooltip title={t('Open the guide')}>
          <IconButton aria-label={t('Open the guide')} onClick={() => openGuide(navigate, 'settings')}>
            <HelpOutlineIcon />
          </IconButton>
        </Tooltip>
      </Stack>
      <AppearanceSection />
      <DefaultsSection />
      {isDesktopShell() ? <RightClickSection /> : null}
      <PerformanceSection />
      <DataSection />
      <UpdatesSection />
      <MonitorSection />
    </Box>
  );
}
