import ChevronLeftIcon from '@mui/icons-material/ChevronLeft';
import ChevronRightIcon from '@mui/icons-material/ChevronRight';
import CloseIcon from '@mui/icons-material/Close';
import ZoomInIcon from '@mui/icons-material/ZoomIn';
import ZoomOutIcon from '@mui/icons-material/ZoomOut';
import { Box, Button, CircularProgress, Dialog, IconButton, Stack, Tooltip, Typography } from '@mui/material';
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { msg, useT } from '../i18n';
import {
  clampPan,
  clampZoom,
  fitZoom,
  MAX_ZOOM,
  minZoom,
  type Point,
  type Size,
  wheelFactor,
  wheelPixels,
  ZOOM_STEP,
  zoomAbout,
  zoomPercent,
} from './zoom';

const RENDER_TIMEOUT_MS = 30_000;

export interface ImageViewerProps {
  open: boolean;
  name: string;
  url: string | null;
  error: string | null;
  onClose(): void;
  onRetry(): void;
  index: number;
  total: number;
  onPrevious?(): void;
  onNext?(): void;
  navigationLabel?: 'image' | 'file';
  navigationBusy?: boolean;
  navigationError?: string | null;
  isSelected?: boolean;
  onToggleSelect?(): void;
}

interface View {
  zoom: number;
  offset: Point;
  fit: boolean;
}

export function ImageViewer(props: ImageViewerProps) {
  const { open, name, url, onClose, onRetry, index, total, onPrevious, onNext, navigationBusy } = props;
  const t = useT();
  const describedBy = useId();
  const viewport = useRef<HTMLDivElement>(null);
  const [natural, setNatural] = useState<Size | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [view, setView] = useState<View>({ zoom: 1, offset: { x: 0, y: 0 }, fit: true });
  const [dragging, setDragging] = useState(false);
  const pointers = useRef(new Map<number, Point>());
  const pinch = useRef<{ distance: number; mid: Point } | null>(null);
  const files = props.navigationLabel === 'file';

  const viewportSize = useCallback((): Size => {
    const box = viewport.current?.getBoundingClientRect();
    return { width: box?.width ?? 0, height: box?.height ?? 0 };
  }, []);

  useEffect(() => {
    if (!url || natural || failure) return;
    const timer = setTimeout(() => setFailure(t('The image took too long to load. Try again or download it.')), RENDER_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, [url, natural, failure, t]);

  const currentFit = natural ? fitZoom(viewportSize(), natural) : 1;

  const apply = useCallback(
    (next: View) => {
      if (!natural) return;
      const fit = fitZoom(viewportSize(), natural);
      const zoom = clampZoom(next.zoom, fit);
      setView({ zoom, offset: clampPan(next.offset, viewportSize(), natural, zoom), fit: next.fit });
    },
    [natural, viewportSize],
  );

  const toFit = useCallback(() => {
    if (natural) setView({ zoom: fitZoom(viewportSize(), natural), offset: { x: 0, y: 0 }, fit: true });
  }, [natural, viewportSize]);

  const zoomTo = useCallback(
    (zoom: number, point: Point = { x: 0, y: 0 }) =>
      setView((v) => {
        if (!natural) return v;
        const fit = fitZoom(viewportSize(), natural);
        const target = clampZoom(zoom, fit);
        const offset = zoomAbout(point, v.offset, v.zoom, target);
        return { zoom: target, offset: clampPan(offset, viewportSize(), natural, target), fit: false };
      }),
    [natural, viewportSize],
  );

  useEffect(() => {
    const onResize = () =>
      setView((v) => {
        if (!natural) return v;
        const fit = fitZoom(viewportSize(), natural);
        if (v.fit) return { zoom: fit, offset: { x: 0, y: 0 }, fit: true };
        const zoom = Math.max(minZoom(fit), v.zoom);
        return { ...v, zoom, offset: clampPan(v.offset, viewportSize(), natural, zoom) };
      });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [natural, viewportSize]);

  const relative = (clientX: number, clientY: number): Point => {
    const box = viewport.current?.getBoundingClientRect();
    if (!box) return { x: 0, y: 0 };
    return { x: clientX - box.left - box.width / 2, y: clientY - box.top - box.height / 2 };
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const onButton = (e.target as HTMLElement).closest('button');
    if (e.key === ' ' && props.onToggleSelect && !onButton && !e.repeat) {
      props.onToggleSelect();
      e.preventDefault();
      return;
    }
    if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !e.shiftKey && (onPrevious || onNext)) {
      if (!navigationBusy && !e.repeat) {
        if (e.key === 'ArrowLeft') onPrevious?.();
        else onNext?.();
      }
      e.preventDefault();
      return;
    }
    if (!natural) return;
    const step = e.shiftKey ? 120 : 40;
    const pan = (dx: number, dy: number) => apply({ ...view, offset: { x: view.offset.x + dx, y: view.offset.y + dy } });
    if (e.key === '+' || e.key === '=') zoomTo(view.zoom * ZOOM_STEP);
    else if (e.key === '-' || e.key === '_') zoomTo(view.zoom / ZOOM_STEP);
    else if (e.key === '0') toFit();
    else if (e.key === '1') setView({ zoom: clampZoom(1, currentFit), offset: { x: 0, y: 0 }, fit: false });
    else if (e.key === 'ArrowLeft') pan(step, 0);
    else if (e.key === 'ArrowRight') pan(-step, 0);
    else if (e.key === 'ArrowUp') pan(0, step);
    else if (e.key === 'ArrowDown') pan(0, -step);
    else return;
    e.preventDefault();
  };

  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 && e.pointerType === 'mouse') return;
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY });
    setDragging(true);
    if (pointers.current.size === 2) {
      const [a, b] = [...pointers.current.values()];
      pinch.current = { distance: Math.max(1, Math.hypot(a.x - b.x, a.y - b.y)), mid: relative((a.x + b.x) / 2, (a.y + b.y) / 2) };
    }
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const previous = pointers.current.get(e.pointerId);
    if (!previous || !natural) return;
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (pointers.current.size === 2 && pinch.current) {
      const [a, b] = [...pointers.current.values()];
      const distance = Math.max(1, Math.hypot(a.x - b.x, a.y - b.y));
      const mid = relative((a.x + b.x) / 2, (a.y + b.y) / 2);
      const factor = distance / pinch.current.distance;
      const last = pinch.current;
      pinch.current = { distance, mid };
      setView((v) => {
        const fit = fitZoom(viewportSize(), natural);
        const zoom = clampZoom(v.zoom * factor, fit);
        const about = zoomAbout(last.mid, v.offset, v.zoom, zoom);
        const offset = { x: about.x + mid.x - last.mid.x, y: about.y + mid.y - last.mid.y };
        return { zoom, offset: clampPan(offset, viewportSize(), natural, zoom), fit: false };
      });
      return;
    }
    apply({ ...view, offset: { x: view.offset.x + e.clientX - previous.x, y: view.offset.y + e.clientY - previous.y } });
  };
  const onPointerUp = (e: React.PointerEvent) => {
    pointers.current.delete(e.pointerId);
    if (pointers.current.size < 2) pinch.current = null;
    if (pointers.current.size === 0) setDragging(false);
  };

  useEffect(() => {
    const element = viewport.current;
    if (!element || !natural) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const pixels = wheelPixels(e.deltaY, e.deltaMode, viewportSize().height);
      const point = relative(e.clientX, e.clientY);
      setView((v) => {
        const fit = fitZoom(viewportSize(), natural);
        const zoom = clampZoom(v.zoom * wheelFactor(pixels), fit);
        return { zoom, offset: clampPan(zoomAbout(point, v.offset, v.zoom, zoom), viewportSize(), natural, zoom), fit: false };
      });
    };
    element.addEventListener('wheel', onWheel, { passive: false });
    return () => element.removeEventListener('wheel', onWheel);
  }, [natural, viewportSize]);

  const shownError = props.error ?? failure;
  const larger = natural && (natural.width * view.zoom > viewportSize().width + 1 || natural.height * view.zoom > viewportSize().height + 1);
  const position = files ? t('Preview position') : t('Image position');
  const previousText = files ? [msg('Previous file (Left)'), msg('Previous file')] : [msg('Previous image (Left)'), msg('Previous image')];
  const nextText = files ? [msg('Next file (Right)'), msg('Next file')] : [msg('Next image (Right)'), msg('Next image')];
  const description = [
    onPrevious || onNext ? t('Left and Right switch previews. Shift plus arrow keys pans the image.') : t('Arrow keys pan the image.'),
    props.onToggleSelect ? t('Space toggles file selection.') : '',
    t('Scroll or pinch to zoom. Drag to pan. Plus and minus zoom, 0 fits the image, 1 shows actual size. Escape closes.'),
  ]
    .filter(Boolean)
    .join(' ');

  return (
    <Dialog open={open} onClose={onClose} fullScreen slotProps={{ paper: { sx: { bgcolor: 'rgba(0,0,0,0.92)', color: '#fff' } } }}>
      <Box sx={{ display: 'flex', flexDirection: 'column', height: '100%' }} onKeyDown={onKeyDown} tabIndex={-1} aria-describedby={describedBy}>
        <span id={describedBy} style={{ position: 'absolute', width: 1, height: 1, overflow: 'hidden', clip: 'rect(0 0 0 0)' }}>
          {description}
        </span>
        <Stack direction="row" spacing={2} alignItems="center" sx={{ p: 1.5 }}>
          <Typography sx={{ flex: 1, fontWeight: 700 }} noWrap>
            {name}
          </Typography>
          {props.onToggleSelect ? (
            <Button size="small" variant={props.isSelected ? 'contained' : 'outlined'} color="inherit" aria-label={t('Select file')} aria-pressed={!!props.isSelected} onClick={props.onToggleSelect}>
              {props.isSelected ? t('Selected') : t('Select')}
            </Button>
          ) : null}
          <Typography variant="body2" aria-label={position}>
            {index + 1}
            {' / '}
            {total}
          </Typography>
          <Tooltip title={t('Close viewer (Esc)')}>
            <IconButton color="inherit" aria-label={t('Close viewer')} onClick={onClose}>
              <CloseIcon />
            </IconButton>
          </Tooltip>
        </Stack>
        <Box
          ref={viewport}
          sx={{ flex: 1, position: 'relative', overflow: 'hidden', touchAction: 'none', cursor: larger ? (dragging ? 'grabbing' : 'grab') : 'zoom-in' }}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerUp}
          onDoubleClick={(e) => {
            if (!natural) return;
            if (view.fit) zoomTo(Math.max(1, 2.5 * currentFit), relative(e.clientX, e.clientY));
            else toFit();
          }}
        >
          {url && !shownError ? (
            <img
              src={url}
              alt={name}
              draggable={false}
              onLoad={(e) => {
                const img = e.currentTarget;
                if (!img.naturalWidth || !img.naturalHeight) {
                  setFailure(t('This image could not be decoded. Try again or download it.'));
                  return;
                }
                const size = { width: img.naturalWidth, height: img.naturalHeight };
                setNatural(size);
                setView({ zoom: fitZoom(viewportSize(), size), offset: { x: 0, y: 0 }, fit: true });
              }}
              onError={() => setFailure(t('Could not load this image. Try again to refresh its link, or download it.'))}
              style={{
                position: 'absolute',
                left: '50%',
                top: '50%',
                maxWidth: 'none',
                visibility: natural ? 'visible' : 'hidden',
                transform: `translate(-50%, -50%) translate(${view.offset.x}px, ${view.offset.y}px) scale(${view.zoom})`,
              }}
            />
          ) : null}
          {!natural && !shownError ? (
            <Box sx={{ position: 'absolute', inset: 0, display: 'grid', placeItems: 'center' }}>
              <CircularProgress color="inherit" aria-label={t('Loading image')} />
            </Box>
          ) : null}
          {shownError ? (
            <Stack sx={{ position: 'absolute', inset: 0 }} alignItems="center" justifyContent="center" spacing={2}>
              <Typography>{shownError}</Typography>
              <Button variant="contained" onClick={onRetry}>
                {t('Try again')}
              </Button>
            </Stack>
          ) : null}
          {onPrevious ? (
            <Tooltip title={t(previousText[0])}>
              <IconButton color="inherit" aria-label={t(previousText[1])} onClick={onPrevious} disabled={navigationBusy} sx={{ position: 'absolute', left: 8, top: '50%' }}>
                <ChevronLeftIcon fontSize="large" />
              </IconButton>
            </Tooltip>
          ) : null}
          {onNext ? (
            <Tooltip title={t(nextText[0])}>
              <IconButton color="inherit" aria-label={t(nextText[1])} onClick={onNext} disabled={navigationBusy} sx={{ position: 'absolute', right: 8, top: '50%' }}>
                <ChevronRightIcon fontSize="large" />
              </IconButton>
            </Tooltip>
          ) : null}
        </Box>
        <Typography variant="caption" sx={{ textAlign: 'center', minHeight: 18 }}>
          {navigationBusy ? t('Looking for the next previewable file...') : (props.navigationError ?? '')}
        </Typography>
        {natural ? (
          <Stack direction="row" spacing={1} alignItems="center" justifyContent="center" sx={{ p: 1 }} role="group" aria-label={t('Image zoom controls')}>
            <Tooltip title={t('Zoom out (-)')}>
              <span>
                <IconButton color="inherit" aria-label={t('Zoom out (-)')} disabled={view.zoom <= minZoom(currentFit) + 1e-9} onClick={() => zoomTo(view.zoom / ZOOM_STEP)}>
                  <ZoomOutIcon />
                </IconButton>
              </span>
            </Tooltip>
            <Typography aria-label={t('Zoom level')} sx={{ minWidth: 56, textAlign: 'center' }}>
              {zoomPercent(view.zoom)}
            </Typography>
            <Tooltip title={t('Zoom in (+)')}>
              <span>
                <IconButton color="inherit" aria-label={t('Zoom in (+)')} disabled={view.zoom >= MAX_ZOOM - 1e-9} onClick={() => zoomTo(view.zoom * ZOOM_STEP)}>
                  <ZoomInIcon />
                </IconButton>
              </span>
            </Tooltip>
            <Tooltip title={t('Fit to screen (0)')}>
              <Button color="inherit" variant={view.fit ? 'outlined' : 'text'} aria-pressed={view.fit} onClick={toFit}>
                {t('Fit')}
              </Button>
            </Tooltip>
            <Tooltip title={t('Actual size, 100% (1)')}>
              <Button
                color="inherit"
                variant={!view.fit && view.zoom === 1 ? 'outlined' : 'text'}
                aria-pressed={!view.fit && view.zoom === 1}
                onClick={() => setView({ zoom: clampZoom(1, currentFit), offset: { x: 0, y: 0 }, fit: false })}
              >
                1:1
              </Button>
            </Tooltip>
          </Stack>
        ) : null}
      </Box>
    </Dialog>
  );
}
