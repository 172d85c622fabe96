import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { RowTooltip, Tooltip } from './Tooltip';

describe('tooltip', () => {
  it.each([
    ['tooltip', Tooltip],
    ['row tooltip', RowTooltip],
  ])('%s goes when its element is clicked, and the click still reaches the element', async (_, Tip) => {
    const clicked = vi.fn();
    render(
      <Tip title="Collapse transfers">
        <button type="button" onClick={clicked}>
          v
        </button>
      </Tip>,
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
