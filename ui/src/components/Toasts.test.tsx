import { act, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { toast, useToastStore } from '../stores/toastStore';
import { BaseDialog } from './BaseDialog';
import { Toasts } from './Toasts';

afterEach(() => {
  vi.restoreAllMocks();
  useToastStore.getState().clearToasts();
});

let openDialog: (open: boolean) => void = () => {};
function Frame() {
  const [open, setOpen] = useState(false);
  openDialog = setOpen;
  return (
    <>
      <Toasts />
      <BaseDialog open={open} onClose={() => setOpen(false)} title="Stopped: Shop" actions={<button type="button">Keep it stopped</button>} />
    </>
  );
}

const stackLayer = () => Number(getComputedStyle(screen.getByText('Shop: started').closest('.MuiStack-root')!).zIndex);

describe('toasts', () => {
  it('go under a dialog that opens where they are, and back over the page when it closes', async () => {
    // An 800 by 600 window with a dialog across its middle, from the stack's right edge to past its left one.
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(800);
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(600);
    const rect = HTMLElement.prototype.getBoundingClientRect;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('MuiDialog-paper') ? new DOMRect(100, 32, 600, 536) : rect.call(this);
    });
    render(<Frame />);
    act(() => void toast.success('Shop: started'));
    expect(stackLayer()).toBeGreaterThan(1300);
    act(() => openDialog(true));
    await waitFor(() => expect(stackLayer()).toBeLessThan(1300));
    act(() => openDialog(false));
    await waitFor(() => expect(stackLayer()).toBeGreaterThan(1300));
  });
});
