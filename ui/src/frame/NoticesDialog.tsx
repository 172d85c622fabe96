import { Box, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useT } from '../i18n';

// Written into the embedded assets when the application is built.
export const NOTICES_PATH = '/open-source-notices.md';

type Notices = { state: 'loading' } | { state: 'ready'; text: string } | { state: 'failed' };

/** The licences and copyright notices of the open-source software the application is built with. */
export function NoticesDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  const [notices, setNotices] = useState<Notices>({ state: 'loading' });
  useEffect(() => {
    if (!open) return undefined;
    let live = true;
    setNotices({ state: 'loading' });
    fetch(NOTICES_PATH)
      .then((answer) => {
        if (!answer.ok) throw new Error(`${NOTICES_PATH} answered ${answer.status}`);
        return answer.text();
      })
      .then((text) => live && setNotices({ state: 'ready', text }))
      .catch((error) => {
        console.error('Could not load the open-source notices:', error);
        if (live) setNotices({ state: 'failed' });
      });
    return () => {
      live = false;
    };
  }, [open]);
  return (
    <BaseDialog open={open} onClose={onClose} maxWidth="md" title={t('Open-source notices')}>
      {notices.state === 'loading' ? <Typography variant="body2">{t('Loading...')}</Typography> : null}
      {notices.state === 'failed' ? (
        <Typography variant="body2" color="error">
          {t('The open-source notices could not be loaded.')}
        </Typography>
      ) : null}
      {notices.state === 'ready' ? (
        <Box
          component="pre"
          sx={{ m: 0, whiteSpace: 'pre-wrap', wordBreak: 'break-word', fontFamily: '"Roboto Mono", monospace', fontSize: 12 }}
        >
          {notices.text}
        </Box>
      ) : null}
    </BaseDialog>
  );
}
