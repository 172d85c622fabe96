import { Box, Button, Card, CardContent, Chip, Link, Paper, Stack, TextField, Typography } from '@mui/material';
import { Suspense, lazy, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { ConnectPrompt } from '../frame/EmptyStart';
import { BackupsBox } from '../backups/BackupsBox';
import { type PagePath, openPage } from '../frame/navigation';
import { msg, useT } from '../i18n';
import { useAppStore } from '../stores/appStore';
import { useHistoryStore } from '../stores/historyStore';
import { useActiveProfile, useProfileStore } from '../stores/profileStore';
import { toast } from '../stores/toastStore';
import { REPEAT_WINDOW_MS, openHomeAddress } from './openAddress';

// The bucket list is a view the user asks for; the welcome page opens without its code.
const AllBuckets = lazy(() => import('./AllBuckets').then((m) => ({ default: m.AllBuckets })));

const RULES = [
  {
    numeral: '3',
    title: msg('copies of your data'),
    text: msg('The original, a backup in object storage, and a second copy somewhere else.'),
    how: msg('A backup job to object storage, plus a job that copies it on'),
  },
  {
    numeral: '2',
    title: msg('kinds of storage'),
    text: msg('Different media, so a single failure cannot take every copy.'),
    how: msg('Folders, USB, NAS · SFTP, SMB, WebDAV, FTPS · OneDrive, Google Drive'),
  },
  {
    numeral: '1',
    title: msg('copy off-site'),
    text: msg('Object storage keeps a copy away from your office. Versioning and Object Lock on the bucket guard it.'),
    how: msg('K-EL Object Storage or another S3-compatible service'),
  },
];

const FEATURES: { title: string; text: string; link?: { label: string; path: PagePath } }[] = [
  {
    title: msg('Browse and find'),
    text: msg('Buckets and folders, search in a folder or across everything below it, favourites and recent places.'),
    link: { label: msg('Open Favorites'), path: '/favorites' },
  },
  {
    title: msg('Upload and download'),
    text: msg(
      'Files, whole folders and web links. Large files go up in parts, resume after a restart and never overwrite a file on the bucket unless you confirm it.',
    ),
    link: { label: msg('Open Uploads'), path: '/uploads' },
  },
  {
    title: msg('Right-click upload'),
    // The file managers of the desktops this application runs on.
    text: msg('Upload from the right-click menu of GNOME Files or Dolphin, without opening the app.'),
  },
  {
    title: msg('Preview and edit'),
    text: msg(
      'Images, video, audio, PDF and text open in the app. Text files can be edited, and a change by someone else is never overwritten.',
    ),
  },
  {
    title: msg('Share and control'),
    text: msg('Links that expire, public URLs, permissions, metadata and version history.'),
  },
  {
    title: msg('Copy between profiles'),
    text: msg('Copy files and folders from one profile to another. Files already at the destination are left alone.'),
  },
  {
    title: msg('Sync and backup'),
    text: msg(
      'Scheduled, one-way jobs between object storage and folders, USB drives, NAS, SFTP, SMB, WebDAV, FTPS, OneDrive, SharePoint and Google Drive.',
    ),
    link: { label: msg('Open Backup'), path: '/sync' },
  },
];

function DirectAccess() {
  const t = useT();
  const navigate = useNavigate();
  const profileId = useProfileStore((s) => s.activeProfileId);
  const entries = useHistoryStore((s) => s.recentPathEntries);
  const [text, setText] = useState('');
  const lastSubmit = useRef(0);
  const recent = entries.filter((e) => e.profileId === profileId).slice(0, 3);

  const open = (address: string) => {
    const now = Date.now();
    if (now - lastSubmit.current < REPEAT_WINDOW_MS) return;
    lastSubmit.current = now;
    const refusal = openHomeAddress(address, navigate);
    if (refusal === 'empty') toast.error(t('Enter S3 URI'), t('Please enter a valid S3 URI.'));
    if (refusal === 'invalid') toast.error(t('Invalid S3 URI'), t('Path must start with s3://bucket-name/'));
  };

  const listAll = () => {
    const path = '/?view=discovery';
    const app = useAppStore.getState();
    if (app.activeTabId && app.activeTabId !== 'home') {
      app.updateTab(app.activeTabId, { title: 'Buckets', path, icon: 'cloud' });
    } else {
      app.addTab({ title: 'Buckets', path, icon: 'cloud' });
    }
    navigate(path);
  };

  return (
    <Paper variant="outlined" sx={{ p: 3, flex: 1, minWidth: 300 }}>
      <Typography variant="h6" sx={{ mb: 2, fontWeight: 600 }}>
        {t('Direct access')}
      </Typography>
      <Box
        component="form"
        onSubmit={(e) => {
          e.preventDefault();
          open(text);
        }}
        sx={{ display: 'flex', gap: 1, mb: 2 }}
      >
        <TextField
          size="small"
          fullWidth
          value={text}
          onChange={(e) => setText(e.target.value)}
          placeholder="s3://bucket/prefix/"
          slotProps={{
            htmlInput: {
              'aria-label': t('Bucket or folder address'),
              spellCheck: false,
              autoCapitalize: 'off',
              autoCorrect: 'off',
              style: { fontFamily: '"Roboto Mono", monospace' },
            },
          }}
        />
        <Button type="submit" variant="contained">
          {t('Go')}
        </Button>
      </Box>
      <Button variant="outlined" onClick={listAll} sx={{ mb: 2 }}>
        {t('List All Buckets')}
      </Button>
      {recent.length > 0 ? (
        <>
          <Typography variant="caption" color="text.secondary" component="p" sx={{ mb: 1 }}>
            {t('Recent paths')}
          </Typography>
          <Stack direction="row" spacing={1} sx={{ flexWrap: 'wrap', rowGap: 1 }}>
            {recent.map((entry) => (
              <Chip key={entry.path} label={entry.path} onClick={() => open(entry.path)} size="small" />
            ))}
          </Stack>
        </>
      ) : null}
    </Paper>
  );
}

function ConnectBox() {
  const t = useT();
  const navigate = useNavigate();
  return (
    <Paper variant="outlined" sx={{ p: 3, flex: 1, minWidth: 300 }}>
      <ConnectPrompt headingVariant="h6" />
      <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
        {t('Backups to a folder, a USB drive or a server need no account.')}
      </Typography>
      <Button onClick={() => openPage(navigate, '/sync')}>{t('Create a backup plan')}</Button>
    </Paper>
  );
}

function Welcome() {
  const t = useT();
  const navigate = useNavigate();
  const profile = useActiveProfile();
  return (
    <Box sx={{ p: { xs: 2, md: 4 }, maxWidth: 1200, mx: 'auto' }}>
      <Stack direction={{ xs: 'column', md: 'row' }} spacing={3} sx={{ mb: 5 }}>
        <Box sx={{ flex: 1.3 }}>
          <Typography variant="overline" color="primary" sx={{ fontWeight: 700 }}>
            K-EL Secure Data{profile ? ` · ${profile.name}` : ''}
          </Typography>
          <Typography variant="h4" sx={{ fontWeight: 800, mb: 2 }}>
            {t('Store, share and back up your data in object storage')}
          </Typography>
          <Typography color="text.secondary">
            {t(
              'One app for your files on K-EL Object Storage or another S3-compatible service, and for scheduled, verified backups that follow the 3-2-1 rule.',
            )}
          </Typography>
        </Box>
        {profile ? <DirectAccess /> : <ConnectBox />}
      </Stack>

      <Box sx={{ mb: 5 }}>
        <Typography variant="overline" color="text.secondary">
          {t('Backup rule')}
        </Typography>
        <Typography variant="h5" sx={{ fontWeight: 700, mb: 1 }}>
          {t('3-2-1 backup, built in')}
        </Typography>
        <Typography color="text.secondary" sx={{ mb: 2 }}>
          {t(
            'Every run is checked for ransomware before it writes and verified after. Missed runs catch up, and a folder can be restored as it was at an earlier time.',
          )}
        </Typography>
        <Stack direction={{ xs: 'column', lg: 'row' }} spacing={2} alignItems="stretch">
          <Stack direction={{ xs: 'column', md: 'row' }} spacing={2} sx={{ flex: 2 }}>
            {RULES.map((rule) => (
              <Card key={rule.numeral} variant="outlined" sx={{ flex: 1 }}>
                <CardContent>
                  <Stack direction="row" spacing={1.5} alignItems="baseline">
                    <Typography variant="h3" color="primary" sx={{ fontWeight: 800 }}>
                      {rule.numeral}
                    </Typography>
                    <Typography variant="subtitle1" sx={{ fontWeight: 600 }}>
                      {t(rule.title)}
                    </Typography>
                  </Stack>
                  <Typography variant="body2" sx={{ my: 1 }}>
                    {t(rule.text)}
                  </Typography>
                  <Typography variant="caption" color="text.secondary">
                    {t(rule.how)}
                  </Typography>
                </CardContent>
              </Card>
            ))}
          </Stack>
          <BackupsBox />
        </Stack>
      </Box>

      <Box>
        <Typography variant="overline" color="text.secondary">
          {t('In the app')}
        </Typography>
        <Typography variant="h5" sx={{ fontWeight: 700, mb: 2 }}>
          {t('Everything K-EL Secure Data does')}
        </Typography>
        <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: 'repeat(auto-fill, minmax(260px, 1fr))' }}>
          {FEATURES.map((feature) => (
            <Card key={feature.title} variant="outlined">
              <CardContent>
                <Typography variant="subtitle1" sx={{ fontWeight: 600, mb: 0.5 }}>
                  {t(feature.title)}
                </Typography>
                <Typography variant="body2" color="text.secondary">
                  {t(feature.text)}
                </Typography>
                {feature.link ? (
                  <Link
                    component="button"
                    variant="body2"
                    sx={{ mt: 1 }}
                    onClick={() => openPage(navigate, feature.link!.path)}
                  >
                    {t(feature.link.label)}
                  </Link>
                ) : null}
              </CardContent>
            </Card>
          ))}
        </Box>
      </Box>
    </Box>
  );
}

export function HomePage() {
  const t = useT();
  const [params] = useSearchParams();
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  const activeId = useProfileStore((s) => s.activeProfileId);
  if (hasProfiles && !activeId) {
    return (
      <Box sx={{ py: 10, px: 3, textAlign: 'center' }}>
        <Typography variant="h5" sx={{ fontWeight: 700, mb: 1 }}>
          {t('No Profile Selected')}
        </Typography>
        <Typography color="text.secondary">
          {t('Select an existing profile from the top bar or create a new one to start browsing your S3 buckets.')}
        </Typography>
      </Box>
    );
  }
  if (activeId && params.get('view') === 'discovery') {
    return (
      <Suspense fallback={null}>
        <AllBuckets />
      </Suspense>
    );
  }
  return <Welcome />;
}
