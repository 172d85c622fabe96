import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import ContentCopyIcon from '@mui/icons-material/ContentCopy';
import {
  Alert,
  Box,
  Button,
  CircularProgress,
  Stack,
  Tab,
  Tabs,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useT } from '../i18n';
import { COLLECTOR_PORT, collectorApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import { useCollectorStore } from '../stores/collectorStore';
import { toast } from '../stores/toastStore';
import { canPair, configLine, digitsOf, numberText, portValid, sizeText, typedCode } from './collectorRules';
import { SudoRefused, copyWithToast } from './SudoHelp';
import { sudoRefused } from './imageRules';
import { CheckRow, grid2 } from './pieces';
import { ConnectionSelect } from './pickers';
import type { CollectorConfig, CollectorView, ConnectionView, InstallersView, PairedView } from './types';

const mono = { fontFamily: 'Roboto Mono, monospace', fontSize: 12 } as const;

/** The collector's port as typed: digits only, marked wrong outside 1024 to 65535. */
function PortField({ value, onChange, help }: { value: string; onChange: (value: string) => void; help: string }) {
  const t = useT();
  return (
    <TextField
      size="small"
      label={t('Collector port')}
      value={value}
      error={!portValid(value)}
      helperText={help}
      slotProps={{ htmlInput: { inputMode: 'numeric' } }}
      onChange={(e) => onChange(e.target.value.replace(/\D/g, '').slice(0, 5))}
    />
  );
}

function CopyBlock({ what, text }: { what: string; text: string }) {
  const t = useT();
  const copy = () => copyWithToast(text, t('Command copied'));
  return (
    <Box>
      <Typography variant="caption" color="text.secondary">
        {what}
      </Typography>
      <Stack direction="row" spacing={1} alignItems="flex-start">
        <Box component="pre" sx={{ ...mono, m: 0, p: 1, flex: 1, overflowX: 'auto', bgcolor: 'action.hover', borderRadius: 1 }}>
          {text}
        </Box>
        <Button size="small" startIcon={<ContentCopyIcon />} aria-label={t('Copy {what}', { what })} onClick={() => void copy()}>
          {t('Copy')}
        </Button>
      </Stack>
    </Box>
  );
}

/**
 * Sudo refused the installer. The collector is installed once, so the advice is the sudo password that the
 * connection already keeps, never a rule that lets the account run anything as root without one.
 */
export function InstallSudoHelp({ user }: { user: string }) {
  const t = useT();
  return (
    <SudoRefused
      user={user}
      advice={(who) =>
        t(
          'The collector is installed once, so no lasting sudo rule is needed: K-EL Secure Data gives sudo the password saved in this connection, for this one command. Let the connection sign in with {user}’s password rather than a key, make sure {user} may use sudo (for example as a member of the sudo group), or sign in as root. Then install again.',
          { user: who },
        )
      }
    />
  );
}

/** A spinner with what is being waited for. */
export function Waiting({ text }: { text: string }) {
  return (
    <Stack direction="row" spacing={1} alignItems="center">
      <CircularProgress size={16} />
      <Typography variant="body2">{text}</Typography>
    </Stack>
  );
}

function PairedPanel({ paired }: { paired: PairedView }) {
  const t = useT();
  const { link, info } = paired;
  const facts = [
    info?.os_name ?? link.os_name,
    info?.arch ?? '',
    info ? t('{count} disk(s)', { count: info.disks.length }) : '',
    `${t('port')} ${link.port}`,
  ].filter(Boolean);
  return (
    <Stack spacing={1.5}>
      {paired.warning ? (
        <Alert severity="warning">
          <Typography variant="body2" sx={{ fontWeight: 600 }}>
            {t('Installed on {host}, but K-EL Secure Data cannot reach it yet.', { host: link.host })}
          </Typography>
          <Typography variant="body2">{paired.warning}</Typography>
        </Alert>
      ) : (
        <Stack direction="row" spacing={1} alignItems="center">
          <CheckCircleIcon color="success" />
          <Typography variant="subtitle1" sx={{ fontWeight: 600 }}>
            {t('Paired with {name}', { name: link.name })}
          </Typography>
        </Stack>
      )}
      <Typography variant="body2">{facts.join(' · ')}</Typography>
      {paired.notes.map((note) => (
        <Alert key={note} severity="info">
          {note}
        </Alert>
      ))}
      <Box>
        <Typography variant="caption" color="text.secondary">
          {t('The collector’s certificate fingerprint (SHA-256)')}
        </Typography>
        <Box
          component="pre"
          aria-label={t('The collector’s certificate fingerprint (SHA-256)')}
          sx={{ ...mono, m: 0, p: 1, whiteSpace: 'pre-wrap', wordBreak: 'break-all', bgcolor: 'action.hover', borderRadius: 1 }}
        >
          {link.fingerprint}
        </Box>
        <Typography variant="body2" sx={{ mt: 0.5 }}>
          {t(
            'Compare it with the fingerprint the collector shows on the server. If they differ, another machine answered: unpair this server at once.',
          )}
        </Typography>
      </Box>
      <Typography variant="body2" color="text.secondary">
        {t(
          'Only this K-EL Secure Data can use the collector: it checks this computer’s certificate on every connection, and K-EL Secure Data checks the collector’s.',
        )}
      </Typography>
    </Stack>
  );
}

type Mode = 'install' | 'code';

export interface AddServerDialogProps {
  connections: readonly ConnectionView[];
  onAddConnection: () => void;
  onClose: () => void;
  /** Chooses the paired server in the source. */
  onUse: (id: string) => void;
}

/** Adds a server: installs the collector over SSH and trusts it at once, or pairs with the code it shows. */
export function AddServerDialog({ connections, onAddConnection, onClose, onUse }: AddServerDialogProps) {
  const t = useT();
  const sftp = connections.filter((c) => c.kind.type === 'sftp');
  const [mode, setMode] = useState<Mode>(sftp.length ? 'install' : 'code');
  const [installers, setInstallers] = useState<InstallersView | null>(null);
  const [connectionId, setConnectionId] = useState(sftp[0]?.id ?? '');
  const [sudo, setSudo] = useState(true);
  const [port, setPort] = useState(String(COLLECTOR_PORT));
  const [host, setHost] = useState('');
  const [code, setCode] = useState('');
  const [working, setWorking] = useState(false);
  const [error, setError] = useState('');
  const [paired, setPaired] = useState<PairedView | null>(null);
  const open = useRef(true);
  const known = useRef(new Set(sftp.map((c) => c.id)));

  useEffect(() => {
    collectorApi.installers().then(
      (view) => open.current && setInstallers(view),
      () => open.current && setInstallers(null),
    );
    return () => {
      open.current = false;
    };
  }, []);

  // A connection added from here through the connection editor is the one the user wants to install on.
  useEffect(() => {
    const added = connections.find((c) => c.kind.type === 'sftp' && !known.current.has(c.id));
    connections.forEach((c) => known.current.add(c.id));
    if (added) setConnectionId(added.id);
  }, [connections]);

  const connection = sftp.find((c) => c.id === connectionId);
  const user = connection?.kind.type === 'sftp' ? connection.kind.user : '';
  const ready = mode === 'install' ? !!connection && portValid(port) : canPair(host, port, code);

  const start = async () => {
    setWorking(true);
    setError('');
    try {
      const answer =
        mode === 'install'
          ? await collectorApi.install(connectionId, Number(port), sudo)
          : await collectorApi.pair(host.trim(), Number(port), code);
      if (!open.current) return;
      setPaired(answer);
      void useCollectorStore.getState().load();
    } catch (e) {
      if (open.current) setError(errorMessage(e));
    } finally {
      if (open.current) setWorking(false);
    }
  };

  const actions = paired ? (
    <Button variant="contained" onClick={() => onUse(paired.link.id)}>
      {t('Use this server')}
    </Button>
  ) : (
    <>
      <Button onClick={onClose} disabled={working}>
        {t('Cancel')}
      </Button>
      <Button variant="contained" disabled={!ready || working} onClick={() => void start()}>
        {mode === 'install' ? (working ? t('Installing…') : t('Install and pair')) : working ? t('Pairing…') : t('Pair')}
      </Button>
    </>
  );

  return (
    <BaseDialog open onClose={onClose} closeDisabled={working} title={t('Add a server with K-EL Secure Data Collector')} actions={actions}>
      {paired ? (
        <PairedPanel paired={paired} />
      ) : (
        <Stack spacing={2}>
          <Tabs
            value={mode}
            onChange={(_, next: Mode) => {
              setMode(next);
              setError('');
            }}
          >
            <Tab value="install" label={t('Install over SSH (Linux)')} disabled={working} />
            <Tab value="code" label={t('Pairing code')} disabled={working} />
          </Tabs>
          {mode === 'install' ? (
            <>
              <Typography variant="body2">
                {t(
                  'K-EL Secure Data downloads the collector from its release site, copies it to the server over SSH, installs it as a service and trusts it at once; no code to type.',
                )}
              </Typography>
              <ConnectionSelect
                label={t('Linux server (SSH)')}
                types={['sftp']}
                connections={connections}
                value={connectionId}
                onChange={setConnectionId}
                onAdd={onAddConnection}
                help={t('An SFTP connection whose account can use sudo, or root.')}
              />
              <PortField value={port} onChange={setPort} help={t('Open this TCP port to this computer in the firewall or security group.')} />
              <CheckRow name={t('Run the commands with sudo')} label={t('Run the commands with sudo')} checked={sudo} onChange={setSudo} />
            </>
          ) : (
            <>
              <Typography variant="body2">
                {t(
                  'Install the collector on the server (as root or Administrator); it shows a pairing code, valid for 30 minutes. For a new code later: kel-data-collector pair.',
                )}
              </Typography>
              {installers ? (
                <>
                  <CopyBlock what={t('Linux')} text={installers.linux} />
                  <CopyBlock what={t('Windows Server (PowerShell as Administrator)')} text={installers.windows} />
                </>
              ) : (
                <Typography variant="body2" color="text.secondary">
                  {t('Copy the kel-data-collector program to the server and run: sudo ./kel-data-collector install')}
                </Typography>
              )}
              <Box sx={grid2}>
                <TextField size="small" label={t('Server address')} value={host} onChange={(e) => setHost(e.target.value.trim())} />
                <PortField value={port} onChange={setPort} help={t('Open this TCP port to this computer in the firewall or security group.')} />
              </Box>
              <TextField
                size="small"
                label={t('Pairing code')}
                placeholder="Q2XN-5HTA-W8GJ-3PRC"
                value={code}
                onChange={(e) => setCode(typedCode(e.target.value))}
                slotProps={{ htmlInput: { style: mono, spellCheck: false } }}
              />
            </>
          )}
          {working ? <Waiting text={mode === 'install' ? t('Downloading and installing the collector…') : t('Pairing…')} /> : null}
          {error ? <Alert severity="error">{error}</Alert> : null}
          {mode === 'install' && sudoRefused(sudo, error) ? <InstallSudoHelp user={user} /> : null}
        </Stack>
      )}
    </BaseDialog>
  );
}

type Loaded = { config: CollectorConfig; free: number } | { error: string };

/** The collector's own settings on its server, and unpairing it. */
export function CollectorSettingsDialog({ collector, onClose }: { collector: CollectorView; onClose: () => void }) {
  const t = useT();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [config, setConfig] = useState<CollectorConfig | null>(null);
  const [port, setPort] = useState('');
  const [working, setWorking] = useState(false);
  const [error, setError] = useState('');
  const open = useRef(true);

  useEffect(() => {
    collectorApi.info(collector.id).then(
      (info) => {
        if (!open.current) return;
        setLoaded({ config: info.config, free: info.work_free });
        setConfig(info.config);
        setPort(numberText(info.config.port));
      },
      (e: unknown) => open.current && setLoaded({ error: errorMessage(e) }),
    );
    return () => {
      open.current = false;
    };
  }, [collector.id]);

  const act = async (work: () => Promise<string>) => {
    setWorking(true);
    setError('');
    try {
      const done = await work();
      void useCollectorStore.getState().load();
      toast.success(done);
      if (open.current) onClose();
    } catch (e) {
      if (open.current) setError(errorMessage(e));
    } finally {
      if (open.current) setWorking(false);
    }
  };
  const save = () =>
    act(async () => {
      await collectorApi.configure(collector.id, { ...config!, port: Number(port) });
      return t('Collector settings saved');
    });
  const unpair = () =>
    act(async () => {
      await collectorApi.forget(collector.id);
      return t('{name} is no longer paired', { name: collector.name });
    });

  const set = (patch: Partial<CollectorConfig>) => setConfig((c) => (c ? { ...c, ...patch } : c));
  const numberField = (label: string, key: 'cpu_percent' | 'memory_mb' | 'min_free_percent') => (
    <TextField
      size="small"
      label={label}
      value={config ? numberText(config[key]) : ''}
      slotProps={{ htmlInput: { inputMode: 'numeric' } }}
      onChange={(e) => set({ [key]: digitsOf(e.target.value) })}
    />
  );
  const used = collector.plans.length > 0;

  return (
    <BaseDialog
      open
      onClose={onClose}
      closeDisabled={working}
      title={t('Collector on {name}', { name: collector.name })}
      actions={
        <>
          <Button color="error" disabled={used || working} onClick={() => void unpair()} sx={{ mr: 'auto' }}>
            {t('Unpair')}
          </Button>
          <Button onClick={onClose} disabled={working}>
            {t('Cancel')}
          </Button>
          <Button variant="contained" disabled={!config || !portValid(port) || working} onClick={() => void save()}>
            {t('Save')}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        <Typography variant="body2" color="text.secondary">
          {configLine(collector.host, collector.port, collector.os_name, collector.version)}
        </Typography>
        {loaded === null ? <Waiting text={t('Reading the server’s disks…')} /> : null}
        {loaded && 'error' in loaded ? <Alert severity="error">{loaded.error}</Alert> : null}
        {config && loaded && 'config' in loaded ? (
          <>
            <Box sx={grid2}>
              <PortField value={port} onChange={setPort} help={t('The collector moves to the new port at once; open it in the firewall first.')} />
              <TextField
                size="small"
                label={t('Listen on')}
                helperText={t('0.0.0.0 for every address, or one of the server’s addresses.')}
                value={config.listen}
                onChange={(e) => set({ listen: e.target.value.trim() })}
              />
              {numberField(t('CPU (% of one core)'), 'cpu_percent')}
              {numberField(t('Memory (MB)'), 'memory_mb')}
              {numberField(t('Keep free on the work disk (%)'), 'min_free_percent')}
            </Box>
            <TextField
              size="small"
              label={t('Work folder on the server')}
              helperText={t(
                '{free} free. File systems copied file by file are built here, one at a time; choose a disk with room for the largest.',
                { free: sizeText(loaded.free) },
              )}
              value={config.work_dir}
              onChange={(e) => set({ work_dir: e.target.value })}
            />
            <Typography variant="caption" color="text.secondary">
              {t('The collector always runs at the lowest priority (idle CPU and disk), so the server’s own services come first.')}
            </Typography>
          </>
        ) : null}
        {used ? (
          <Alert severity="info">
            {t('Used by {plans}: change those plans before unpairing.', { plans: collector.plans.join(', ') })}
          </Alert>
        ) : null}
        {error ? <Alert severity="error">{error}</Alert> : null}
      </Stack>
    </BaseDialog>
  );
}
