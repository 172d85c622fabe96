import { createTheme } from '@mui/material/styles';

// index.html draws the frame's outline before the script runs in these same colours: keep the two in step.
export function buildTheme(mode: 'light' | 'dark') {
  return createTheme({
    palette: {
      mode,
      primary: { main: mode === 'light' ? '#1565c0' : '#64b5f6' },
      background: mode === 'light' ? { default: '#f5f7fa', paper: '#ffffff' } : { default: '#111418', paper: '#1a1f25' },
    },
    typography: {
      fontFamily: '"Roboto", "Helvetica", "Arial", sans-serif',
      button: { textTransform: 'none' },
    },
    shape: { borderRadius: 8 },
    components: {
      // WebKitGTK does not repaint an outline while only its label gap grows, so a field
      // inside a scrolling dialog kept a border through its label; the gap opens at once.
      MuiOutlinedInput: { styleOverrides: { notchedOutline: { '& legend': { transition: 'none' } } } },
      // A dialog or menu gives the focus back to the button that opened it; a tooltip shown on
      // focus then stayed over the page after the click. Hover shows tooltips; labels name the buttons.
      MuiTooltip: { defaultProps: { disableFocusListener: true } },
    },
  });
}
