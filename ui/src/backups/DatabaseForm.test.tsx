import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { beforeEach, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { deferred, installFakeShell } from '../test/fakeShell';
import { DatabaseForm } from './DatabaseForm';
import { newSource } from './planRules';
import type { DatabaseSource } from './types';

beforeEach(() => {
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
});

function Form({ saved = false }: { saved?: boolean }) {
  const [source, setSource] = useState({ ...(newSource('postgres', null, []) as DatabaseSource), host: 'db', user: 'kel' });
  return <DatabaseForm source={source} onChange={setSource} secret="pw" onSecret={() => {}} savedSecret={saved} jobId={null} />;
}

const offered = () => screen.queryAllByRole('option').map((option) => option.textContent);

it('keeps offering the checked names while databases are picked, until the server changes', async () => {
  installFakeShell({ sync_check_database: async () => ({ version: 'PostgreSQL 15.18', databases: ['app', 'ledger', 'postgres'], tool: 'pg_dump 15.18' }) });
  render(<Form />);
  fireEvent.click(screen.getByRole('button', { name: 'Check connection' }));
  expect(await screen.findByText('PostgreSQL 15.18 · 3 database(s) · pg_dump 15.18')).toBeTruthy();
  const databases = screen.getByRole('combobox', { name: 'Databases' });
  fireEvent.mouseDown(databases);
  fireEvent.click(within(screen.getByRole('listbox')).getByText('ledger'));
  fireEvent.mouseDown(databases);
  expect(offered()).toEqual(['app', 'ledger', 'postgres']);
  fireEvent.change(screen.getByRole('textbox', { name: 'Server' }), { target: { value: 'other' } });
  fireEvent.mouseDown(databases);
  expect(offered()).toEqual([]);
});

it.each([
  [null, false, 'Kept in the system keychain, never in a file.'],
  [null, true, 'Leave empty to keep the saved one. Kept in the system keychain.'],
  ['/data/secrets.json', false, 'Kept in /data/secrets.json, which only your user account can read; no system keychain is used here.'],
  ['/data/secrets.json', true, 'Leave empty to keep the saved one. Kept in /data/secrets.json, which only your user account can read.'],
])('says where the password is kept as the connection editor does (secrets file %s, saved %s)', async (file, saved, help) => {
  installFakeShell({ sync_engine_status: () => ({ available: true, secrets_file: file }) });
  render(<Form saved={saved} />);
  expect(await screen.findByText(help)).toBeTruthy();
});

it('names no place for the password when the back end cannot say where', async () => {
  const status = deferred<never>();
  installFakeShell({ sync_engine_status: () => status.promise });
  render(<Form />);
  await act(async () => {
    status.reject('The sync engine could not be checked.');
    await new Promise((done) => setTimeout(done, 20));
  });
  expect(screen.queryByText(/Kept in|keychain/)).toBeNull();
});
