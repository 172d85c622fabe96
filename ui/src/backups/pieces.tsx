// Small building blocks shared by the backup dialogs.
import CheckIcon from '@mui/icons-material/Check';
import RemoveIcon from '@mui/icons-material/Remove';
import { Box, ButtonBase, Checkbox, FormControlLabel, TextField, Typography, type SxProps, type Theme } from '@mui/material';
import { useState, type ReactNode } from 'react';
import { localeTag, useT } from '../i18n';

export const grid2 = { display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '1fr 1fr' } } as const;
export const grid3 = { display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '2fr 1fr 1fr' } } as const;

export function SectionTitle({ children }: { children: ReactNode }) {
  return (
    <Typography variant="subtitle2" sx={{ fontWeight: 700, mt: 2, mb: 1 }}>
      {children}
    </Typography>
  );
}

export function GroupLabel({ children }: { children: ReactNode }) {
  return (
    <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mt: 1, mb: 0.5 }}>
      {children}
    </Typography>
  );
}

export interface TileProps {
  selected?: boolean;
  icon: ReactNode;
  label: string;
  sub?: string;
  disabled?: boolean;
  onClick: () => void;
}

export function Tile({ selected = false, icon, label, sub, disabled = false, onClick }: TileProps) {
  return (
    <ButtonBase
      aria-pressed={selected}
      disabled={disabled}
      onClick={onClick}
      sx={{
        display: 'flex',
        alignItems: 'flex-start',
        justifyContent: 'flex-start',
        gap: 1,
        p: 1.25,
        textAlign: 'left',
        border: 1,
        borderRadius: 1.5,
        borderColor: selected ? 'primary.main' : 'divider',
        bgcolor: selected ? 'action.selected' : 'transparent',
        opacity: disabled ? 0.45 : 1,
        minWidth: 0,
      }}
    >
      <Box sx={{ color: selected ? 'primary.main' : 'text.secondary', display: 'flex' }}>{icon}</Box>
      <Box sx={{ minWidth: 0 }}>
        <Typography variant="body2" sx={{ fontWeight: 600 }}>
          {label}
        </Typography>
        {sub ? (
          <Typography variant="caption" color="text.secondary" noWrap sx={{ display: 'block' }}>
            {sub}
          </Typography>
        ) : null}
      </Box>
    </ButtonBase>
  );
}

export function TileGrid({ columns, label, children }: { columns: number; label: string; children: ReactNode }) {
  return (
    <Box
      role="group"
      aria-label={label}
      sx={{ display: 'grid', gap: 1, gridTemplateColumns: { xs: 'repeat(2, minmax(0, 1fr))', md: `repeat(${columns}, minmax(0, 1fr))` } }}
    >
      {children}
    </Box>
  );
}

const box = {
  width: 18,
  height: 18,
  boxSizing: 'border-box',
  borderRadius: '4px',
  border: '1.5px solid',
  display: 'grid',
  placeItems: 'center',
} as const;

const filled = { ...box, bgcolor: 'primary.main', borderColor: 'primary.main', color: 'primary.contrastText' } as const;

export interface StyledCheckboxProps {
  label: string;
  checked: boolean;
  indeterminate?: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}

/** A compact check box; its click stays with it. */
export function StyledCheckbox({ label, checked, indeterminate = false, disabled, onChange }: StyledCheckboxProps) {
  return (
    <Checkbox
      size="small"
      checked={checked}
      indeterminate={indeterminate}
      disabled={disabled}
      onClick={(event) => event.stopPropagation()}
      onChange={(event) => onChange(event.target.checked)}
      slotProps={{ input: { 'aria-label': label } }}
      icon={<Box sx={{ ...box, borderColor: 'divider', bgcolor: 'transparent' }} />}
      checkedIcon={<Box sx={filled}><CheckIcon sx={{ fontSize: 14 }} /></Box>}
      indeterminateIcon={<Box sx={filled}><RemoveIcon sx={{ fontSize: 14 }} /></Box>}
      sx={{ p: 0.5 }}
    />
  );
}

/** A compact check box with its text beside it; name is its accessible name when the text is longer. */
export function CheckRow({ label, name, checked, onChange }: { label: ReactNode; name: string; checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <FormControlLabel
      sx={{ ml: 0, gap: 1 }}
      control={<StyledCheckbox label={name} checked={checked} onChange={onChange} />}
      label={label}
    />
  );
}

/** A whole number as typed, held between min and max; null for an empty field or anything that is no number. */
export function heldNumber(text: string, min: number, max: number): number | null {
  const n = Math.floor(Number(text));
  if (text.trim() === '' || !Number.isFinite(n)) return null;
  return Math.min(max, Math.max(min, n));
}

export interface HeldNumberFieldProps {
  label: string;
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
  /** Told the field's range sentence while it holds no number, and null once it holds one again. */
  onUnfinished?: (sentence: string | null) => void;
  sx?: SxProps<Theme>;
}

/**
 * A number field that shows what is being typed, while the form already holds the limited number;
 * the held number replaces the text when the field is left, so 150 can pass on the way to 50. An
 * empty field changes nothing: it says its range and goes back to the last number when left.
 */
export function HeldNumberField({ label, value, min, max, onChange, onUnfinished, sx }: HeldNumberFieldProps) {
  const t = useT();
  const [typed, setTyped] = useState<string | null>(null);
  const empty = typed !== null && heldNumber(typed, min, max) === null;
  const range = { min: min.toLocaleString(localeTag()), max: max.toLocaleString(localeTag()) };
  return (
    <TextField
      size="small"
      type="number"
      label={label}
      value={typed ?? value}
      error={empty}
      helperText={empty ? t('Enter a number from {min} to {max}.', range) : undefined}
      sx={sx}
      onChange={(e) => {
        const text = e.target.value;
        const held = heldNumber(text, min, max);
        setTyped(text);
        if (held !== null) onChange(held);
        onUnfinished?.(held === null ? t('{field}: enter a number from {min} to {max}.', { field: label, ...range }) : null);
      }}
      onBlur={() => {
        if (empty) onUnfinished?.(null);
        setTyped(null);
      }}
    />
  );
}
