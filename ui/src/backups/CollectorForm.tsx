import AddIcon from '@mui/icons-material/Add';
import RefreshIcon from '@mui/icons-material/Refresh';
import SettingsIcon from '@mui/icons-material/Settings';
import { Alert, Box, Button, CircularProgress, IconButton, MenuItem, Stack, TextField, Typography } from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { useT } from '../i18n';
import { collectorApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import { useCollectorStore } from '../stores/collectorStore';
import { AddServerDialog, CollectorSettingsDialog, Waiting } from './CollectorDialogs';
import {
  diskLine,
  diskTicked,
  excludeLines,
  excludePlaceholder,
  hostWarnings,
  partitionLine,
  sizeText,
  toggledDisks,
  usesLvmSnapshots,
} from './collectorRules';
import { StyledCheckbox } from './pieces';
import type { CheckView, ConnectionView, DiskView, HostView, ImageSource } from './types';

export interface CollectorFormProps {
  source: ImageSource;
  onChange: (source: ImageSource) => void;
  connections: readonly ConnectionView[];
  onAddConnection: () => void;
}

const ADD = '\u0000add';

type Answer<T> = { value: T } | { error: string };

/** The source section of a plan that takes disk images through a paired collector. */
export function CollectorForm({ source, onChange, connections, onAddConnection }: CollectorFormProps) {
  const t = useT();
  const collectors = useCollectorStore((s) => s.collectors);
  const [reading, setReading] = useState(false);
  const [read, setRead] = useState<Answer<HostView> | null>(null);
  const [checking, setChecking] = useState(false);
  const [checked, setChecked] = useState<Answer<CheckView> | null>(null);
  const [adding, setAdding] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [excludeText, setExcludeText] = useState(source.exclude.join('\n'));
  // Every read and check gets a number; an answer for an older one, or after the form is gone, is dropped.
  const asked = useRef(0);
  const chosen = collectors.find((c) => c.id === source.collector_id);
  const update = (patch: Partial<ImageSource>) => onChange({ ...source, ...patch });

  useEffect(() => {
    void useCollectorStore.getState().load();
  }, []);

  // Runs one read or check; only the newest one may show its answer.
  const ask = async <T,>(call: () => Promise<T>, put: (answer: Answer<T>) => void, busy: (on: boolean) => void) => {
    const mine = ++asked.current;
    busy(true);
    try {
      const value = await call();
      if (mine === asked.current) put({ value });
    } catch (e) {
      if (mine === asked.current) put({ error: errorMessage(e) });
    } finally {
      if (mine === asked.current) busy(false);
    }
  };

  const readDisks = (id: string) => {
    setChecked(null);
    setChecking(false);
    setRead(null);
    if (!id) {
      asked.current += 1;
      setReading(false);
      return;
    }
    void ask(() => collectorApi.info(id), setRead, setReading);
  };

  useEffect(() => {
    readDisks(source.collector_id);
    return () => {
      asked.current += 1;
    };
    // Only a change of server reads again; the buttons and the settings dialog ask for it otherwise.
  }, [source.collector_id]);

  const check = () => {
    setChecked(null);
    void ask(() => collectorApi.check(source), setChecked, setChecking);
  };

  const choose = (id: string) => update({ collector_id: id, machines: [] });
  const info = read && 'value' in read ? read.value : null;
  const help = chosen
    ? [`${chosen.host}:${chosen.port}`, chosen.os_name].filter(Boolean).join(' · ')
    : t('Pair a server first: install the collector over SSH, or enter the code it shows.');

  return (
    <Stack spacing={1.5}>
      <Stack direction="row" spacing={1} alignItems="flex-start">
        <TextField
          select
          size="small"
          fullWidth
          label={t('Server (K-EL Secure Data Collector)')}
          helperText={help}
          value={chosen ? chosen.id : ''}
          onChange={(e) => (e.target.value === ADD ? setAdding(true) : choose(e.target.value))}
        >
          {collectors.map((c) => (
            <MenuItem key={c.id} value={c.id}>
              {c.name}
            </MenuItem>
          ))}
          <MenuItem value={ADD}>
            <AddIcon fontSize="small" sx={{ mr: 1 }} />
            {t('Add a server…')}
          </MenuItem>
        </TextField>
        {chosen ? (
          <>
            <IconButton aria-label={t('Read the disks again')} onClick={() => readDisks(chosen.id)} disabled={reading}>
              <RefreshIcon fontSize="small" />
            </IconButton>
            <IconButton aria-label={t('Collector settings')} onClick={() => setSettingsOpen(true)}>
              <SettingsIcon fontSize="small" />
            </IconButton>
          </>
        ) : null}
      </Stack>

      {reading ? <Waiting text={t('Reading the server’s disks…')} /> : null}
      {read && 'error' in read ? <Alert severity="error">{read.error}</Alert> : null}
      {info ? (
        <>
          <Typography variant="body2" sx={{ fontWeight: 600 }}>
            {t('Disks to back up (each becomes one qcow2 image):')}
          </Typography>
          {info.disks.length === 0 ? (
            <Typography variant="body2" color="text.secondary">
              {t('The collector found no disk.')}
            </Typography>
          ) : (
            <Stack spacing={0.5}>
              {info.disks.map((disk) => (
                <DiskEntry
                  key={disk.id}
                  disk={disk}
                  ticked={diskTicked(disk, source.machines)}
                  onToggle={(on) => update({ machines: toggledDisks(info.disks, source.machines, disk.id, on) })}
                />
              ))}
            </Stack>
          )}
          {hostWarnings(info).map((problem) => (
            <Alert key={problem} severity="warning">
              {problem}
            </Alert>
          ))}
          {usesLvmSnapshots(info.disks) ? (
            <TextField
              size="small"
              label={t('Snapshot space')}
              placeholder="10G"
              helperText={t('Room in the volume group for changes while volumes are read.')}
              value={source.snapshot_size}
              onChange={(e) => update({ snapshot_size: e.target.value.trim() })}
            />
          ) : null}
          <TextField
            size="small"
            multiline
            minRows={2}
            label={t('Folders to leave out (one per line)')}
            placeholder={excludePlaceholder(info.os)}
            helperText={t('Only for file systems copied file by file. They stay as empty folders in the image.')}
            value={excludeText}
            onChange={(e) => {
              setExcludeText(e.target.value);
              update({ exclude: excludeLines(e.target.value) });
            }}
          />
        </>
      ) : null}

      <Stack direction="row" spacing={1.5} alignItems="center">
        <Button variant="outlined" disabled={!chosen || !info || checking} onClick={check}>
          {t('Check the server')}
        </Button>
        {checking ? <CircularProgress size={18} /> : null}
        {checked && 'value' in checked && checked.value.ok ? (
          <Typography variant="body2" color="success.main">
            {checked.value.work_needed > 0
              ? t('Ready: needs {size} of work space on the server', { size: sizeText(checked.value.work_needed) })
              : t('Ready')}
          </Typography>
        ) : null}
        {checked && 'error' in checked ? (
          <Typography variant="body2" color="error">
            {checked.error}
          </Typography>
        ) : null}
      </Stack>
      {checked && 'value' in checked && !checked.value.ok
        ? checked.value.problems.map((problem) => (
            <Alert key={problem} severity="error">
              {problem}
            </Alert>
          ))
        : null}

      <Alert severity="info">
        {t(
          'Each run: the collector on the server takes LVM snapshots or copies mounted file systems file by file, at the lowest priority so the server keeps working, and streams each disk over its own encrypted connection. K-EL Secure Data packs it here as a compressed, bootable qcow2 image and copies it to the destinations. Databases: back them up with a database plan.',
        )}
      </Alert>

      {adding ? (
        <AddServerDialog
          connections={connections}
          onAddConnection={onAddConnection}
          onClose={() => setAdding(false)}
          onUse={(id) => {
            setAdding(false);
            choose(id);
          }}
        />
      ) : null}
      {settingsOpen && chosen ? (
        <CollectorSettingsDialog
          collector={chosen}
          onClose={() => {
            setSettingsOpen(false);
            readDisks(source.collector_id);
          }}
        />
      ) : null}
    </Stack>
  );
}

function DiskEntry({ disk, ticked, onToggle }: { disk: DiskView; ticked: boolean; onToggle: (on: boolean) => void }) {
  return (
    <Box sx={{ display: 'flex', alignItems: 'flex-start', gap: 1 }}>
      <StyledCheckbox label={disk.id} checked={ticked} disabled={!disk.supported} onChange={onToggle} />
      <Box sx={{ pt: 0.5, minWidth: 0 }}>
        <Typography variant="body2">{diskLine(disk)}</Typography>
        {disk.partitions.map((p, i) => {
          const line = partitionLine(p);
          return (
            <Typography key={i} variant="caption" component="div" color={line.problem ? 'error' : 'text.secondary'}>
              {line.text}
            </Typography>
          );
        })}
        {!disk.supported && disk.reason ? (
          <Typography variant="caption" component="div" color="error">
            {disk.reason}
          </Typography>
        ) : null}
      </Box>
    </Box>
  );
}
