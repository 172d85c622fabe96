import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AboutDialog } from './AboutDialog';

afterEach(() => vi.unstubAllGlobals());

function openNotices(answer: () => Promise<Response>) {
  const fetch = vi.fn(answer);
  vi.stubGlobal('fetch', fetch);
  render(<AboutDialog open onClose={() => undefined} />);
  fireEvent.click(screen.getByRole('button', { name: 'Open-source notices' }));
  return fetch;
}

describe('open-source notices', () => {
  it('are read from the embedded file and shown from About as headings, text and licence texts', async () => {
    const licence = 'Copyright (c) Meta\n\n```js\n# not a heading\n```';
    const fetch = openNotices(
      async () => new Response(`# Open-source notices\n\n### react 18.3.1\n\nLicence: MIT\n\n\`\`\`\`text\n${licence}\n\`\`\`\`\n`),
    );
    expect((await screen.findByRole('heading', { name: 'react 18.3.1' })).tagName).toBe('H3');
    expect(screen.getByText('Licence: MIT').tagName).toBe('P');
    expect(screen.getByText(/Copyright \(c\) Meta/).textContent).toBe(licence);
    expect(screen.queryByText(/###/)).toBeNull();
    expect(fetch).toHaveBeenCalledWith('/open-source-notices.md');
  });

  it.each([
    ['a missing file', async () => new Response('Not found', { status: 404 })],
    ['a failed read', async () => Promise.reject(new TypeError('Load failed'))],
  ])('say so when they cannot be loaded (%s)', async (_case, answer) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    openNotices(answer);
    expect(await screen.findByText('The open-source notices could not be loaded.')).toBeTruthy();
    expect(screen.queryByText('Not found')).toBeNull();
  });
});
