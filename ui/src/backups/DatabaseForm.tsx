import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import {
  Alert,
  Autocomplete,
  Box,
  Button,
  CircularProgress,
  MenuItem,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useState } from 'react';
import { useT } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import { databaseLabel } from './labels';
import { grid3 } from './pieces';
import type { DatabaseInfo, DatabaseSource, TlsMode } from './types';
import { useSecretHelp } from './useSecretsFile';

/** Port text as typed: anything but a number from 0 to 65,535 counts as 0. */
export const portOf = (text: string) => {
  const n = Number(text);
  return Number.isInteger(n) && n >= 0 && n <= 65535 ? n : 0;
};

/** Names as listed: trimmed, empty ones dropped, each once. */
export const uniqueNames = (names: string[]) => [...new Set(names.map((n) => n.trim()).filter(Boolean))];

export function SecretField({ value, onChange, saved, label }: { value: string; onChange: (v: string) => void; saved: boolean; label: string }) {
  const t = useT();
  const help = useSecretHelp(saved);
  return (
    <TextField
      size="small"
      type="password"
      autoComplete="new-password"
      label={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      placeholder={saved && !value ? t('Saved; leave empty to keep it') : undefined}
      helperText={help}
      slotProps={{ inputLabel: saved ? { shrink: true } : undefined }}
    />
  );
}

export interface DatabaseFormProps {
  source: DatabaseSource;
  onChange: (source: DatabaseSource) => void;
  secret: string;
  onSecret: (secret: string) => void;
  savedSecret: boolean;
  jobId: string | null;
}

export function DatabaseForm({ source, onChange, secret, onSecret, savedSecret, jobId }: DatabaseFormProps) {
  const t = useT();
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<{ info?: DatabaseInfo; error?: string } | null>(null);
  // The names the last check found stay on offer while databases are picked from them one by one.
  const [found, setFound] = useState<string[]>([]);
  const sql = source.engine === 'sqlserver';
  const windows = sql && source.windows_auth;
  const update = (patch: Partial<DatabaseSource>) => {
    setResult(null);
    if (!('databases' in patch)) setFound([]);
    onChange({ ...source, ...patch });
  };
  const check = async () => {
    setChecking(true);
    setResult(null);
    setFound([]);
    try {
      const info = await syncJobsApi.checkDatabase(source, secret || null, jobId);
      setResult({ info });
      setFound(info.databases);
    } catch (e) {
      setResult({ error: errorMessage(e) });
    } finally {
      setChecking(false);
    }
  };
  return (
    <Stack spacing={1.5}>
      <Box sx={grid3}>
        <TextField
          size="small"
          label={sql ? t('Server (host or host\\instance)') : t('Server')}
          value={source.host}
          onChange={(e) => update({ host: e.target.value })}
        />
        <TextField
          size="small"
          label={t('Port')}
          value={String(source.port)}
          onChange={(e) => update({ port: portOf(e.target.value) })}
          slotProps={{ htmlInput: { inputMode: 'numeric' } }}
        />
        <TextField
          select
          size="small"
          label={sql ? t('Encryption') : t('SSL / TLS')}
          value={source.tls}
          onChange={(e) => update({ tls: e.target.value as TlsMode })}
        >
          <MenuItem value="off">{t('Off')}</MenuItem>
          <MenuItem value="prefer">{t('When available')}</MenuItem>
          <MenuItem value="require">{t('Required')}</MenuItem>
          <MenuItem value="verify">{t('Required, certificate checked')}</MenuItem>
        </TextField>
      </Box>
      {sql ? (
        <TextField
          select
          size="small"
          label={t('Sign in with')}
          value={source.windows_auth ? 'windows' : 'sql'}
          onChange={(e) => update({ windows_auth: e.target.value === 'windows' })}
        >
          <MenuItem value="sql">{t('SQL Server login')}</MenuItem>
          <MenuItem value="windows">{t('Windows (the account running K-EL Secure Data)')}</MenuItem>
        </TextField>
      ) : null}
      {!windows ? (
        <Box sx={{ display: 'grid', gap: 1.5, gridTemplateColumns: { xs: '1fr', sm: '1fr 1fr' } }}>
          <TextField size="small" label={t('User')} value={source.user} onChange={(e) => update({ user: e.target.value })} />
          <SecretField
            label={t('Password')}
            value={secret}
            onChange={(v) => {
              setResult(null);
              setFound([]);
              onSecret(v);
            }}
            saved={savedSecret}
          />
        </Box>
      ) : null}
      {source.engine === 'mongodb' ? (
        <TextField
          size="small"
          label={t('Authentication database')}
          placeholder="admin"
          value={source.auth_database}
          onChange={(e) => update({ auth_database: e.target.value })}
        />
      ) : null}
      <Autocomplete
        multiple
        freeSolo
        size="small"
        options={found}
        value={source.databases}
        onChange={(_, value) => update({ databases: uniqueNames(value as string[]) })}
        renderInput={(params) => (
          <TextField
            {...params}
            label={t('Databases')}
            placeholder={source.databases.length ? undefined : t('All databases (empty)')}
            helperText={
              source.databases.length
                ? undefined
                : t('Empty backs up every database except the system ones. Check the connection to pick from the list.')
            }
          />
        )}
      />
      {sql ? (
        <>
          <TextField
            size="small"
            label={t('Folder SQL Server writes backups to')}
            helperText={t('As the database server sees it.')}
            value={source.server_folder}
            onChange={(e) => update({ server_folder: e.target.value })}
          />
          <TextField
            size="small"
            label={t('Same folder from this computer (optional)')}
            helperText={t('Leave empty when K-EL Secure Data runs on the database server.')}
            value={source.local_folder}
            onChange={(e) => update({ local_folder: e.target.value })}
          />
          <Alert severity="info">
            {t(
              'SQL Server writes the .bak file itself, as a copy-only backup that does not disturb your own backup chain. Run K-EL Secure Data on the database server, or use a shared folder both can reach.',
            )}
          </Alert>
        </>
      ) : null}
      <Stack direction="row" spacing={1.5} alignItems="center">
        <Button variant="outlined" disabled={checking || !source.host} onClick={() => void check()} sx={{ flexShrink: 0 }}>
          {t('Check connection')}
        </Button>
        {checking ? <CircularProgress size={18} /> : null}
        {result?.error ? (
          <Typography variant="body2" color="error">
            {result.error}
          </Typography>
        ) : null}
        {result?.info ? (
          <Stack direction="row" spacing={0.5} alignItems="center">
            <CheckCircleIcon color="success" fontSize="small" />
            <Typography variant="body2">
              {[
                result.info.version,
                source.engine === 'mongodb' ? '' : t('{count} database(s)', { count: result.info.databases.length }),
                result.info.tool,
              ]
                .filter(Boolean)
                .join(' · ')}
            </Typography>
          </Stack>
        ) : null}
      </Stack>
      <Typography variant="caption" color="text.secondary">
        {sql
          ? t(
              'K-EL Secure Data signs in to SQL Server itself; nothing else needs to be installed. Use an account that can back up every database (db_backupoperator, or sysadmin).',
            )
          : t(
              '{engine} dumps are made with the tools that come with K-EL Secure Data. Use an account that can read every database to back up.',
              { engine: databaseLabel(source.engine) },
            )}
      </Typography>
    </Stack>
  );
}
