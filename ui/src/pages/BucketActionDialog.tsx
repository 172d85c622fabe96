import { Alert, Button, CircularProgress, Stack, TextField, Typography } from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useT } from '../i18n';
import { bucketApi } from '../lib/api';
import { errorMessage } from '../lib/shell';
import { validatePolicyText } from '../lib/validation';
import { toast } from '../stores/toastStore';

export type BucketAction =
  | { mode: 'create'; region: string; profileId: string }
  | { mode: 'delete' | 'policy'; bucket: string; region: string; profileId: string };

export function BucketActionDialog({ action, onClose }: { action: BucketAction | null; onClose: () => void }) {
  const t = useT();
  const [name, setName] = useState('');
  const [region, setRegion] = useState('');
  const [typed, setTyped] = useState('');
  const [policy, setPolicy] = useState('');
  const [expectedPolicy, setExpectedPolicy] = useState<string | null>(null);
  const [policyState, setPolicyState] = useState<'loading' | 'ready' | 'failed'>('loading');
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  // An answer for a dialog that was closed or reopened meanwhile is dropped.
  const session = useRef(0);

  useEffect(() => {
    const current = ++session.current;
    setName('');
    setTyped('');
    setError(null);
    setWorking(false);
    setPolicy('');
    setExpectedPolicy(null);
    setRegion(action?.region ?? '');
    if (action?.mode !== 'policy') return;
    setPolicyState('loading');
    bucketApi
      .getBucketPolicy(action.bucket, action.region, action.profileId)
      .then((loaded) => {
        if (current !== session.current) return;
        setPolicy(loaded ?? '');
        setExpectedPolicy(loaded ?? null);
        setPolicyState('ready');
      })
      .catch((failure) => {
        if (current !== session.current) return;
        setError(errorMessage(failure));
        setPolicyState('failed');
      });
  }, [action]);

  if (!action) return null;
  const bucket = action.mode === 'create' ? '' : action.bucket;
  const title =
    action.mode === 'create' ? t('Create bucket') : action.mode === 'delete' ? t('Delete bucket') : t('Bucket policy');

  const run = async () => {
    if (working) return;
    const current = session.current;
    let success: string;
    setError(null);
    if (action.mode === 'policy') {
      const refusal = validatePolicyText(policy);
      if (refusal) {
        setError(t(refusal));
        return;
      }
    }
    setWorking(true);
    try {
      if (action.mode === 'create') {
        const bucketName = name.trim();
        await bucketApi.createBucket(bucketName, region.trim(), action.profileId);
        success = t('Created bucket {name}', { name: bucketName });
      } else if (action.mode === 'delete') {
        await bucketApi.deleteBucket(action.bucket, action.region, typed, action.profileId);
        success = t('Deleted bucket {name}', { name: action.bucket });
      } else {
        const text = policy.trim() ? policy : null;
        await bucketApi.putBucketPolicy(action.bucket, action.region, text, expectedPolicy, action.profileId);
        success = text ? t('Bucket policy saved') : t('Bucket policy removed');
      }
    } catch (failure) {
      if (current === session.current) {
        setError(errorMessage(failure));
        setWorking(false);
      }
      return;
    }
    toast.success(success);
    if (current === session.current) {
      setWorking(false);
      onClose();
    }
  };

  const enabled =
    action.mode === 'create'
      ? Boolean(name.trim() && region.trim())
      : action.mode === 'delete'
        ? typed === bucket
        : policyState === 'ready' && typed === bucket;

  const confirmLabel = working
    ? t('Working...')
    : action.mode === 'create'
      ? t('Create')
      : action.mode === 'delete'
        ? t('Delete')
        : policy.trim()
          ? t('Save policy')
          : t('Remove policy');

  const typedField = (
    <TextField
      label={t('Type the bucket name to confirm')}
      value={typed}
      onChange={(e) => setTyped(e.target.value)}
      size="small"
      autoComplete="off"
      slotProps={{ htmlInput: { spellCheck: false } }}
    />
  );

  return (
    <BaseDialog
      open
      onClose={onClose}
      closeDisabled={working}
      title={title}
      maxWidth={action.mode === 'policy' ? 'md' : 'sm'}
      actions={
        <>
          <Button onClick={onClose} disabled={working}>
            {t('Cancel')}
          </Button>
          <Button
            variant="contained"
            color={action.mode === 'delete' ? 'error' : 'primary'}
            disabled={!enabled || working}
            onClick={() => void run()}
          >
            {confirmLabel}
          </Button>
        </>
      }
    >
      <Stack spacing={2} sx={{ pt: 1 }}>
        {error ? <Alert severity="error">{error}</Alert> : null}
        {action.mode === 'create' ? (
          <>
            <TextField
              label={t('Bucket name')}
              value={name}
              onChange={(e) => setName(e.target.value)}
              helperText={t('Use 3 to 63 lowercase letters, numbers, dots or hyphens.')}
              size="small"
              autoFocus
              slotProps={{ htmlInput: { spellCheck: false, autoCapitalize: 'off' } }}
            />
            <TextField label={t('Region')} value={region} onChange={(e) => setRegion(e.target.value)} size="small" />
            <Typography variant="body2" color="text.secondary">
              {t(
                "The bucket is created with your provider's default access settings. Some providers require bucket creation through their own console.",
              )}
            </Typography>
          </>
        ) : null}
        {action.mode === 'delete' ? (
          <>
            <Typography variant="subtitle1" sx={{ fontFamily: '"Roboto Mono", monospace' }}>
              {bucket}
            </Typography>
            <Alert severity="warning">
              {t(
                'Only empty buckets can be deleted. Remove all objects, versions and delete markers first. Deletion cannot be undone.',
              )}
            </Alert>
            {typedField}
          </>
        ) : null}
        {action.mode === 'policy' ? (
          <>
            {policyState === 'loading' ? (
              <Stack direction="row" spacing={1} alignItems="center">
                <CircularProgress size={16} />
                <Typography variant="body2">{t('Loading policy...')}</Typography>
              </Stack>
            ) : null}
            <Typography variant="body2" color="text.secondary">
              {t(
                'Changing a policy changes access to this bucket. Clear the policy field to remove the current policy. Avoid editing it elsewhere while saving; your provider cannot atomically reject simultaneous policy changes.',
              )}
            </Typography>
            <TextField
              label={t('Policy JSON')}
              value={policy}
              onChange={(e) => setPolicy(e.target.value)}
              multiline
              minRows={10}
              maxRows={20}
              disabled={policyState !== 'ready'}
              slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: '"Roboto Mono", monospace', fontSize: 13 } } }}
            />
            {typedField}
          </>
        ) : null}
      </Stack>
    </BaseDialog>
  );
}
