import { Tooltip as MuiTooltip, type TooltipProps } from '@mui/material';
import { Children, type MouseEvent, type ReactElement, cloneElement, useRef, useState } from 'react';

type Clickable = ReactElement<{
  onClick?: (event: MouseEvent<HTMLElement>) => void;
  onMouseLeave?: (event: MouseEvent<HTMLElement>) => void;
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
