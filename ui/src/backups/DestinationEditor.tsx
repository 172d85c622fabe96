import ComputerIcon from '@mui/icons-material/Computer';
import LanIcon from '@mui/icons-material/Lan';
import StorageIcon from '@mui/icons-material/Storage';
import {
  Alert,
  Box,
  Button,
  Chip,
  FormControlLabel,
  Paper,
  Radio,
  RadioGroup,
  Stack,
  Typography,
} from '@mui/material';
import { msg, useT } from '../i18n';
import { useProfileStore } from '../stores/profileStore';
import { describeSchedule, placeKindLabel, placeLabel, storageLabel } from './labels';
import { CheckRow, GroupLabel, HeldNumberField, Tile, TileGrid } from './pieces';
import { ConnectionFolderPicker, ConnectionSelect, KelFolderPicker, LocalFolderPicker } from './pickers';
import { CONNECTION_TYPES, destinationProblem, isReadOnly, placeOfKind } from './planRules';
import { ScheduleEditor } from './ScheduleEditor';
import type { ConnectionView, Place, Retention, Source, Target } from './types';

const KIND_ICONS = { local: <ComputerIcon />, storage: <StorageIcon />, connection: <LanIcon /> };

interface CommonProps {
  index: number;
  target: Target;
  source: Source;
  connections: ConnectionView[];
  canRemove: boolean;
  onRemove: () => void;
}

export function DestinationSummary({ index, target, source, connections, canRemove, onEdit, onRemove }: CommonProps & { onEdit: () => void }) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const problem = destinationProblem(target, source, connections);
  const label = placeLabel(target.destination, connections, profiles);
  const number = index + 1;
  return (
    <Paper variant="outlined" sx={{ p: 1.5, borderColor: problem ? 'warning.main' : undefined }} data-testid="destination-summary">
      <Stack direction="row" spacing={1.5} alignItems="center">
        <Box sx={{ color: 'text.secondary', display: 'flex' }}>{KIND_ICONS[target.destination.kind]}</Box>
        <Box sx={{ flex: 1, minWidth: 0 }}>
          <Typography variant="caption" color="text.secondary">
            {t('Destination {index}', { index: number })}
          </Typography>
          <Typography variant="body2" sx={{ fontWeight: 600, wordBreak: 'break-all' }}>
            {`${placeKindLabel(target.destination, connections)} · ${label || '—'}`}
          </Typography>
          <Typography variant="caption" color={problem ? 'warning.main' : 'text.secondary'}>
            {problem ?? storageLabel(source, target)}
          </Typography>
        </Box>
        <Chip size="small" label={describeSchedule(target.schedule)} />
        <Button size="small" onClick={onEdit} aria-label={t('Edit destination {index}', { index: number })}>
          {t('Edit destination')}
        </Button>
        {canRemove ? (
          <Button size="small" color="error" onClick={onRemove} aria-label={t('Remove destination {index}', { index: number })}>
            {t('Remove destination')}
          </Button>
        ) : null}
      </Stack>
    </Paper>
  );
}

const RETENTION_FIELDS: [keyof Retention, string][] = [
  ['daily', msg('Daily')],
  ['weekly', msg('Weekly')],
  ['monthly', msg('Monthly')],
  ['yearly', msg('Yearly')],
  ['last', msg('Latest')],
];


export interface DestinationEditorProps extends CommonProps {
  onChange: (patch: Partial<Target>, automatic?: boolean) => void;
  onCollapse: () => void;
  onAddConnection: () => void;
  onUnfinished?: (sentence: string | null) => void;
}

export function DestinationEditor({
  index,
  target,
  source,
  connections,
  canRemove,
  onChange,
  onRemove,
  onCollapse,
  onAddConnection,
  onUnfinished,
}: DestinationEditorProps) {
  const t = useT();
  const profileId = useProfileStore((s) => s.activeProfileId);
  const problem = destinationProblem(target, source, connections);
  const place = target.destination;
  const number = index + 1;
  const encrypted = target.engine === 'encrypted';
  const database = source.kind === 'database';
  const image = source.kind === 'image';
  const encryptedOffered = source.kind === 'local' || database;
  const setPlace = (destination: Place, automatic?: boolean) => onChange({ destination }, automatic);
  const chooseKind = (kind: Place['kind']) => {
    if (kind !== place.kind) setPlace(placeOfKind(kind, target.engine, profileId, connections));
  };
  const disabledIds = connections
    .filter((c) => isReadOnly(c) || (encrypted && (c.kind.type === 'onedrive' || c.kind.type === 'google_drive')))
    .map((c) => c.id);

  return (
    <Paper variant="outlined" sx={{ p: 2 }} data-testid="destination-editor">
      <Stack direction="row" spacing={1} alignItems="center" sx={{ mb: 1 }}>
        <Typography sx={{ fontWeight: 700, flex: 1 }}>{t('Destination {index}', { index: number })}</Typography>
        <Button size="small" onClick={onCollapse} aria-label={t('Collapse destination {index}', { index: number })}>
          {t('Done')}
        </Button>
        {canRemove ? (
          <Button size="small" color="error" onClick={onRemove}>
            {t('Remove destination')}
          </Button>
        ) : null}
      </Stack>
      <GroupLabel>{t('Back up to')}</GroupLabel>
      <TileGrid columns={3} label={t('Back up to')}>
        <Tile
          selected={place.kind === 'local'}
          icon={<ComputerIcon />}
          label={t('Folder on this computer')}
          sub={t('Internal, USB or mounted NAS')}
          onClick={() => chooseKind('local')}
        />
        <Tile
          selected={place.kind === 'storage'}
          icon={<StorageIcon />}
          label={t('Object storage (S3)')}
          sub={t('K-EL S3 or another S3 service')}
          onClick={() => chooseKind('storage')}
        />
        <Tile
          selected={place.kind === 'connection'}
          icon={<LanIcon />}
          label={t('Server')}
          sub={t('SFTP, SMB, WebDAV, FTPS')}
          onClick={() => chooseKind('connection')}
        />
      </TileGrid>
      <Box sx={{ mt: 1.5 }}>
        {place.kind === 'local' ? (
          <LocalFolderPicker
            path={place.path}
            title={t('Choose the backup folder')}
            hint={t(
              'A USB drive, an external drive or a mounted NAS. When the drive is not connected, the run is skipped rather than written to the system disk. Prefer a drive other than the one holding the data.',
            )}
            onChange={(path) => setPlace({ kind: 'local', path })}
          />
        ) : null}
        {place.kind === 'storage' ? (
          <KelFolderPicker value={place} onChange={(value, automatic) => setPlace({ kind: 'storage', ...value }, automatic)} />
        ) : null}
        {place.kind === 'connection' ? (
          <Stack spacing={1}>
            <ConnectionSelect
              label={t('Connection')}
              types={CONNECTION_TYPES}
              connections={connections}
              value={place.connection_id}
              disabledIds={disabledIds}
              help={t('The account only needs write access to this folder.')}
              onChange={(id) => setPlace({ kind: 'connection', connection_id: id, path: '' })}
              onAdd={onAddConnection}
            />
            {place.connection_id ? (
              <ConnectionFolderPicker
                connectionId={place.connection_id}
                path={place.path}
                onChange={(path) => setPlace({ ...place, path })}
              />
            ) : null}
          </Stack>
        ) : null}
      </Box>
      <GroupLabel>{t('How it is kept')}</GroupLabel>
      {image ? (
        <Typography variant="body2">{t('Compressed qcow2 images, with SHA256SUMS, one folder per machine and run.')}</Typography>
      ) : (
        <RadioGroup value={target.engine} onChange={(e) => onChange({ engine: e.target.value as Target['engine'] })}>
          {encryptedOffered ? (
            <>
              <FormControlLabel
                value="encrypted"
                control={<Radio size="small" />}
                label={database ? t('Encrypted snapshots (recommended for databases)') : t('Encrypted snapshots')}
              />
              <Typography variant="caption" color="text.secondary" sx={{ ml: 4, mt: -0.5 }}>
                {t(
                  'Encrypted on this computer (AES-256), deduplicated and compressed; each run is a snapshot kept by the retention policy. Only K-EL Secure Data with the key file can open it.',
                )}
              </Typography>
            </>
          ) : null}
          <FormControlLabel
            value="files"
            control={<Radio size="small" />}
            label={database ? t('Plain dump files') : t('Files as they are')}
          />
          <Typography variant="caption" color="text.secondary" sx={{ ml: 4, mt: -0.5 }}>
            {database
              ? t(
                  'Each run writes one file per database, such as ketoan/ketoan-2026-10-21T010000Z.dump, and removes the oldest beyond the number to keep.',
                )
              : t(
                  'Each file is stored as it is: you can browse, preview and share it. Old versions are kept by bucket versioning, or for 30 days in the .kel-archive folder elsewhere.',
                )}
          </Typography>
        </RadioGroup>
      )}
      {encrypted && !image ? (
        <Box sx={{ mt: 1 }}>
          <Typography variant="caption" color="text.secondary">
            {t('Snapshots to keep (a snapshot kept by any rule stays)')}
          </Typography>
          <Box sx={{ display: 'grid', gap: 1, gridTemplateColumns: 'repeat(5, minmax(0, 1fr))', mt: 1 }}>
            {RETENTION_FIELDS.map(([key, label]) => (
              <HeldNumberField
                key={key}
                label={t(label)}
                value={target.retention[key]}
                min={0}
                max={1000}
                onChange={(count) => onChange({ retention: { ...target.retention, [key]: count } })}
                onUnfinished={onUnfinished}
              />
            ))}
          </Box>
          <Alert severity="info" sx={{ mt: 1 }}>
            {t(
              'After the first run, save the key file (.kelkey) and keep it offline. Without it the backup cannot be restored on another computer, and K-EL Cloud cannot recover it.',
            )}
          </Alert>
        </Box>
      ) : null}
      {!encrypted && (database || image) ? (
        <HeldNumberField
          sx={{ mt: 1 }}
          label={database ? t('Dumps kept per database') : t('Images kept per machine')}
          value={target.keep}
          min={0}
          max={1000}
          onChange={(keep) => onChange({ keep })}
          onUnfinished={onUnfinished}
        />
      ) : null}
      {!encrypted && !database && !image ? (
        <Box sx={{ mt: 1 }}>
          <RadioGroup
            value={target.mode}
            onChange={(e) => onChange({ mode: e.target.value as Target['mode'], skip_existing: false })}
          >
            <FormControlLabel
              value="copy"
              control={<Radio size="small" />}
              label={t('Copy (recommended): add and update, never delete')}
            />
            <FormControlLabel value="mirror" control={<Radio size="small" />} label={t('Mirror: deletions follow the source')} />
          </RadioGroup>
          {target.mode === 'copy' ? (
            <CheckRow
              name={t('Only add missing files')}
              label={t('Only add files that are missing; never replace existing ones')}
              checked={target.skip_existing}
              onChange={(skip_existing) => onChange({ skip_existing })}
            />
          ) : null}
        </Box>
      ) : null}
      <GroupLabel>{t('When this destination runs')}</GroupLabel>
      <ScheduleEditor
        schedule={target.schedule}
        bandwidth={target.bandwidth_kib}
        onSchedule={(schedule) => onChange({ schedule })}
        onBandwidth={(bandwidth_kib) => onChange({ bandwidth_kib })}
      />
      {problem ? (
        <Typography variant="caption" color="warning.main" sx={{ display: 'block', mt: 1 }}>
          {problem}
        </Typography>
      ) : null}
    </Paper>
  );
}
