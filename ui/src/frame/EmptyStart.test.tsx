import { render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { installFakeShell } from '../test/fakeShell';
import { EmptyStart } from './EmptyStart';

beforeEach(() => {
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
});

describe('the start screen', () => {
  const file = '/home/ana/.local/share/cloud.kel.data/secrets.json';
  it.each([
    ['a keychain that takes secrets', () => ({ available: true, secrets_file: null }), 'Access keys stay in your OS keychain on this laptop.'],
    ['no keychain that can write', () => ({ available: true, secrets_file: file }), `Access keys stay on this computer, in ${file}, which only your user account can read.`],
    ['a status call that fails', () => Promise.reject(new Error('no answer')), 'Access keys stay on this computer.'],
  ])('says where access keys are kept with %s', async (_case, status, expected) => {
    installFakeShell({ sync_engine_status: status });
    render(
      <MemoryRouter>
        <EmptyStart />
      </MemoryRouter>,
    );
    expect(await screen.findByText(expected)).toBeTruthy();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.getByText(expected)).toBeTruthy();
  });
});
