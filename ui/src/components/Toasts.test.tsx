import { act, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { toast, useToastStore } from '../stores/toastStore';
import { BaseDialog } from './BaseDialog';
import { Toasts, stackBottom } from './Toasts';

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
      <BaseDialog open={open} onClose={() => setOpen(false)} title="Edit notes.txt" actions={<button type="button">Close</button>} />
    </>
  );
}

const stack = () => getComputedStyle(screen.getByText('File Saved').closest('.MuiStack-root')!);

describe('toasts', () => {
  it('stand where they leave the transfer strip and every button of an open dialog free', () => {
    const box = (left: number, top: number, right: number, bottom: number) => ({ left, top, right, bottom });
    // An 800 by 600 window; the stack is 60 high and its column runs from x 404 to 784.
    const cases: [string, ReturnType<typeof box> | null, ReturnType<typeof box>[], number | null][] = [
      ['nothing in the way', null, [], 40],
      ['above the transfer strip', box(0, 400, 800, 570), [], 208],
      ['a button left of the column', null, [box(100, 540, 380, 576)], 40],
      ['above the dialog actions', null, [box(600, 540, 680, 576), box(690, 540, 780, 576)], 68],
      ['above the actions, then above a button over them', null, [box(690, 540, 780, 576), box(700, 470, 780, 500)], 138],
      ['no room left in the column', null, [box(690, 540, 780, 576), box(700, 20, 780, 500)], null],
    ];
    for (const [name, strip, buttons, bottom] of cases) expect([name, stackBottom(60, 800, 600, strip, buttons)]).toEqual([name, bottom]);
  });

  it('stand over a dialog that opens where they are, clear of its buttons, and back in place when it closes', async () => {
    // The text editor at 800 by 600: its actions at the bottom right.
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(800);
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(600);
    const rect = HTMLElement.prototype.getBoundingClientRect;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains('MuiDialog-paper')) return new DOMRect(16, 16, 768, 568);
      if (this.closest('.MuiDialog-paper') && this.tagName === 'BUTTON') return new DOMRect(690, 540, 90, 36);
      return rect.call(this);
    });
    render(<Frame />);
    act(() => void toast.success('File Saved'));
    expect(stack().bottom).toBe('40px');
    act(() => openDialog(true));
    await waitFor(() => expect(stack().bottom).toBe('68px'));
    expect(Number(stack().zIndex)).toBeGreaterThan(1300);
    act(() => openDialog(false));
    await waitFor(() => expect(stack().bottom).toBe('40px'));
  });
});
