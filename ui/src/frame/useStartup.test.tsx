import { fireEvent, render, renderHook, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Profile } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { installFakeShell } from '../test/fakeShell';
import { useTransferStore } from '../stores/transferStore';
import { hydrateProfiles, insertPastedText, pasteTarget, useTransferStartup } from './useStartup';

const profile = (id: string, name: string): Profile => ({
  id,
  name,
  credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://x', access_key_id: 'a' },
  region: null,
  is_default: false,
});

beforeEach(() => useProfileStore.setState({ profiles: [], lockedProfileIds: [], activeProfileId: null }));

describe('profile start-up', () => {
  it.each([
    ['saved active is usable', ['a', 'b'], [], 'b', 'b', false],
    ['saved active is locked', ['a', 'b'], ['a'], 'a', 'b', true],
    ['no saved active', ['a', 'b'], [], null, 'a', true],
    ['only locked profiles', ['a'], ['a'], 'a', null, false],
  ] as const)('%s', async (_, ids, locked, saved, expected, persisted) => {
    const profiles = ids.map((id) => profile(id, `Profile ${id}`));
    const shell = installFakeShell({
      list_profiles: () => profiles,
      get_active_profile: () => profiles.find((p) => p.id === saved) ?? null,
      list_locked_profiles: () => locked,
      set_active_profile: () => null,
    });
    await hydrateProfiles();
    expect(useProfileStore.getState()).toMatchObject({ activeProfileId: expected, isLoading: false });
    const set = shell.calls.filter((c) => c.command === 'set_active_profile');
    expect(set.map((c) => c.args.id)).toEqual(persisted ? [expected] : []);
  });

  it('counts an unreadable locked list as empty', async () => {
    installFakeShell({ list_profiles: () => [profile('a', 'A')], get_active_profile: () => profile('a', 'A') });
    await hydrateProfiles();
    expect(useProfileStore.getState()).toMatchObject({ activeProfileId: 'a', lockedProfileIds: [] });
  });
});

describe('transfer list', () => {
  afterEach(() => vi.useRealTimers());

  it('is read again every 5 seconds only once its events pause', async () => {
    vi.useFakeTimers();
    const job = { id: 'a', transfer_type: 'Upload' as const, status: 'InProgress' as const, processed_bytes: 0, total_bytes: 100, created_at: 1 };
    useTransferStore.setState({ jobs: [job], jobsMap: new Map([['a', job]]) });
    const shell = installFakeShell({
      list_transfers: () => [job],
      set_transfer_concurrency: () => null,
      set_transfer_bandwidth: () => null,
      set_transfer_part_concurrency: () => null,
    });
    const reads = () => shell.calls.filter((c) => c.command === 'list_transfers').length;
    const hook = renderHook(() => useTransferStartup());
    await vi.advanceTimersByTimeAsync(0);
    expect(reads()).toBe(1);
    for (let second = 0; second < 12; second++) {
      shell.emit('transfer-update', { job_id: 'a', status: 'InProgress', processed_bytes: second, total_bytes: 100 });
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(reads()).toBe(2);
    hook.unmount();
  });
});

describe('paste through the shell', () => {
  it('replaces the selection and tells React about the change', () => {
    function Field() {
      const [value, setValue] = useState('hello world');
      return <input aria-label="field" value={value} onChange={(e) => setValue(e.target.value)} />;
    }
    render(<Field />);
    const input = screen.getByLabelText('field') as HTMLInputElement;
    input.setSelectionRange(6, 11);
    insertPastedText(input, 's3://bucket/');
    expect(input.value).toBe('hello s3://bucket/');
    expect(input.selectionStart).toBe(18);
    fireEvent.blur(input);
    expect((screen.getByLabelText('field') as HTMLInputElement).value).toBe('hello s3://bucket/');
  });

  it.each([
    ['<input type="text">', true],
    ['<input type="checkbox">', false],
    ['<input type="text" readonly>', false],
    ['<input type="text" disabled>', false],
    ['<textarea></textarea>', true],
    ['<button></button>', false],
  ])('%s accepts paste: %s', (html, accepted) => {
    const host = document.createElement('div');
    host.innerHTML = html;
    expect(pasteTarget(host.firstElementChild) !== null).toBe(accepted);
  });
});
