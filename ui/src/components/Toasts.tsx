import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import CloseIcon from '@mui/icons-material/Close';
import ErrorIcon from '@mui/icons-material/Error';
import InfoIcon from '@mui/icons-material/Info';
import WarningIcon from '@mui/icons-material/Warning';
import { Alert, Box, Button, IconButton, Slide, Stack, Typography } from '@mui/material';
import { useEffect, useRef, useState, type RefObject } from 'react';
import { msg, useT } from '../i18n';
import { copyToClipboard } from '../lib/clipboard';
import { type Toast, type ToastType, useToastStore } from '../stores/toastStore';
import { BaseDialog } from './BaseDialog';

const LONG_MESSAGE = 100;
/** Where the toast stack sits, in pixels from the window's bottom right corner. */
const STACK = { right: 16, bottom: 40, width: 380 };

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
        sx={{ width: STACK.width, boxShadow: 4 }}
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

/**
 * Whether the toast stack's place overlaps an open dialog. The stack's place is worked out from its
 * fixed position rather than measured, so a toast still sliding in counts where it will stop.
 */
function useOverDialog(stack: RefObject<HTMLElement | null>, toasts: Toast[]): boolean {
  const [over, setOver] = useState(false);
  useEffect(() => {
    if (toasts.length === 0) return undefined;
    const check = () => {
      const right = window.innerWidth - STACK.right;
      const bottom = window.innerHeight - STACK.bottom;
      const left = right - STACK.width;
      const top = bottom - (stack.current?.offsetHeight ?? 0);
      const papers = [...document.querySelectorAll('.MuiDialog-paper')].map((paper) => paper.getBoundingClientRect());
      setOver(papers.some((p) => p.left < right && p.right > left && p.top < bottom && p.bottom > top));
    };
    check();
    // Dialogs open in their own element at the end of the page.
    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true });
    window.addEventListener('resize', check);
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', check);
    };
  }, [stack, toasts]);
  return over;
}

export function Toasts() {
  const t = useT();
  const toasts = useToastStore((s) => s.toasts);
  const [details, setDetails] = useState<Toast | null>(null);
  const stack = useRef<HTMLDivElement>(null);
  // Over a dialog the toasts go under its layer, so they never cover its buttons.
  const overDialog = useOverDialog(stack, toasts);
  const Icon = details ? ICONS[details.type] : InfoIcon;
  return (
    <>
      <Stack
        ref={stack}
        spacing={1}
        sx={{ position: 'fixed', right: STACK.right, bottom: STACK.bottom, zIndex: overDialog ? (theme) => theme.zIndex.modal - 1 : 2000 }}
      >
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
