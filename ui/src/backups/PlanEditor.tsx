import AddIcon from '@mui/icons-material/Add';
import CloudIcon from '@mui/icons-material/Cloud';
import ComputerIcon from '@mui/icons-material/Computer';
import DnsIcon from '@mui/icons-material/Dns';
import FolderSharedIcon from '@mui/icons-material/FolderShared';
import LanIcon from '@mui/icons-material/Lan';
import PublicIcon from '@mui/icons-material/Public';
import StorageIcon from '@mui/icons-material/Storage';
import TableChartIcon from '@mui/icons-material/TableChart';
import {
  Accordion,
  AccordionDetails,
  AccordionSummary,
  Alert,
  Box,
  Button,
  FormControlLabel,
  MenuItem,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useDiscardPrompt } from '../components/DiscardChangesDialog';
import { msg, useT } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { serverImagesShown } from '../lib/events';
import { errorMessage } from '../lib/shell';
import { useCollectorStore } from '../stores/collectorStore';
import { useProfileStore } from '../stores/profileStore';
import { ConnectionEditor } from './ConnectionEditor';
import { DatabaseForm } from './DatabaseForm';
import { ImageForm } from './ImageForm';
import { DestinationEditor, DestinationSummary } from './DestinationEditor';
import { DATA_KINDS, dataKindHint, dataKindLabel, sourceLabel } from './labels';
import { GroupLabel, HeldNumberField, SectionTitle, StyledCheckbox, Tile, TileGrid } from './pieces';
import { ConnectionFolderPicker, ConnectionSelect, KelFolderPicker, LocalFolderPicker } from './pickers';
import {
  CONNECTION_TYPES,
  MAX_TARGETS,
  addedTarget,
  changeSource,
  choiceOf,
  isEncryptedLocal,
  newSource,
  newSpec,
  oneLine,
  planProblem,
  specToSave,
  type PlanProblem,
  type SourceChoice,
} from './planRules';
import type { ConnectionType, ConnectionView, JobSpec, JobView, SyncJob } from './types';

export interface PlanEditorProps {
  plan: JobView | null;
  /** Replaces the defaults of a new plan. */
  initialSpec?: JobSpec;
  connections: ConnectionView[];
  onClose: () => void;
  onSaved: (job: SyncJob) => void;
  onConnectionAdded?: () => void;
}

interface TileInfo {
  choice: SourceChoice;
  label: string;
  sub: string;
  icon: ReactNode;
}

const FILE_TILES: TileInfo[] = [
  { choice: 'local', label: msg('Folder on this computer'), sub: msg('Internal, USB or mounted NAS'), icon: <ComputerIcon /> },
  { choice: 'storage', label: msg('Object storage (S3)'), sub: msg('A second copy from a bucket'), icon: <StorageIcon /> },
  { choice: 'sftp', label: msg('SFTP'), sub: msg('Linux / Unix servers'), icon: <DnsIcon /> },
  { choice: 'smb', label: msg('SMB'), sub: msg('Windows shares, NAS'), icon: <FolderSharedIcon /> },
  { choice: 'webdav', label: msg('WebDAV'), sub: msg('Nextcloud, SharePoint'), icon: <PublicIcon /> },
  { choice: 'ftps', label: msg('FTPS'), sub: msg('FTP over TLS'), icon: <LanIcon /> },
  { choice: 'onedrive', label: msg('OneDrive'), sub: msg('Personal, Microsoft 365'), icon: <CloudIcon /> },
  { choice: 'google_drive', label: msg('Google Drive'), sub: msg('Personal, Workspace'), icon: <CloudIcon /> },
];

const DATABASE_TILES: TileInfo[] = [
  { choice: 'postgres', label: 'PostgreSQL', sub: 'pg_dump', icon: <TableChartIcon /> },
  { choice: 'mysql', label: 'MySQL / MariaDB', sub: 'mysqldump', icon: <TableChartIcon /> },
  { choice: 'sqlserver', label: 'SQL Server', sub: 'BACKUP DATABASE', icon: <TableChartIcon /> },
  { choice: 'mongodb', label: 'MongoDB', sub: 'mongodump', icon: <TableChartIcon /> },
];

const IMAGE_TILES: TileInfo[] = [
  { choice: 'kvm', label: msg('KVM / libvirt VMs'), sub: msg('Over SSH to the KVM host'), icon: <DnsIcon /> },
  { choice: 'openstack', label: msg('OpenStack instances'), sub: msg('Instance snapshot → image'), icon: <CloudIcon /> },
  { choice: 'collector', label: msg('Server with K-EL Secure Data Collector'), sub: msg('Linux, Windows Server · no downtime'), icon: <DnsIcon /> },
  { choice: 'lvm', label: msg('Linux server'), sub: msg('LVM volumes over SSH'), icon: <DnsIcon /> },
];

const TILE_GROUPS: [string, TileInfo[]][] = [
  [msg('Files and folders'), FILE_TILES],
  [msg('Databases (dumped, then backed up)'), DATABASE_TILES],
  ...(serverImagesShown() ? [[msg('Servers and virtual machines (packed as qcow2 images)'), IMAGE_TILES] as [string, TileInfo[]]] : []),
];

type ConnectionAsk = { types: readonly ConnectionType[]; for: 'source' | { target: number } };

/** Creates or edits a backup plan; the first problem blocks saving and leads to its field. */
export function PlanEditor({ plan, initialSpec, connections: pageConnections, onClose, onSaved, onConnectionAdded }: PlanEditorProps) {
  const t = useT();
  const profileId = useProfileStore((s) => s.activeProfileId);
  const profiles = useProfileStore((s) => s.profiles);
  const collectors = useCollectorStore((s) => s.collectors);
  const [spec, setSpec] = useState<JobSpec>(() => (plan ? plan.spec : (initialSpec ?? newSpec(profileId))));
  const [connections, setConnections] = useState(pageConnections);
  const [choice, setChoice] = useState<SourceChoice>(() => choiceOf(spec.source, pageConnections));
  const [picking, setPicking] = useState(plan === null);
  const [expanded, setExpanded] = useState<number | null>(plan ? null : 0);
  const [skipText, setSkipText] = useState(spec.exclude.join('\n'));
  const [onlyText, setOnlyText] = useState(spec.include.join('\n'));
  const [secret, setSecret] = useState('');
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState('');
  const [asking, setAsking] = useState<ConnectionAsk | null>(null);
  // The range sentence of a number field the user has emptied; it holds its last number meanwhile.
  const [unfinished, setUnfinished] = useState<string | null>(null);
  // What the user would lose on closing; a bucket the pickers fill in by themselves is part of it from the start.
  const [opened, setOpened] = useState(() => ({ spec, skipText, onlyText }));
  const changed =
    secret !== '' || JSON.stringify([spec, skipText, onlyText]) !== JSON.stringify([opened.spec, opened.skipText, opened.onlyText]);
  const { requestClose, prompt: discardPrompt } = useDiscardPrompt(changed, onClose);
  const nameRef = useRef<HTMLInputElement>(null);
  const sections = {
    name: useRef<HTMLDivElement>(null),
    source: useRef<HTMLDivElement>(null),
    destinations: useRef<HTMLDivElement>(null),
  };
  const targetRefs = useRef<(HTMLDivElement | null)[]>([]);

  // The problem's text is translated when it is found: find it again when the language changes.
  const problem = useMemo<PlanProblem | null>(
    () =>
      unfinished
        ? { text: unfinished, place: 'typing' }
        : planProblem(spec, connections, secret !== '', plan?.has_source_secret ?? false),
    [unfinished, spec, connections, secret, plan, t],
  );
  const source = spec.source;
  const filesSource = source.kind === 'local' || source.kind === 'storage' || source.kind === 'connection';
  const encryptedLocal = isEncryptedLocal(spec);
  const onWindows = navigator.userAgent.includes('Windows');
  const sourceConnectionGone =
    source.kind === 'connection' && !!source.connection_id && !connections.some((c) => c.id === source.connection_id);

  const pickChoice = (next: SourceChoice) => {
    // The chosen tile again keeps the folder or server already filled in.
    if (next === choice) return;
    setChoice(next);
    setSecret('');
    setSpec((s) => changeSource(s, newSource(next, profileId, connections, collectors)));
  };
  const edit = (change: (s: JobSpec) => JobSpec, automatic?: boolean) => {
    setSpec(change);
    if (automatic) setOpened((o) => ({ ...o, spec: change(o.spec) }));
  };
  const setSource = (next: JobSpec['source'], automatic?: boolean) => edit((s) => changeSource(s, next), automatic);
  const setTarget = (index: number, patch: Partial<JobSpec['targets'][number]>, automatic?: boolean) =>
    edit((s) => ({ ...s, targets: s.targets.map((x, i) => (i === index ? { ...x, ...patch } : x)) }), automatic);
  const removeTarget = (index: number) => {
    setSpec((s) => ({ ...s, targets: s.targets.filter((_, i) => i !== index) }));
    setExpanded(null);
  };
  const addTarget = () => {
    if (spec.targets.length >= MAX_TARGETS) return;
    setSpec((s) => ({ ...s, targets: [...s.targets, addedTarget(s.source, profileId)] }));
    setExpanded(spec.targets.length);
  };

  const goToProblem = () => {
    // Leaving the emptied field is enough: it takes back its last number.
    if (!problem || problem.place === 'typing') return;
    let element: HTMLElement | null = null;
    if (problem.place === 'name') {
      element = sections.name.current;
      nameRef.current?.focus();
    } else if (problem.place === 'source') element = sections.source.current;
    else if (problem.place === 'destinations') element = sections.destinations.current;
    else {
      const index = problem.place.target;
      setExpanded(index);
      element = targetRefs.current[index];
    }
    element?.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
  };

  const save = async () => {
    if (problem || saving) return;
    setSaving(true);
    setSaveError('');
    const out = specToSave(spec, { skip: skipText, only: onlyText, secret });
    try {
      const saved = await syncJobsApi.saveJob(plan?.id ?? null, out.spec, out.sourceSecret);
      onSaved(saved);
    } catch (e) {
      setSaveError(errorMessage(e));
      setSaving(false);
    }
  };

  const connectionAdded = (saved: ConnectionView) => {
    const view = { ...saved, has_secret: true };
    setConnections((list) => [...list.filter((c) => c.id !== saved.id), view]);
    const ask = asking;
    setAsking(null);
    onConnectionAdded?.();
    if (!ask) return;
    if (ask.for === 'source') {
      // A collector source has no connection; its add dialog picks the new one itself.
      if (source.kind === 'image') {
        if (source.platform !== 'collector') setSource({ ...source, connection_id: saved.id });
      } else setSource({ kind: 'connection', connection_id: saved.id, path: '' });
    } else {
      setTarget(ask.for.target, { destination: { kind: 'connection', connection_id: saved.id, path: '' } });
    }
  };

  const sourceTitle =
    source.kind === 'database' ? t('Database connection') : source.kind === 'image' ? t('Server connection') : t('Folder to back up');
  const sourceTypes: readonly ConnectionType[] = sourceConnectionGone
    ? ['sftp']
    : (CONNECTION_TYPES as string[]).includes(choice)
      ? [choice as ConnectionType]
      : CONNECTION_TYPES;

  return (
    <BaseDialog
      open
      onClose={() => !saving && requestClose()}
      closeDisabled={saving}
      maxWidth="md"
      title={plan ? t('Edit {name}', { name: plan.spec.name }) : t('New backup plan')}
      actions={
        <>
          {problem ? (
            <Button id="plan-problem" color="warning" onClick={goToProblem} sx={{ mr: 'auto', textAlign: 'left' }}>
              {problem.text}
            </Button>
          ) : null}
          <Button onClick={requestClose} disabled={saving}>
            {t('Cancel')}
          </Button>
          <Button
            variant="contained"
            disabled={problem !== null || saving}
            onClick={() => void save()}
            aria-describedby={problem ? 'plan-problem' : undefined}
          >
            {saving ? t('Saving…') : plan ? t('Save changes') : t('Create plan')}
          </Button>
        </>
      }
    >
      <Box ref={sections.name} sx={{ pt: 1 }}>
        <TextField
          fullWidth
          size="small"
          label={t('Plan name')}
          placeholder={t('e.g. Accounting database')}
          value={spec.name}
          inputRef={nameRef}
          onChange={(e) => setSpec((s) => ({ ...s, name: e.target.value }))}
          slotProps={{ htmlInput: { maxLength: 120 } }}
        />
      </Box>

      <Box ref={sections.source}>
        <SectionTitle>{t('Back up from')}</SectionTitle>
        {picking ? (
          <>
            {TILE_GROUPS.map(([group, tiles]) => (
              <Box key={group}>
                <GroupLabel>{t(group)}</GroupLabel>
                <TileGrid columns={4} label={t(group)}>
                  {tiles.map((tile) => (
                    <Tile
                      key={tile.choice}
                      selected={choice === tile.choice}
                      icon={tile.icon}
                      label={t(tile.label)}
                      sub={t(tile.sub)}
                      onClick={() => pickChoice(tile.choice)}
                    />
                  ))}
                </TileGrid>
              </Box>
            ))}
          </>
        ) : (
          <Stack direction="row" spacing={1} alignItems="center">
            <Typography variant="body2" sx={{ flex: 1, wordBreak: 'break-all' }}>
              {sourceLabel(source, connections, profiles)}
            </Typography>
            <Button size="small" onClick={() => setPicking(true)}>
              {t('Change source')}
            </Button>
          </Stack>
        )}
        <SectionTitle>{sourceTitle}</SectionTitle>
        {source.kind === 'local' ? (
          <LocalFolderPicker
            path={source.path}
            title={t('Choose the folder to back up')}
            onChange={(path) => setSource({ kind: 'local', path })}
          />
        ) : null}
        {source.kind === 'storage' ? (
          <KelFolderPicker
            value={source}
            allowNew={false}
            onChange={(place, automatic) => setSource({ kind: 'storage', ...place }, automatic)}
          />
        ) : null}
        {source.kind === 'connection' ? (
          <Stack spacing={1}>
            <ConnectionSelect
              label={t('Connection')}
              types={sourceTypes}
              connections={connections}
              value={source.connection_id}
              onChange={(id) => setSource({ kind: 'connection', connection_id: id, path: '' })}
              onAdd={() => setAsking({ types: sourceTypes, for: 'source' })}
            />
            {source.connection_id ? (
              <ConnectionFolderPicker
                connectionId={source.connection_id}
                path={source.path}
                allowNew={false}
                onChange={(path) => setSource({ ...source, path })}
              />
            ) : null}
          </Stack>
        ) : null}
        {source.kind === 'database' ? (
          <DatabaseForm
            source={source}
            onChange={setSource}
            secret={secret}
            onSecret={setSecret}
            savedSecret={plan?.has_source_secret ?? false}
            jobId={plan?.id ?? null}
          />
        ) : null}
        {source.kind === 'image' ? (
          <ImageForm
            source={source}
            onChange={setSource}
            connections={connections}
            onAddConnection={() => setAsking({ types: ['sftp'], for: 'source' })}
            secret={secret}
            onSecret={setSecret}
            savedSecret={plan?.has_source_secret ?? false}
            jobId={plan?.id ?? null}
          />
        ) : null}
      </Box>

      <Box ref={sections.destinations}>
        <SectionTitle>{t('Back up to ({count} destination(s))', { count: spec.targets.length })}</SectionTitle>
        <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mb: 1 }}>
          {source.kind === 'database'
            ? t(
                'Each destination runs on its own schedule, with its own way of keeping copies. Every run dumps the databases again, then writes to that destination.',
              )
            : t(
                'Each destination runs on its own schedule, with its own way of keeping copies: for example object storage every night and a USB drive every week.',
              )}
        </Typography>
        {spec.targets.map((target, index) => (
          <Box key={index} ref={(el: HTMLDivElement | null) => void (targetRefs.current[index] = el)} sx={{ mb: 1 }}>
            {expanded === index ? (
              <DestinationEditor
                index={index}
                target={target}
                source={source}
                connections={connections}
                canRemove={spec.targets.length > 1}
                onChange={(patch, automatic) => setTarget(index, patch, automatic)}
                onRemove={() => removeTarget(index)}
                onCollapse={() => setExpanded(null)}
                onAddConnection={() => setAsking({ types: CONNECTION_TYPES, for: { target: index } })}
                onUnfinished={setUnfinished}
              />
            ) : (
              <DestinationSummary
                index={index}
                target={target}
                source={source}
                connections={connections}
                canRemove={spec.targets.length > 1}
                onEdit={() => setExpanded(index)}
                onRemove={() => removeTarget(index)}
              />
            )}
          </Box>
        ))}
        <Button startIcon={<AddIcon />} disabled={spec.targets.length >= MAX_TARGETS} onClick={addTarget}>
          {t('Add destination')}
        </Button>
      </Box>

      <Accordion disableGutters variant="outlined" sx={{ mt: 2 }}>
        <AccordionSummary expandIcon={<ExpandMoreIcon />}>
          <Typography sx={{ fontWeight: 600 }}>{t('More options')}</Typography>
        </AccordionSummary>
        <AccordionDetails>
          <Stack spacing={2}>
            {filesSource ? (
              <TextField
                select
                size="small"
                label={t('Kind of data')}
                value={spec.data_kind}
                helperText={dataKindHint(spec.data_kind)}
                onChange={(e) => setSpec((s) => ({ ...s, data_kind: e.target.value as JobSpec['data_kind'] }))}
              >
                {DATA_KINDS.filter((kind) => kind === 'business_data' || kind === 'system_config').map((kind) => (
                  <MenuItem key={kind} value={kind}>
                    {dataKindLabel(kind)}
                  </MenuItem>
                ))}
              </TextField>
            ) : null}
            {filesSource ? (
              <>
                <TextField
                  multiline
                  minRows={3}
                  maxRows={6}
                  size="small"
                  label={t('Skip these files')}
                  helperText={t('One pattern per line, e.g. *.tmp or cache/**')}
                  value={skipText}
                  onChange={(e) => setSkipText(e.target.value)}
                />
                <TextField
                  multiline
                  minRows={3}
                  maxRows={6}
                  size="small"
                  label={t('Only these files (optional)')}
                  disabled={encryptedLocal}
                  helperText={
                    encryptedLocal ? t('Encrypted backups take the whole folder.') : t('Empty means all files. Skipped files win.')
                  }
                  value={onlyText}
                  onChange={(e) => setOnlyText(e.target.value)}
                />
              </>
            ) : null}
            <TextField
              size="small"
              label={t('Command to run first (optional)')}
              placeholder={onWindows ? 'net stop "My App"' : 'systemctl stop myapp'}
              helperText={t('Runs in the system shell before each run, such as stopping an application. If it fails, the run stops.')}
              value={spec.before_command}
              onChange={(e) => setSpec((s) => ({ ...s, before_command: oneLine(e.target.value) }))}
              slotProps={{ htmlInput: { maxLength: 4096, style: { fontFamily: 'Roboto Mono, monospace' } } }}
            />
            {onWindows && encryptedLocal ? (
              <FormControlLabel
                sx={{ ml: 0, gap: 1, alignItems: 'flex-start' }}
                control={
                  <StyledCheckbox
                    label={t('Back up open files with Volume Shadow Copy')}
                    checked={spec.use_vss}
                    onChange={(use_vss) => setSpec((s) => ({ ...s, use_vss }))}
                  />
                }
                label={
                  <Box>
                    <Typography variant="body2">{t('Back up open and locked files (Volume Shadow Copy)')}</Typography>
                    <Typography variant="caption" color="text.secondary">
                      {t('Needs K-EL Secure Data to run as administrator.')}
                    </Typography>
                  </Box>
                }
              />
            ) : null}
            {filesSource ? (
              <Box>
                <Typography variant="subtitle2" sx={{ fontWeight: 700 }}>
                  {t('Ransomware guard')}
                </Typography>
                <Typography variant="body2" color="text.secondary" sx={{ mb: 1.5 }}>
                  {t(
                    'Every run is checked before anything is written. It stops and waits for you when too many files would be replaced or deleted, when files named like ransom notes or with ransomware extensions appear, when sampled files no longer look like their type (encrypted), or when the source size changes suddenly. The guard cannot be turned off.',
                  )}
                </Typography>
                <Stack direction="row" spacing={2}>
                  <HeldNumberField
                    label={t('Stop above (% of files)')}
                    value={spec.guard.max_changed_percent}
                    min={1}
                    max={100}
                    onUnfinished={setUnfinished}
                    onChange={(max_changed_percent) => setSpec((s) => ({ ...s, guard: { ...s.guard, max_changed_percent } }))}
                  />
                  <HeldNumberField
                    label={t('Stop above (files)')}
                    value={spec.guard.max_changed_files}
                    min={1}
                    max={1000000}
                    onUnfinished={setUnfinished}
                    onChange={(max_changed_files) => setSpec((s) => ({ ...s, guard: { ...s.guard, max_changed_files } }))}
                  />
                </Stack>
              </Box>
            ) : null}
          </Stack>
        </AccordionDetails>
      </Accordion>
      <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mt: 2 }}>
        {t(
          'Scheduled runs need K-EL Secure Data running (it starts with the computer and stays in the tray). A run missed while the computer was off or asleep starts when it is back on. You can also run any plan by hand, here or from the tray menu.',
        )}
      </Typography>
      {saveError ? (
        <Alert severity="error" sx={{ mt: 2 }}>
          {saveError}
        </Alert>
      ) : null}
      {asking ? (
        <ConnectionEditor
          connection={null}
          allowedTypes={asking.types}
          initialType={asking.types[0]}
          onClose={() => setAsking(null)}
          onSaved={(saved) => connectionAdded({ ...saved, has_secret: true })}
        />
      ) : null}
      {discardPrompt}
    </BaseDialog>
  );
}
