import {
  Alert,
  Autocomplete,
  Box,
  Button,
  CircularProgress,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { useT } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import { SecretField, uniqueNames } from './DatabaseForm';
import {
  MACHINE_TEXTS,
  PLATFORM_INFO,
  canList,
  listedText,
  sudoCommands,
  sudoRefused,
  type HostPlatform,
} from './imageRules';
import { CheckRow, grid2 } from './pieces';
import { ConnectionSelect } from './pickers';
import { SudoHelp } from './SudoHelp';
import { CollectorForm } from './CollectorForm';
import type { ConnectionView, ImageSource, MachineInfo } from './types';

export interface ImageFormProps {
  source: ImageSource;
  onChange: (source: ImageSource) => void;
  connections: readonly ConnectionView[];
  /** Opens the connection editor for an SFTP host; the editor selects what it saved. */
  onAddConnection: () => void;
  secret: string;
  onSecret: (secret: string) => void;
  savedSecret: boolean;
  jobId: string | null;
}

/** The source section of an image plan; each platform has its own fields over the same props. */
export function ImageForm(props: ImageFormProps) {
  if (props.source.platform === 'collector') return <CollectorForm {...props} />;
  return <HostImageForm {...props} platform={props.source.platform} />;
}

type Listing = { entries: MachineInfo[] } | { error: string };

function HostImageForm({
  source,
  platform,
  onChange,
  connections,
  onAddConnection,
  secret,
  onSecret,
  savedSecret,
  jobId,
}: ImageFormProps & { platform: HostPlatform }) {
  const t = useT();
  const [listing, setListing] = useState(false);
  const [listed, setListed] = useState<Listing | null>(null);
  // Each listing gets a number; an answer that is not for the newest one is dropped.
  const asked = useRef(0);
  const texts = MACHINE_TEXTS[platform];
  const host = connections.find((c) => c.id === source.connection_id);
  const user = host?.kind.type === 'sftp' ? host.kind.user : '';

  const update = (patch: Partial<ImageSource>) => onChange({ ...source, ...patch });
  // Whoever changed what to ask (this form, or the connection editor adding a host), a listing
  // in flight answers for a server no longer chosen.
  useEffect(() => {
    asked.current += 1;
    setListing(false);
    setListed(null);
  }, [source.connection_id, source.auth_url, source.credential_id, source.region, secret]);

  const list = async () => {
    const ask = ++asked.current;
    setListing(true);
    setListed(null);
    try {
      const entries = await syncJobsApi.listImageMachines(source, secret || null, jobId);
      if (ask === asked.current) setListed({ entries });
    } catch (e) {
      if (ask === asked.current) setListed({ error: errorMessage(e) });
    } finally {
      if (ask === asked.current) setListing(false);
    }
  };

  const entries = listed && 'entries' in listed ? listed.entries : [];
  const details = new Map(entries.map((m) => [m.name, m.detail]));
  const error = listed && 'error' in listed ? listed.error : '';

  return (
    <Stack spacing={1.5}>
      {platform === 'openstack' ? (
        <>
          <TextField
            size="small"
            label={t('Identity (Keystone) address')}
            value={source.auth_url}
            onChange={(e) => update({ auth_url: e.target.value.trim() })}
          />
          <Box sx={grid2}>
            <TextField
              size="small"
              label={t('Application credential ID')}
              value={source.credential_id}
              onChange={(e) => update({ credential_id: e.target.value.trim() })}
            />
            <SecretField
              label={t('Application credential secret')}
              value={secret}
              onChange={onSecret}
              saved={savedSecret}
            />
          </Box>
          <TextField
            size="small"
            label={t('Region (optional)')}
            placeholder="RegionOne"
            value={source.region}
            onChange={(e) => update({ region: e.target.value })}
          />
        </>
      ) : (
        <>
          <ConnectionSelect
            label={platform === 'kvm' ? t('KVM host (SSH)') : t('Linux server (SSH)')}
            types={['sftp']}
            connections={connections}
            value={source.connection_id}
            onChange={(connection_id) => update({ connection_id })}
            onAdd={onAddConnection}
            help={t('An SFTP connection: its SSH sign-in runs the commands and reads the images.')}
          />
          <Box sx={platform === 'lvm' ? grid2 : undefined}>
            <TextField
              size="small"
              fullWidth
              label={t('Temporary folder on the server')}
              helperText={t('Needs room for the compressed images; emptied after each run.')}
              value={source.temp_dir}
              onChange={(e) => update({ temp_dir: e.target.value.trim() })}
            />
            {platform === 'lvm' ? (
              <TextField
                size="small"
                label={t('Snapshot space')}
                helperText={t('Room for changes while the volume is read, such as 10G.')}
                value={source.snapshot_size}
                onChange={(e) => update({ snapshot_size: e.target.value.trim() })}
              />
            ) : null}
          </Box>
          <CheckRow
            name={t('Run the commands with sudo')}
            label={t('Run the commands with sudo')}
            checked={source.sudo}
            onChange={(sudo) => update({ sudo })}
          />
        </>
      )}
      <Autocomplete
        multiple
        freeSolo
        size="small"
        options={entries.map((m) => m.name)}
        value={source.machines}
        onChange={(_, value) => update({ machines: uniqueNames(value as string[]) })}
        renderOption={({ key, ...props }, name) => (
          <li key={key} {...props}>
            <Box>
              <Typography variant="body2">{name}</Typography>
              {details.get(name) ? (
                <Typography variant="caption" color="text.secondary">
                  {details.get(name)}
                </Typography>
              ) : null}
            </Box>
          </li>
        )}
        renderInput={(params) => (
          <TextField {...params} label={t(texts.label)} placeholder={source.machines.length ? undefined : texts.placeholder} />
        )}
      />
      <Stack direction="row" spacing={1.5} alignItems="center">
        <Button
          variant="outlined"
          disabled={listing || !canList(source, secret !== '', savedSecret)}
          onClick={() => void list()}
        >
          {t(texts.button)}
        </Button>
        {listing ? <CircularProgress size={18} /> : null}
        {error ? (
          <Typography variant="body2" color="error">
            {error}
          </Typography>
        ) : null}
        {listed && 'entries' in listed && (platform !== 'lvm' || entries.length > 0) ? (
          <Typography variant="body2">{listedText(platform, entries.length)}</Typography>
        ) : null}
      </Stack>
      {platform === 'lvm' && listed && 'entries' in listed && entries.length === 0 ? (
        <Alert severity="info">{listedText(platform, 0)}</Alert>
      ) : null}
      {platform !== 'openstack' && sudoRefused(source.sudo, error) ? <SudoHelp commands={sudoCommands(platform, user)} user={user} /> : null}
      <Alert severity="info">{t(PLATFORM_INFO[platform])}</Alert>
    </Stack>
  );
}
