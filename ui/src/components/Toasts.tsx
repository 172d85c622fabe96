import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import CloseIcon from '@mui/icons-material/Close';
import ErrorIcon from '@mui/icons-material/Error';
import InfoIcon from '@mui/icons-material/Info';
import WarningIcon from '@mui/icons-material/Warning';
import { Alert, Box, Button, IconButton, Slide, Stack, Typography } from '@mui/material';
import { useEffect, useState } from 'react';
import { msg, useT } from '../i18n';
import { copyToClipboard } from '../lib/clipboard';
import { type Toast, type ToastType, useToastStore } from '../stores/toastStore';
import { BaseDialog } from './BaseDialog';

const LONG_MESSAGE = 100;

const DETAIL_TITLES: Record<ToastType, string> = {
  error: msg('Error Details'),
  warning: msg('Warning'),
  success: msg('Success'),
  info: msg('Information'),
};

const ICONS: Record<ToastType, typeof ErrorIcon> = {
  error: ErrorIcon,
  warning: WarningIcon,
  success: CheckCircleIcon,
  info: InfoIcon,
};

function ToastItem({ toast, onDetails }: { toast: Toast; onDetails: (toast: Toast) => void }) {
  const t = useT();
  const remove = useToastStore((s) => s.removeToast);
  useEffect(() => {
    if (!toast.autoHide) return undefined;
    const timer = setTimeout(() => remove(toast.id), toast.duration);
    return () => clearTimeout(timer);
  }, [toast, remove]);
  const hasMore = Boolean(toast.details) || toast.message.length > LONG_MESSAGE;
  return (
    <Slide direction="left" in mountOnEnter>
      <Alert
        severity={toast.type}
        variant="filled"
        sx={{ width: 380, boxShadow: 4 }}
        action={
          <Stack direction="row" alignItems="center">
            {toast.action ? (
              <Button color="inherit" size="small" onClick={toast.action.onClick}>
                {toast.action.label}
              </Button>
            ) : null}
            {hasMore ? (
              <Button color="inherit" size="small" onClick={() => onDetails(toast)}>
                {t('Show Details')}
              </Button>
            ) : null}
            <IconButton color="inherit" size="small" aria-label={t('close')} onClick={() => remove(toast.id)}>
              <CloseIcon fontSize="small" />
            </IconButton>
          </Stack>
        }
      >
        <Typography
          variant="body2"
          sx={{
            display: '-webkit-box',
            WebkitBoxOrient: 'vertical',
            WebkitLineClamp: hasMore ? 2 : 4,
            overflow: 'hidden',
            wordBreak: 'break-word',
          }}
        >
          {toast.message}
        </Typography>
      </Alert>
    </Slide>
  );
}

export function Toasts() {
  const t = useT();
  const toasts = useToastStore((s) => s.toasts);
  const [details, setDetails] = useState<Toast | null>(null);
  const Icon = details ? ICONS[details.type] : InfoIcon;
  return (
    <>
      <Stack spacing={1} sx={{ position: 'fixed', right: 16, bottom: 40, zIndex: 2000 }}>
        {toasts.map((item) => (
          <ToastItem key={item.id} toast={item} onDetails={setDetails} />
        ))}
      </Stack>
      <BaseDialog
        open={details !== null}
        onClose={() => setDetails(null)}
        title={
          details ? (
            <Stack direction="row" spacing={1} alignItems="center">
              <Icon fontSize="small" color={details.type} />
              <span>{t(DETAIL_TITLES[details.type])}</span>
            </Stack>
          ) : (
            ''
          )
        }
        actions={
          <>
            {details?.details ? (
              <Button
                onClick={() => {
                  void copyToClipboard(`${details.message}\n\n${details.details}`).catch((error) =>
                    console.error('Could not copy the details:', error),
                  );
                }}
              >
                {t('Copy to Clipboard')}
              </Button>
            ) : null}
            <Button variant="contained" onClick={() => setDetails(null)}>
              {t('Close')}
            </Button>
          </>
        }
      >
        <Typography variant="body2" sx={{ mb: 1 }}>
          {details?.message}
        </Typography>
        {details?.details ? (
          <Box
            component="pre"
            sx={{
              fontFamily: '"Roboto Mono", monospace',
              fontSize: 12,
              maxHeight: 300,
              overflow: 'auto',
              p: 1.5,
              m: 0,
              borderRadius: 1,
              bgcolor: 'action.hover',
              whiteSpace: 'pre-wrap',
              wordBreak: 'break-word',
            }}
          >
            {details.details}
          </Box>
        ) : null}
      </BaseDialog>
    </>
  );
}
