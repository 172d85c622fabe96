import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { beforeEach, describe, expect, it } from 'vitest';
import type { Profile, TestConnectionResult } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { deferred, installFakeShell } from '../test/fakeShell';
import { ProfileManagerDialog } from './ProfileManagerDialog';

const lab: Profile = {
  id: 'p1',
  name: 'Lab',
  credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://127.0.0.1:8000', access_key_id: 'AK1' },
  region: 'us-east-1',
  path_style: true,
  is_default: true,
};

function renderDialog(profile: Profile | null, onClose = () => undefined) {
  return render(
    <MemoryRouter>
      <ProfileManagerDialog open profile={profile} onClose={onClose} />
    </MemoryRouter>,
  );
}

beforeEach(() => useProfileStore.setState({ profiles: [lab], lockedProfileIds: [], activeProfileId: 'p1' }));

describe('profile editor', () => {
  it('never shows the saved secret and keeps it when the field stays empty', async () => {
    const shell = installFakeShell({
      get_endpoint_policy: () => Promise.reject('unavailable'),
      get_profile: () => lab,
      update_profile: (args) => ({ ...lab, ...(args.profile as Profile) }),
      list_locked_profiles: () => [],
      refresh_s3_client: () => null,
    });
    let closed = false;
    renderDialog(lab, () => {
      closed = true;
    });
    const secret = (await screen.findByLabelText('Secret access key')) as HTMLInputElement;
    expect(secret.value).toBe('');
    expect(screen.getByText('Leave empty to keep the saved secret.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save profile' }));
    await waitFor(() => expect(closed).toBe(true));
    const update = shell.calls.find((c) => c.command === 'update_profile')!;
    expect(update.args).toMatchObject({
      id: 'p1',
      profile: {
        id: 'p1',
        name: 'Lab',
        credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://127.0.0.1:8000', access_key_id: 'AK1', secret_access_key: '' },
        path_style: true,
        is_default: false,
      },
    });
  });

  it('drops a connection test answer once the form has changed', async () => {
    const answer = deferred<TestConnectionResult>();
    installFakeShell({
      get_endpoint_policy: () => Promise.reject('unavailable'),
      get_profile: () => lab,
      test_connection: () => answer.promise,
    });
    renderDialog(lab);
    fireEvent.click(await screen.findByRole('button', { name: 'Test connection' }));
    fireEvent.change(screen.getByLabelText(/Profile name/), { target: { value: 'Lab 2' } });
    await act(async () => answer.resolve({ success: true, message: 'ok', region: 'us-east-1', bucket_count: 1 }));
    expect(screen.queryByText('Connection OK')).toBeNull();
  });

  it('shows the message of a failed test', async () => {
    installFakeShell({
      get_endpoint_policy: () => Promise.reject('unavailable'),
      get_profile: () => lab,
      test_connection: () => ({ success: false, message: 'S3 error: InvalidAccessKeyId', region: null, bucket_count: null }),
    });
    renderDialog(lab);
    fireEvent.click(await screen.findByRole('button', { name: 'Test connection' }));
    expect(await screen.findByText('S3 error: InvalidAccessKeyId')).toBeTruthy();
    expect(screen.getByText('Failed')).toBeTruthy();
  });

  it('ignores a profile answer that arrives after the dialog was closed', async () => {
    const answers = [deferred<Profile>(), deferred<Profile>()];
    let n = 0;
    installFakeShell({ get_endpoint_policy: () => Promise.reject('unavailable'), get_profile: () => answers[n++].promise });
    const dialog = (open: boolean) => (
      <MemoryRouter>
        <ProfileManagerDialog open={open} profile={lab} onClose={() => undefined} />
      </MemoryRouter>
    );
    const view = render(dialog(true));
    await screen.findByLabelText(/Profile name/);
    view.rerender(dialog(false));
    view.rerender(dialog(true));
    await act(async () => answers[0].resolve({ ...lab, name: 'Late answer' }));
    expect(((await screen.findByLabelText(/Profile name/)) as HTMLInputElement).value).toBe('Lab');
  });

  it('refuses to switch a locked profile without both keys and sends nothing', async () => {
    const locked: Profile = { ...lab, id: 'p2', name: 'Old', credential_type: { type: 'SharedConfig', profile_name: 'dev' } };
    useProfileStore.setState({ profiles: [lab, locked], lockedProfileIds: ['p2'] });
    const shell = installFakeShell({ get_endpoint_policy: () => Promise.reject('unavailable'), get_profile: () => locked });
    renderDialog(locked);
    fireEvent.change(await screen.findByLabelText(/Access key ID/), { target: { value: 'AK' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save profile' }));
    expect(await screen.findByText('Enter an access key and secret key to switch this profile.')).toBeTruthy();
    expect(shell.calls.some((c) => c.command === 'update_profile')).toBe(false);
  });

  it('names the missing key, drops the refusal once it is typed, saves and tells of a failed test', async () => {
    useProfileStore.setState({ profiles: [], activeProfileId: null });
    const added = { ...lab, id: 'new' };
    const shell = installFakeShell({
      get_endpoint_policy: () => Promise.reject('unavailable'),
      add_profile: () => added,
      set_active_profile: () => null,
      list_locked_profiles: () => [],
      test_connection: () => ({ success: false, message: 'S3 error: SignatureDoesNotMatch: wrong key', region: null, bucket_count: null }),
    });
    renderDialog(null);
    fireEvent.click(await screen.findByRole('button', { name: 'Create profile' }));
    fireEvent.change(screen.getByLabelText(/Profile name/), { target: { value: 'Lab' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    expect(await screen.findByText('Enter the access key ID.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText(/Access key ID/), { target: { value: 'AK' } });
    expect(await screen.findByText('Enter the secret access key.')).toBeTruthy();
    expect((screen.getByLabelText(/Secret access key/) as HTMLInputElement).required).toBe(true);
    fireEvent.change(screen.getByLabelText(/Secret access key/), { target: { value: 'SK' } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    await screen.findByText('Saved profiles');
    const sent = shell.calls.map((c) => c.command).filter((c) => c !== 'get_endpoint_policy');
    expect(sent).toEqual(['add_profile', 'test_connection', 'set_active_profile', 'list_locked_profiles']);
    expect(useProfileStore.getState()).toMatchObject({ activeProfileId: 'new' });
    await waitFor(() =>
      expect(useToastStore.getState().toasts.at(-1)).toMatchObject({
        type: 'warning',
        message: 'Profile saved, but the connection test failed.',
        details: 'S3 error: SignatureDoesNotMatch: wrong key',
      }),
    );
  });
});
