import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { useProfileStore } from '../stores/profileStore';
import { installFakeShell } from '../test/fakeShell';
import { TopBar } from './TopBar';

beforeEach(() => {
  useProfileStore.setState({ profiles: [], lockedProfileIds: [], activeProfileId: null });
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
});

describe('the top bar', () => {
  it('takes the language tooltip away once a language is chosen', async () => {
    installFakeShell({});
    render(
      <MemoryRouter>
        <TopBar narrow={false} onMenu={() => {}} />
      </MemoryRouter>,
    );
    const vi = screen.getByRole('button', { name: 'VI' });
    fireEvent.mouseOver(vi);
    expect(await screen.findByRole('tooltip', { name: 'Language' })).toBeTruthy();
    fireEvent.click(vi);
    await waitFor(() => expect(useLanguageStore.getState().language).toBe('vi'));
    await new Promise((resolve) => setTimeout(resolve, 250));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});
