import { Tooltip as MuiTooltip, type TooltipProps } from '@mui/material';
import { Children, type FocusEvent, type MouseEvent, type ReactElement, cloneElement, useEffect, useRef, useState } from 'react';

type Clickable = ReactElement<{
  onClick?: (event: MouseEvent<HTMLElement>) => void;
  onMouseOver?: (event: MouseEvent<HTMLElement>) => void;
  onMouseLeave?: (event: MouseEvent<HTMLElement>) => void;
  onFocus?: (event: FocusEvent<HTMLElement>) => void;
  onBlur?: (event: FocusEvent<HTMLElement>) => void;
}>;

/**
 * A tooltip that goes when its element is clicked and stays away until the pointer has left
 * it: the click opens a menu or a dialog, or changes what the element does, and a tooltip
 * left standing (or opened by the hover delay just after the click) covered what came up.
 */
export function Tooltip({ children, onOpen, onClose, ...props }: TooltipProps) {
  const [open, setOpen] = useState(false);
  const clicked = useRef(false);
  const child = Children.only(children) as Clickable;
  return (
    <MuiTooltip
      {...props}
      open={open}
      onOpen={(event) => {
        if (clicked.current) return;
        setOpen(true);
        onOpen?.(event);
      }}
      onClose={(event) => {
        setOpen(false);
        onClose?.(event);
      }}
    >
      {cloneElement(child, {
        onClick: (event: MouseEvent<HTMLElement>) => {
          clicked.current = true;
          setOpen(false);
          child.props.onClick?.(event);
        },
        onMouseLeave: (event: MouseEvent<HTMLElement>) => {
          clicked.current = false;
          child.props.onMouseLeave?.(event);
        },
      })}
    </MuiTooltip>
  );
}

// The pause before a tooltip shows, as the library's own tooltips wait.
const ENTER_DELAY = 100;

/**
 * The same tooltip for an element repeated in every row of a long list. A mounted tooltip costs
 * a row several components even while closed, and scrolling mounts dozens of new rows a frame:
 * this one mounts its tooltip beside the element only once the pointer or the keyboard reaches it.
 */
export function RowTooltip({ title, children }: { title: string; children: Clickable }) {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const [open, setOpen] = useState(false);
  const clicked = useRef(false);
  const timer = useRef(0);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const show = (element: HTMLElement) => {
    setAnchor(element);
    window.clearTimeout(timer.current);
    if (!clicked.current) timer.current = window.setTimeout(() => setOpen(true), ENTER_DELAY);
  };
  const hide = () => {
    window.clearTimeout(timer.current);
    setOpen(false);
  };
  const child = Children.only(children);
  return (
    <>
      {cloneElement(child, {
        onMouseOver: (event: MouseEvent<HTMLElement>) => {
          if (!open) show(event.currentTarget);
          child.props.onMouseOver?.(event);
        },
        onMouseLeave: (event: MouseEvent<HTMLElement>) => {
          clicked.current = false;
          hide();
          child.props.onMouseLeave?.(event);
        },
        // As the library's tooltips do, a focus shows it only when it came from the keyboard.
        onFocus: (event: FocusEvent<HTMLElement>) => {
          if (event.currentTarget.matches(':focus-visible')) show(event.currentTarget);
          child.props.onFocus?.(event);
        },
        onBlur: (event: FocusEvent<HTMLElement>) => {
          hide();
          child.props.onBlur?.(event);
        },
        onClick: (event: MouseEvent<HTMLElement>) => {
          clicked.current = true;
          hide();
          child.props.onClick?.(event);
        },
      })}
      {anchor ? (
        // Escape closes it through onClose; the hidden span only gives the tooltip its required child.
        <MuiTooltip title={title} open={open} onClose={hide} slotProps={{ popper: { anchorEl: anchor } }}>
          <span hidden />
        </MuiTooltip>
      ) : null}
    </>
  );
}
