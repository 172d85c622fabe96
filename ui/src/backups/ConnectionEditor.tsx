import {
  Alert,
  Box,
  Button,
  CircularProgress,
  FormControlLabel,
  MenuItem,
  Radio,
  RadioGroup,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useDiscardPrompt } from '../components/DiscardChangesDialog';
import { useT } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { errorMessage, getShell } from '../lib/shell';
import {
  CONNECTION_TYPE_INFO,
  WEBDAV_VENDORS,
  buildConnectionInput,
  cloudDefaultName,
  defaultPort,
  formOf,
  formProblem,
  isCloudType,
  testResultText,
  type ConnectionForm,
} from './connectionForm';
import { grid3 } from './pieces';
import type { Connection, ConnectionType, ConnectionView, SignIn } from './types';
import { useSecretHelp } from './useSecretsFile';

export interface ConnectionEditorProps {
  connection: ConnectionView | null;
  initialType?: ConnectionType;
  allowedTypes?: readonly ConnectionType[];
  onClose: () => void;
  onSaved: (connection: Connection) => void;
}

type Busy = 'sign-in' | 'test' | 'save' | null;

/** Adds or edits a saved connection. The typed password stays in this form and is sent only with test and save. */
export function ConnectionEditor({ connection, initialType, allowedTypes, onClose, onSaved }: ConnectionEditorProps) {
  const t = useT();
  const [form, setForm] = useState<ConnectionForm>(() => formOf(connection, initialType ?? allowedTypes?.[0]));
  const [signIn, setSignIn] = useState<SignIn | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState('');
  const [tested, setTested] = useState<string[] | null>(null);
  const [opened] = useState(form);
  const open = useRef(true);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  const types = CONNECTION_TYPE_INFO.filter((info) => !allowedTypes || allowedTypes.includes(info.type));
  const info = CONNECTION_TYPE_INFO.find((x) => x.type === form.type) ?? CONNECTION_TYPE_INFO[0];
  const cloud = isCloudType(form.type);
  const problem = formProblem(form, signIn, connection);
  const service = form.type === 'onedrive' ? 'OneDrive' : 'Google Drive';
  const secretHelp = useSecretHelp(Boolean(connection));

  const change = (patch: Partial<ConnectionForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setTested(null);
  };

  const chooseType = (type: ConnectionType) => {
    const port = defaultPort(type);
    change({ type, implicitTls: false, ...(port ? { port: String(port) } : {}) });
    setSignIn(null);
  };

  const discard = () => {
    if (busy === 'sign-in') void syncJobsApi.cancelSignIn().catch(() => undefined);
    onClose();
  };
  const changed = signIn !== null || JSON.stringify(form) !== JSON.stringify(opened);
  const { requestClose, prompt: discardPrompt } = useDiscardPrompt(changed, discard);
  const close = () => {
    if (busy !== 'save') requestClose();
  };

  const runSignIn = async () => {
    setBusy('sign-in');
    setError('');
    setTested(null);
    try {
      const result = await syncJobsApi.signIn(form.type, form.readOnly);
      if (!open.current) return;
      setSignIn(result);
      setForm((f) => ({
        ...f,
        driveId: result.drives[0]?.id ?? '',
        name: f.name || cloudDefaultName(f.type, result.account),
      }));
    } catch (e) {
      if (open.current) setError(errorMessage(e));
    } finally {
      if (open.current) setBusy(null);
    }
  };

  const runTest = async () => {
    const input = buildConnectionInput(form, signIn, connection);
    if (!input) return;
    setBusy('test');
    setError('');
    try {
      const folders = await syncJobsApi.testConnection(input);
      if (open.current) setTested(folders);
    } catch (e) {
      if (open.current) setError(errorMessage(e));
    } finally {
      if (open.current) setBusy(null);
    }
  };

  const save = async () => {
    const input = buildConnectionInput(form, signIn, connection);
    if (!input) return;
    setBusy('save');
    setError('');
    try {
      const saved = await syncJobsApi.saveConnection(input);
      onSaved(saved);
    } catch (e) {
      if (open.current) {
        setError(errorMessage(e));
        setBusy(null);
      }
    }
  };

  const field = (key: keyof ConnectionForm) => ({
    value: form[key] as string,
    onChange: (e: { target: { value: string } }) => change({ [key]: e.target.value }),
  });

  const chooseKeyFile = async () => {
    try {
      const shell = await getShell();
      const chosen = await shell.dialog.open({ multiple: false, directory: false, title: t('Choose the private key file') });
      if (chosen?.[0]) change({ keyFile: chosen[0] });
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  return (
    <BaseDialog
      open
      onClose={close}
      closeDisabled={busy === 'save'}
      title={connection ? t('Edit {name}', { name: connection.name }) : t('Add a connection')}
      actions={
        <>
          <Button onClick={close} disabled={busy === 'save'}>
            {t('Cancel')}
          </Button>
          <Button
            onClick={() => void runTest()}
            disabled={busy !== null || problem !== null}
            startIcon={busy === 'test' ? <CircularProgress size={16} color="inherit" /> : undefined}
          >
            {busy === 'test' ? t('Testing…') : t('Test')}
          </Button>
          <Button variant="contained" onClick={() => void save()} disabled={busy !== null || problem !== null}>
            {busy === 'save' ? t('Saving…') : t('Save')}
          </Button>
        </>
      }
    >
      <Stack spacing={2} sx={{ pt: 1 }}>
        <TextField
          select
          size="small"
          label={t('Type')}
          value={form.type}
          disabled={connection !== null}
          helperText={t(info.hint)}
          onChange={(e) => chooseType(e.target.value as ConnectionType)}
        >
          {types.map((x) => (
            <MenuItem key={x.type} value={x.type}>
              {t(x.label)}
            </MenuItem>
          ))}
        </TextField>
        <TextField
          size="small"
          label={t('Name')}
          placeholder={t('e.g. Office NAS')}
          slotProps={{ htmlInput: { maxLength: 120 } }}
          {...field('name')}
        />
        {form.type === 'sftp' || form.type === 'smb' || form.type === 'ftps' ? (
          <Box sx={grid3}>
            <TextField size="small" label={t('Server address')} placeholder="192.168.1.10" {...field('host')} />
            <TextField
              size="small"
              label={t('Port')}
              value={form.port}
              onChange={(e) => change({ port: e.target.value.replace(/\D/g, '') })}
              slotProps={{ htmlInput: { inputMode: 'numeric' } }}
            />
          </Box>
        ) : null}
        {form.type === 'webdav' ? (
          <>
            <TextField size="small" label={t('Address')} {...field('url')} />
            <TextField select size="small" label={t('Server')} {...field('vendor')}>
              {WEBDAV_VENDORS.map(([value, label]) => (
                <MenuItem key={value} value={value}>
                  {t(label)}
                </MenuItem>
              ))}
            </TextField>
          </>
        ) : null}
        {!cloud ? (
          <TextField
            size="small"
            label={t('User name')}
            helperText={
              form.type === 'sftp' || form.type === 'smb'
                ? t('Use an account made for backups, with access only to the folders it needs.')
                : undefined
            }
            slotProps={{ htmlInput: { autoCapitalize: 'off', spellCheck: false } }}
            {...field('user')}
          />
        ) : null}
        {form.type === 'smb' ? <TextField size="small" label={t('Domain')} {...field('domain')} /> : null}
        {form.type === 'sftp' ? (
          <>
            <RadioGroup row value={form.auth} onChange={(e) => change({ auth: e.target.value as 'password' | 'key' })}>
              <FormControlLabel value="password" control={<Radio size="small" />} label={t('Password')} />
              <FormControlLabel value="key" control={<Radio size="small" />} label={t('Private key')} />
            </RadioGroup>
            {form.auth === 'key' ? (
              <Stack direction="row" spacing={1.5} alignItems="center">
                <Button variant="outlined" onClick={() => void chooseKeyFile()}>
                  {t('Choose key file')}
                </Button>
                <Typography variant="body2" sx={{ wordBreak: 'break-all' }}>
                  {form.keyFile || t('No key file chosen')}
                </Typography>
              </Stack>
            ) : null}
          </>
        ) : null}
        {form.type === 'ftps' ? (
          <RadioGroup
            row
            value={form.implicitTls ? 'implicit' : 'explicit'}
            onChange={(e) => {
              const implicitTls = e.target.value === 'implicit';
              change({ implicitTls, port: implicitTls ? '990' : '21' });
            }}
          >
            <FormControlLabel value="explicit" control={<Radio size="small" />} label={t('Explicit TLS (port 21)')} />
            <FormControlLabel value="implicit" control={<Radio size="small" />} label={t('Implicit TLS (port 990)')} />
          </RadioGroup>
        ) : null}
        {!cloud ? (
          <TextField
            size="small"
            type="password"
            autoComplete="new-password"
            label={form.type === 'sftp' && form.auth === 'key' ? t('Key passphrase (if any)') : t('Password')}
            helperText={secretHelp}
            {...field('secret')}
          />
        ) : null}
        {form.type === 'sftp' ? (
          <Typography variant="caption" color="text.secondary">
            {t(
              "The server's identity (host key) is recorded the first time and checked on every run, so a different server cannot pose as this one.",
            )}
          </Typography>
        ) : null}
        {cloud ? (
          <Box>
            <Typography variant="subtitle2" sx={{ fontWeight: 700 }}>
              {t('Access')}
            </Typography>
            <RadioGroup
              value={form.readOnly ? 'read' : 'write'}
              onChange={(e) => {
                change({ readOnly: e.target.value === 'read' });
                setSignIn(null);
              }}
            >
              <FormControlLabel
                value="read"
                control={<Radio size="small" />}
                label={t('Read only — back up {service} to object storage (safest)', { service })}
              />
              <FormControlLabel
                value="write"
                control={<Radio size="small" />}
                label={t('Read and write — also copy or restore from object storage into it')}
              />
            </RadioGroup>
            <Stack direction="row" spacing={1} alignItems="center" sx={{ my: 1 }}>
              <Button variant="outlined" disabled={busy !== null} onClick={() => void runSignIn()}>
                {busy === 'sign-in' ? (
                  <>
                    <CircularProgress size={16} sx={{ mr: 1 }} />
                    {t('Waiting for the browser…')}
                  </>
                ) : (
                  t('Sign in with {provider}', { provider: form.type === 'onedrive' ? 'Microsoft' : 'Google' })
                )}
              </Button>
              {busy === 'sign-in' ? (
                <Button onClick={() => void syncJobsApi.cancelSignIn().catch(() => undefined)}>{t('Cancel sign-in')}</Button>
              ) : null}
            </Stack>
            {busy === 'sign-in' ? (
              <Typography variant="caption" color="text.secondary">
                {t('Finish signing in in your browser, then come back here.')}
              </Typography>
            ) : null}
            {!signIn && connection && connection.kind.type === form.type && 'account' in connection.kind ? (
              <Typography variant="body2">
                {t('Signed in as {account}. Sign in again to change the account, access or drive.', {
                  account: connection.kind.account,
                })}
              </Typography>
            ) : null}
            {signIn ? (
              <>
                <Alert severity="success" sx={{ mb: 1 }}>
                  {signIn.read_only
                    ? t('Signed in as {account} (read only).', { account: signIn.account })
                    : t('Signed in as {account} (read and write).', { account: signIn.account })}
                </Alert>
                <TextField
                  select
                  fullWidth
                  size="small"
                  label={form.type === 'onedrive' ? t('OneDrive or SharePoint library') : t('Drive')}
                  {...field('driveId')}
                  // My Drive's id is empty: the field must still show it as chosen.
                  slotProps={{ select: { displayEmpty: true }, inputLabel: { shrink: true } }}
                >
                  {signIn.drives.map((drive) => (
                    <MenuItem key={drive.id || 'my-drive'} value={drive.id}>
                      {drive.drive_type === 'my_drive' ? t('My Drive') : drive.name}
                    </MenuItem>
                  ))}
                </TextField>
              </>
            ) : null}
            {form.type === 'google_drive' ? (
              <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mt: 1 }}>
                {t('Google Docs, Sheets and Slides are saved as .docx, .xlsx and .pptx files.')}
              </Typography>
            ) : null}
          </Box>
        ) : null}
        {tested ? <Alert severity="success">{testResultText(tested)}</Alert> : null}
        {problem && !error ? (
          <Typography variant="caption" color="text.secondary">
            {problem}
          </Typography>
        ) : null}
        {error ? <Alert severity="error">{error}</Alert> : null}
      </Stack>
      {discardPrompt}
    </BaseDialog>
  );
}
