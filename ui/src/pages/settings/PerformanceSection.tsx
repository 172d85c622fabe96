import { Button, FormControlLabel, Slider, Stack, Switch, TextField } from '@mui/material';
import { useEffect, useState } from 'react';
import { useT } from '../../i18n';
import { transferApi } from '../../lib/api';
import { errorMessage, isDesktopShell } from '../../lib/shell';
import { MAX_TEXT_PREVIEW_SIZE_MB, MIN_TEXT_PREVIEW_SIZE_MB, useSettingsStore } from '../../stores/settingsStore';
import { toast } from '../../stores/toastStore';
import { parseBandwidthKiB } from './limits';
import { Section, Setting } from './Section';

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

export function PerformanceSection() {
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
