import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Tooltip } from './Tooltip';

describe('tooltip', () => {
  it('goes when its element is clicked, and the click still reaches the element', async () => {
    const clicked = vi.fn();
    render(
      <Tooltip title="Collapse transfers" enterDelay={0}>
        <button type="button" onClick={clicked}>
          v
        </button>
      </Tooltip>,
    );
    const button = screen.getByRole('button');
    fireEvent.mouseOver(button);
    expect(await screen.findByRole('tooltip')).toBeTruthy();
    fireEvent.click(button);
    expect(clicked).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.queryByRole('tooltip')).toBeNull());
    // Hovering on after the click brings nothing back; leaving and coming back does.
    fireEvent.mouseOver(button);
    await new Promise((resolve) => setTimeout(resolve, 150));
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.mouseLeave(button);
    fireEvent.mouseOver(button);
    expect(await screen.findByRole('tooltip')).toBeTruthy();
  });
});
