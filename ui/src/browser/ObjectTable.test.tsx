import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { createElement, forwardRef } from 'react';
import { VirtuosoMockContext } from 'react-virtuoso';
import { describe, expect, it, vi } from 'vitest';
import type { ObjectRow } from './listing';
import { ObjectTable, type ObjectTableProps } from './ObjectTable';

// Counts the library tooltips drawn, each of them costing a row several components.
const tooltips = vi.hoisted(() => ({ drawn: 0 }));
vi.mock('@mui/material', async (original) => {
  const mui = await original<typeof import('@mui/material')>();
  const Tooltip = forwardRef<unknown, Parameters<typeof mui.Tooltip>[0]>((props, ref) => {
    tooltips.drawn++;
    return createElement(mui.Tooltip, { ...props, ref });
  });
  return { ...mui, Tooltip };
});

const row = (key: string, modified = '1/2/2026, 10:00'): ObjectRow => ({
  key,
  name: key.slice(key.lastIndexOf('/') + 1),
  isFolder: false,
  size: 8,
  modified,
  modifiedTimestamp: 1_767_348_000_000,
  storageClass: 'STANDARD',
});

function table(rows: ObjectRow[], more: Partial<ObjectTableProps> = {}) {
  const props: ObjectTableProps = {
    rows,
    selected: new Set(),
    sortField: 'name',
    sortDirection: 'asc',
    isLoading: false,
    hasMore: false,
    focusedKey: null,
    onSort: vi.fn(),
    onToggle: vi.fn(),
    onToggleAll: vi.fn(),
    onOpenFolder: vi.fn(),
    onPreview: vi.fn(),
    onProperties: vi.fn(),
    onMenu: vi.fn(),
    onEndReached: vi.fn(),
    ...more,
  };
  return (
    <VirtuosoMockContext.Provider value={{ viewportHeight: 2000, itemHeight: 33 }}>
      <ObjectTable {...props} />
    </VirtuosoMockContext.Provider>
  );
}

describe('object table', () => {
  it('names the folder of each found object and redraws dates in a new format', () => {
    const found = [row('docs/a/report.txt'), row('docs/b/report.txt')];
    const view = render(table(found, { searchPrefix: 'docs/' }));
    expect(screen.getByText('a/')).toBeTruthy();
    expect(screen.getByText('b/')).toBeTruthy();
    view.rerender(table(found.map((r) => ({ ...r, modified: '2/1/2026 10:00' })), { searchPrefix: 'docs/' }));
    expect(screen.getAllByText('2/1/2026 10:00')).toHaveLength(2);
  });

  it.each([
    ['Edit', true],
    ['Preview', false],
  ])('takes the tooltip of a row\'s %s button away with the click that opens the file', async (name, edit) => {
    const onPreview = vi.fn();
    render(table([row('docs/notes.txt')], { onPreview }));
    const button = screen.getByRole('button', { name });
    fireEvent.mouseOver(button);
    expect((await screen.findByRole('tooltip')).textContent).toBe(name);
    fireEvent.click(button);
    expect(onPreview).toHaveBeenCalledWith(expect.objectContaining({ key: 'docs/notes.txt' }), edit);
    await waitFor(() => expect(screen.queryByRole('tooltip')).toBeNull());
  });

  it('draws a row button\'s tooltip only once the pointer reaches the button', async () => {
    // Scrolling draws dozens of new rows a frame: none of them should carry a tooltip yet.
    tooltips.drawn = 0;
    render(table(Array.from({ length: 40 }, (_, i) => row(`docs/notes-${i}.txt`))));
    expect(screen.getAllByRole('button', { name: 'Preview' })).toHaveLength(40);
    expect(tooltips.drawn).toBe(0);
    fireEvent.mouseOver(screen.getAllByRole('button', { name: 'Edit' })[7]);
    expect((await screen.findByRole('tooltip')).textContent).toBe('Edit');
  });
});
