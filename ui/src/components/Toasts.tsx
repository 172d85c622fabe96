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

type Box4 = { left: number; top: number; right: number; bottom: number };

const GAP = 8;

/**
 * Where the stack stands, as its distance from the window's bottom: at its usual place, above a
 * transfer strip docked at the bottom, and over an open dialog at the lowest place that leaves
 * every button of the dialog free, so a dialog's own confirmation is read where it was asked for.
 * Null when no such place exists: the stack then goes under the dialog.
 */
export function stackBottom(height: number, width: number, windowHeight: number, strip: Box4 | null, buttons: Box4[]): number | null {
  const right = width - STACK.right;
  const left = right - STACK.width;
  let bottom = Math.max(STACK.bottom, strip ? windowHeight - strip.top + GAP : 0);
  const beside = buttons.filter((b) => b.left < right && b.right > left && b.bottom > b.top);
  // Each button the stack would cover lifts it above that button; the stack only climbs.
  for (;;) {
    const top = windowHeight - bottom - height;
    if (top < GAP) return null;
    const covered = beside.filter((b) => b.top < windowHeight - bottom && b.bottom > top);
    if (covered.length === 0) return bottom;
    bottom = windowHeight - Math.min(...covered.map((b) => b.top)) + GAP;
  }
}

/** The stack's place, worked out again when a dialog or the transfer strip comes or goes, and on resizing. */
function useStackBottom(stack: RefObject<HTMLElement | null>, toasts: Toast[]): number | null {
  const [bottom, setBottom] = useState<number | null>(STACK.bottom);
  useEffect(() => {
    if (toasts.length === 0) return undefined;
    const check = () => {
      const strip = document.querySelector('[data-testid="transfer-panel"][data-dock="bottom"]')?.getBoundingClientRect() ?? null;
      const buttons = [...document.querySelectorAll('.MuiDialog-paper button')].map((b) => b.getBoundingClientRect());
      setBottom(stackBottom(stack.current?.offsetHeight ?? 0, window.innerWidth, window.innerHeight, strip, buttons));
    };
    check();
    // Once a frame at most: a busy page changes many times a second while a toast stands.
    let frame = 0;
    const later = () => {
      if (!frame) frame = requestAnimationFrame(() => ((frame = 0), check()));
    };
    // Dialogs open in their own element at the end of the page; their content and the strip change size as they load.
    const observer = new MutationObserver(later);
    observer.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('resize', later);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      window.removeEventListener('resize', later);
    };
  }, [stack, toasts]);
  return bottom;
}

export function Toasts() {
  const t = useT();
  const toasts = useToastStore((s) => s.toasts);
  const [details, setDetails] = useState<Toast | null>(null);
  const stack = useRef<HTMLDivElement>(null);
  const bottom = useStackBottom(stack, toasts);
  const Icon = details ? ICONS[details.type] : InfoIcon;
  return (
    <>
      <Stack
        ref={stack}
        spacing={1}
        sx={{
          position: 'fixed',
          right: STACK.right,
          bottom: bottom ?? STACK.bottom,
          // Over the dialogs, except where no place leaves a dialog's buttons free.
          zIndex: bottom === null ? (theme) => theme.zIndex.modal - 1 : 2000,
        }}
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
