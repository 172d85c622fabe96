import DeleteOutlineIcon from '@mui/icons-material/DeleteOutline';
import {
  Alert,
  Autocomplete,
  Box,
  Button,
  Card,
  CardContent,
  Checkbox,
  Chip,
  CircularProgress,
  FormControlLabel,
  IconButton,
  MenuItem,
  Stack,
  Switch,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { BaseDialog } from '../components/BaseDialog';
import { invalidateBucketCache } from '../hooks/useBuckets';
import { type Translator, useT } from '../i18n';
import { bucketApi, profileApi } from '../lib/api';
import { invalidateCache } from '../lib/cacheBus';
import { errorMessage } from '../lib/shell';
import type { DiscoveredProfile, EndpointPolicy, EnvironmentCheck, Profile } from '../lib/types';
import { useAppStore } from '../stores/appStore';
import { useProfileStore } from '../stores/profileStore';
import { useSettingsStore } from '../stores/settingsStore';
import { toast } from '../stores/toastStore';
import { confirmProfileDeletion, deleteProfile } from './profileActions';
import {
  FALLBACK_POLICY,
  KEL_ENDPOINT,
  KEL_HOST,
  MAX_OVERRIDES,
  type ProfileForm,
  type Provider,
  changeProvider,
  defaultForm,
  endpointOf,
  formFromProfile,
  isHttpEndpoint,
  isKelEndpoint,
  isSwitchMode,
  profileRecord,
  takesKeys,
  testProfile,
  validateForm,
} from './profileForm';
import { REGIONS } from './regions';

let policyRequest: Promise<EndpointPolicy> | null = null;

/** Read once per page; a failure falls back to this build's policy. */
function endpointPolicy(): Promise<EndpointPolicy> {
  policyRequest ??= profileApi.getEndpointPolicy().catch(() => FALLBACK_POLICY);
  return policyRequest;
}

type View = 'list' | 'add' | 'edit';

export interface ProfileManagerDialogProps {
  open: boolean;
  onClose: () => void;
  /** Opens straight into the editor of this profile; Cancel and Save then close the dialog. */
  profile?: Profile | null;
}

function badgeOf(profile: Profile, locked: boolean, t: Translator): string {
  if (locked) return t('Not supported');
  if (profile.credential_type.type === 'CustomEndpoint') {
    return isKelEndpoint(endpointOf(profile)) ? t('K-EL S3') : t('S3 compatible');
  }
  return profile.credential_type.type;
}

export function ProfileManagerDialog({ open, onClose, profile: givenProfile = null }: ProfileManagerDialogProps) {
  const t = useT();
  const navigate = useNavigate();
  const profiles = useProfileStore((s) => s.profiles);
  const lockedIds = useProfileStore((s) => s.lockedProfileIds);
  const defaultRegion = useSettingsStore((s) => s.defaultRegion);

  const [view, setView] = useState<View>('list');
  const [form, setForm] = useState<ProfileForm>(defaultForm);
  const [edited, setEdited] = useState<Profile | null>(null);
  const [switchMode, setSwitchMode] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [test, setTest] = useState<{ running: boolean; success: boolean | null; error: string | null }>({
    running: false,
    success: null,
    error: null,
  });
  const [saving, setSaving] = useState(false);
  const [policy, setPolicy] = useState<EndpointPolicy>(FALLBACK_POLICY);
  const [discovered, setDiscovered] = useState<DiscoveredProfile[]>([]);
  const [environment, setEnvironment] = useState<EnvironmentCheck | null>(null);
  const [ssoRunning, setSsoRunning] = useState(false);

  // Every request remembers the generation it was sent in; a newer one makes it void.
  const session = useRef(0);
  const loadSeq = useRef(0);
  const testSeq = useRef(0);
  // Whether the error shown is a refusal of the form (not a failure of the back end).
  const refused = useRef(false);

  const isLocked = (p: Profile) => lockedIds.includes(p.id);

  const resetEditor = () => {
    setForm(defaultForm());
    setEdited(null);
    setSwitchMode(false);
    setError(null);
    testSeq.current++;
    setTest({ running: false, success: null, error: null });
  };

  const openEditor = (target: Profile) => {
    resetEditor();
    const locked = useProfileStore.getState().lockedProfileIds.includes(target.id);
    setView('edit');
    setEdited(target);
    setForm(formFromProfile(target, locked));
    setSwitchMode(isSwitchMode(target, locked));
    const seq = ++loadSeq.current;
    profileApi
      .getProfile(target.id)
      .then((full) => {
        if (seq !== loadSeq.current) return;
        setEdited(full);
        setForm(formFromProfile(full, locked));
        setSwitchMode(isSwitchMode(full, locked));
      })
      .catch(() => {
        // The list entry is already shown.
      });
  };

  const openNew = () => {
    resetEditor();
    setView('add');
  };

  useEffect(() => {
    if (!open) {
      session.current++;
      loadSeq.current++;
      testSeq.current++;
      return;
    }
    const current = ++session.current;
    resetEditor();
    if (givenProfile) openEditor(givenProfile);
    else setView('list');
    void endpointPolicy().then((value) => {
      if (current !== session.current) return;
      setPolicy(value);
      if (!value.aws_profiles) return;
      Promise.all([profileApi.discoverLocalProfiles(), profileApi.checkAwsEnvironment()])
        .then(([found, env]) => {
          if (current !== session.current) return;
          setDiscovered(found);
          setEnvironment(env);
        })
        .catch((failure) => current === session.current && setError(errorMessage(failure)));
    });
    // Opening is what matters here; the profile given at that moment is the one edited.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const update = (changes: Partial<ProfileForm>) => {
    const next = { ...form, ...changes };
    setForm(next);
    testSeq.current++;
    setTest({ running: false, success: null, error: null });
    // A refusal of the form goes once its cause is fixed; a failed save once the form changes.
    if (error) {
      const refusal = refused.current ? validateForm(next, switchMode, view === 'add') : null;
      setError(refusal ? t(refusal) : null);
      refused.current = refusal !== null;
    }
  };

  const backToList = () => {
    resetEditor();
    setView('list');
  };

  const cancel = () => {
    if (givenProfile) onClose();
    else backToList();
  };

  const runTest = async (values: ProfileForm = form) => {
    const seq = ++testSeq.current;
    setTest({ running: true, success: null, error: null });
    try {
      const answer = await profileApi.testConnection(testProfile(values, edited?.id ?? null));
      if (seq !== testSeq.current) return;
      setTest({ running: false, success: answer.success, error: answer.success ? null : answer.message });
    } catch (failure) {
      if (seq !== testSeq.current) return;
      setTest({ running: false, success: false, error: errorMessage(failure, t('Connection test failed')) });
    }
  };

  // A new profile is saved whatever the test says; a failed test is told, so a wrong key is not found out later.
  const warnWhenUnreachable = async (values: ProfileForm) => {
    let problem: string | null = null;
    try {
      const answer = await profileApi.testConnection(testProfile(values, null));
      if (!answer.success) problem = answer.message || t('Connection test failed');
    } catch (failure) {
      problem = errorMessage(failure, t('Connection test failed'));
    }
    if (problem) toast.warning(t('Profile saved, but the connection test failed.'), problem);
  };

  const signInSso = async () => {
    const name = form.localProfileName.trim();
    if (!name) {
      setError(t('Choose an AWS SSO profile first.'));
      return;
    }
    const current = session.current;
    setSsoRunning(true);
    try {
      const answer = await profileApi.loginSso(name);
      if (current !== session.current) return;
      toast.success(t('AWS SSO signed in'), String(answer));
      await runTest();
    } catch (failure) {
      if (current === session.current) setError(errorMessage(failure));
    } finally {
      if (current === session.current) setSsoRunning(false);
    }
  };

  const save = async () => {
    const refusal = validateForm(form, switchMode, view === 'add');
    refused.current = refusal !== null;
    if (refusal) {
      setError(t(refusal));
      return;
    }
    setError(null);
    setSaving(true);
    const record = profileRecord(form);
    const store = useProfileStore.getState();
    try {
      if (view === 'edit' && edited) {
        const saved = await profileApi.updateProfile(edited.id, { ...edited, ...record });
        store.updateProfile(edited.id, saved);
        const activeId = useProfileStore.getState().activeProfileId;
        if (!activeId) {
          await profileApi.setActiveProfile(saved.id);
          store.setActiveProfileId(saved.id);
        } else if (activeId === edited.id) {
          bucketApi.refreshS3Client().catch((failure) => console.error('Could not refresh the storage clients:', failure));
          useAppStore.getState().clearDiscoveredRegions();
          invalidateBucketCache();
          invalidateCache('buckets');
          invalidateCache('objects');
        } else {
          invalidateBucketCache(edited.id);
        }
      } else {
        const wasEmpty = useProfileStore.getState().profiles.length === 0;
        const added = await profileApi.addProfile(record);
        store.addProfile(added);
        void warnWhenUnreachable(form);
        if (wasEmpty || !useProfileStore.getState().activeProfileId) {
          await profileApi.setActiveProfile(added.id);
          store.setActiveProfileId(added.id);
        }
      }
      try {
        store.setLockedProfileIds(await profileApi.listLockedProfiles());
      } catch {
        // The old list stays until the next start.
      }
      if (givenProfile) onClose();
      else backToList();
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (target: Profile) => {
    if (!(await confirmProfileDeletion(target.name))) return;
    const failure = await deleteProfile(target, navigate);
    if (failure) {
      setError(failure);
      return;
    }
    if (givenProfile) onClose();
    else backToList();
  };

  const title =
    view === 'list' ? t('Storage profiles') : view === 'add' ? t('New storage profile') : t('Edit profile');

  const providers: { value: Provider; label: string }[] = [
    { value: 'KelStorage', label: t('K-EL Object Storage ({host})', { host: KEL_HOST }) },
    { value: 'CustomEndpoint', label: t('Other S3-compatible service (enter the endpoint)') },
    ...(policy.aws_profiles
      ? ([
          { value: 'Environment', label: t('AWS: environment variables') },
          { value: 'SharedConfig', label: t('AWS: profile / IAM Identity Center (SSO)') },
          { value: 'Manual', label: t('AWS: access key') },
        ] as { value: Provider; label: string }[])
      : []),
  ];
  const selectedDiscovered = discovered.find((d) => d.name === form.localProfileName);

  const listView = (
    <Stack spacing={2}>
      {error ? <Alert severity="error">{error}</Alert> : null}
      {profiles.length === 0 ? (
        <Box sx={{ textAlign: 'center', py: 3 }}>
          <Typography variant="h6">{t('Connect to storage')}</Typography>
          <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
            {t('Add your K-EL Object Storage account, or any other S3-compatible service.')}
          </Typography>
          <Button variant="contained" onClick={openNew}>
            {t('Create profile')}
          </Button>
        </Box>
      ) : (
        <>
          <Typography variant="subtitle2">{t('Saved profiles')}</Typography>
          {profiles.map((p) => (
            <Card key={p.id} variant="outlined">
              <CardContent sx={{ display: 'flex', alignItems: 'center', gap: 1, py: 1.5, '&:last-child': { pb: 1.5 } }}>
                <Box sx={{ flex: 1, minWidth: 0 }}>
                  <Typography variant="body1" noWrap sx={{ fontWeight: 600 }}>
                    {p.name}
                  </Typography>
                  <Stack direction="row" spacing={1} alignItems="center">
                    <Chip
                      size="small"
                      label={badgeOf(p, isLocked(p), t)}
                      color={isLocked(p) ? 'warning' : 'default'}
                    />
                    <Typography variant="caption" color="text.secondary">
                      {p.region || t('global')}
                    </Typography>
                  </Stack>
                </Box>
                <Button size="small" onClick={() => openEditor(p)}>
                  {t('Settings')}
                </Button>
                <Button size="small" color="error" onClick={() => void remove(p)}>
                  {t('Delete')}
                </Button>
              </CardContent>
            </Card>
          ))}
          <Button variant="outlined" onClick={openNew}>
            {t('Add another profile')}
          </Button>
        </>
      )}
    </Stack>
  );

  const needsKeys = takesKeys(form.provider);
  const editorView = (
    <Stack spacing={2} sx={{ pt: 1 }}>
      {error ? <Alert severity="error">{error}</Alert> : null}
      {switchMode ? (
        <Alert severity="warning">
          {t(
            'This profile uses AWS credentials from this computer, which this app does not support. Choose K-EL Object Storage or another S3-compatible service and enter an access key to switch it, or delete the profile.',
          )}
        </Alert>
      ) : null}
      <TextField
        label={t('Profile name')}
        required
        placeholder={t('e.g. K-EL S3')}
        value={form.name}
        onChange={(e) => update({ name: e.target.value })}
        size="small"
      />
      <TextField
        select
        label={t('Storage provider')}
        value={form.provider}
        onChange={(e) => update(changeProvider(form, e.target.value as Provider, defaultRegion))}
        size="small"
      >
        {providers.map((p) => (
          <MenuItem key={p.value} value={p.value}>
            {p.label}
          </MenuItem>
        ))}
      </TextField>

      {form.provider === 'Environment' ? (
        environment?.has_access_key ? (
          <Alert severity="success">
            <strong>{t('System credentials detected')}</strong> {t('Using:')} AWS_ACCESS_KEY_ID
            {environment.has_secret_key ? ' + SECRET' : ''}
          </Alert>
        ) : (
          <Alert severity="warning">
            {t('No AWS_ACCESS_KEY_ID found. Set the environment variables before starting the app.')}
          </Alert>
        )
      ) : null}

      {form.provider === 'SharedConfig' ? (
        <>
          <Autocomplete
            freeSolo
            options={discovered.map((d) => d.name)}
            value={form.localProfileName}
            onInputChange={(_, value) => update({ localProfileName: value })}
            onChange={(_, value) => {
              const found = discovered.find((d) => d.name === value);
              update({ localProfileName: value ?? '', ...(found?.region ? { region: found.region } : {}) });
            }}
            renderOption={(props, option) => (
              <li {...props} key={option}>
                {option}
                {discovered.find((d) => d.name === option)?.is_sso ? (
                  <Chip size="small" label={t('SSO')} sx={{ ml: 1 }} />
                ) : null}
              </li>
            )}
            renderInput={(params) => <TextField {...params} label={t('Local AWS profile')} size="small" />}
          />
          {selectedDiscovered?.is_sso ? (
            <Alert
              severity="info"
              action={
                <Button color="inherit" size="small" onClick={() => void signInSso()} disabled={ssoRunning}>
                  {ssoRunning ? t('Waiting for browser sign-in…') : t('Sign in with AWS SSO')}
                </Button>
              }
            >
              <strong>{t('AWS IAM Identity Center profile')}</strong>{' '}
              {t(
                'K-EL Secure Data uses the AWS SDK credential chain and cached SSO session. Sign in with AWS CLI v2 before testing the connection.',
              )}
            </Alert>
          ) : null}
        </>
      ) : null}

      {form.provider === 'KelStorage' ? (
        <TextField
          label={t('Endpoint URL')}
          value={KEL_ENDPOINT}
          size="small"
          slotProps={{ input: { readOnly: true } }}
          helperText={t('K-EL Object Storage. Enter the access key pair issued by K-EL Cloud.')}
        />
      ) : null}

      {form.provider === 'CustomEndpoint' ? (
        <>
          <TextField
            label={t('Endpoint URL')}
            required
            value={form.endpointUrl}
            onChange={(e) => update({ endpointUrl: e.target.value })}
            size="small"
            helperText={t(
              'For example https://s3.eu-central-1.example.com or http://localhost:9000. Add the port when it is not 443.',
            )}
          />
          {isHttpEndpoint(form.endpointUrl) ? (
            <Alert severity="warning">
              {t(
                'This endpoint uses HTTP: keys and data are sent without encryption. Use it only on a trusted local network.',
              )}
            </Alert>
          ) : null}
          <Box>
            <FormControlLabel
              control={<Switch checked={form.pathStyle} onChange={(e) => update({ pathStyle: e.target.checked })} />}
              label={t('Path-style addressing')}
            />
            <Typography variant="caption" color="text.secondary" component="p">
              {t(
                'On: endpoint/bucket/key, which most services (MinIO, Ceph, Wasabi, Cloudflare R2) accept. Off: bucket.endpoint/key, for services that only accept virtual-hosted style.',
              )}
            </Typography>
          </Box>
        </>
      ) : null}

      {needsKeys ? (
        <>
          <TextField
            label={t('Access key ID')}
            required={view === 'add' || switchMode}
            value={form.accessKeyId}
            onChange={(e) => update({ accessKeyId: e.target.value })}
            size="small"
            autoComplete="off"
            slotProps={{ htmlInput: { spellCheck: false } }}
          />
          <TextField
            label={t('Secret access key')}
            required={view === 'add' || switchMode}
            type="password"
            value={form.secretAccessKey}
            onChange={(e) => update({ secretAccessKey: e.target.value })}
            size="small"
            autoComplete="new-password"
            helperText={
              view === 'edit' && !switchMode ? t('Leave empty to keep the saved secret.') : undefined
            }
          />
        </>
      ) : null}

      {form.provider !== 'KelStorage' ? (
        <Autocomplete
          freeSolo
          options={REGIONS}
          value={form.region}
          onInputChange={(_, value) => update({ region: value })}
          renderInput={(params) => (
            <TextField
              {...params}
              label={t('Region')}
              size="small"
              helperText={
                form.provider === 'CustomEndpoint'
                  ? t('The region the service signs requests with; us-east-1 works for most S3-compatible services.')
                  : undefined
              }
            />
          )}
        />
      ) : null}

      <Box>
        <Typography variant="subtitle2">{t('Public URLs and CDN (optional)')}</Typography>
        <Typography variant="caption" color="text.secondary" component="p" sx={{ mb: 1 }}>
          {t(
            'Used only when copying public links. This does not make files public or change S3 permissions. Leave blank to use the S3 endpoint.',
          )}
        </Typography>
        <Stack spacing={1}>
          <TextField
            label={t('Public / CDN base URL')}
            value={form.publicBaseUrl}
            onChange={(e) => update({ publicBaseUrl: e.target.value })}
            size="small"
          />
          <FormControlLabel
            control={
              <Checkbox checked={form.includeBucket} onChange={(e) => update({ includeBucket: e.target.checked })} />
            }
            label={t('Append the bucket name before the file path')}
          />
          <Typography variant="caption" color="text.secondary">
            {t("Bucket overrides point directly to that bucket's public root.")}
          </Typography>
          {form.overrides.map((row, index) => {
            const number = index + 1;
            const setRow = (changes: Partial<typeof row>) =>
              update({ overrides: form.overrides.map((r, i) => (i === index ? { ...r, ...changes } : r)) });
            return (
              <Stack key={index} direction="row" spacing={1} alignItems="center">
                <TextField
                  label={t('Bucket {number}', { number })}
                  value={row.bucket}
                  onChange={(e) => setRow({ bucket: e.target.value })}
                  size="small"
                  sx={{ flex: 1 }}
                />
                <TextField
                  label={t('Public root {number}', { number })}
                  value={row.root}
                  onChange={(e) => setRow({ root: e.target.value })}
                  size="small"
                  sx={{ flex: 2 }}
                />
                <IconButton
                  aria-label={t('Remove bucket override {number}', { number })}
                  onClick={() => update({ overrides: form.overrides.filter((_, i) => i !== index) })}
                >
                  <DeleteOutlineIcon fontSize="small" />
                </IconButton>
              </Stack>
            );
          })}
          <Box>
            <Button
              size="small"
              disabled={form.overrides.length >= MAX_OVERRIDES}
              onClick={() => update({ overrides: [...form.overrides, { bucket: '', root: '' }] })}
            >
              {t('Add bucket override')}
            </Button>
          </Box>
        </Stack>
      </Box>

      <Stack direction="row" spacing={1} alignItems="center">
        <Button variant="outlined" onClick={() => void runTest()} disabled={test.running}>
          {test.running ? <CircularProgress size={18} /> : t('Test connection')}
        </Button>
        {test.success === true ? <Chip color="success" label={t('Connection OK')} /> : null}
        {test.success === false ? <Chip color="error" label={t('Failed')} /> : null}
      </Stack>
      {test.error ? <Alert severity="error">{test.error}</Alert> : null}
    </Stack>
  );

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={saving}
      title={title}
      actions={
        view === 'list' ? undefined : (
          <>
            <Button onClick={cancel} disabled={saving}>
              {t('Cancel')}
            </Button>
            <Button variant="contained" onClick={() => void save()} disabled={saving}>
              {saving ? t('Saving...') : view === 'add' ? t('Connect') : t('Save profile')}
            </Button>
          </>
        )
      }
    >
      {view === 'list' ? listView : editorView}
    </BaseDialog>
  );
}
