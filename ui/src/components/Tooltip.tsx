import { Tooltip as MuiTooltip, type TooltipProps } from '@mui/material';
import { Children, type MouseEvent, type ReactElement, cloneElement, useState } from 'react';

type Clickable = ReactElement<{ onClick?: (event: MouseEvent<HTMLElement>) => void }>;

/**
 * A tooltip that goes when its element is clicked: the click opens a menu or a dialog, or
 * changes what the element does, and a tooltip left standing covered what came up.
 */
export function Tooltip({ children, onOpen, onClose, ...props }: TooltipProps) {
  const [open, setOpen] = useState(false);
  const child = Children.only(children) as Clickable;
  return (
    <MuiTooltip
      {...props}
      open={open}
      onOpen={(event) => {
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
          setOpen(false);
          child.props.onClick?.(event);
        },
      })}
    </MuiTooltip>
  );
}
