import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { beforeEach, describe, expect, it } from 'vitest';
import type { Profile } from '../../lib/types';
import { useProfileStore } from '../../stores/profileStore';
import { useSettingsStore } from '../../stores/settingsStore';
import { useToastStore } from '../../stores/toastStore';
import { installFakeShell } from '../../test/fakeShell';
import { useUpdateStore, type UpdateView } from '../../updates/updateStore';
import { SettingsPage } from './SettingsPage';

const lab: Profile = {
  id: 'p1',
  name: 'Lab',
  credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://127.0.0.1:8000', access_key_id: 'AK1' },
  region: 'us-east-1',
  is_default: true,
};

const integration = { context_menu: true, start_at_login: false, translocated: false, platform: 'linux' };
const logInfo = { log_file_path: '/data/logs/kel-data.log', panic_log_path: '/data/panic.log', panic_log_exists: false };

function manualView(manual: string): UpdateView {
  return {
    current_version: '0.1.2',
    last_checked: null,
    install_when_idle: false,
    manual,
    settings: { automatic: true, install_in_background: false },
    phase: { state: 'idle' },
    installed: null,
  };
}

function renderPage() {
  return render(
    <MemoryRouter>
      <SettingsPage />
    </MemoryRouter>,
  );
}

beforeEach(() => {
  useProfileStore.setState({ profiles: [lab], lockedProfileIds: [], activeProfileId: 'p1' });
  useSettingsStore.setState({ transferBandwidthKiB: 0, partsPerUpload: 4 });
  useUpdateStore.setState({ view: null, laterFor: null, confirm: null });
  useToastStore.getState().clearToasts();
});

describe('settings page', () => {
  it('applies only a valid bandwidth that differs from the stored one, in bytes per second', async () => {
    const shell = installFakeShell({
      get_desktop_integration: () => integration,
      list_pinned_destinations: () => [],
      get_log_file_info: () => logInfo,
      set_transfer_bandwidth: () => null,
    });
    renderPage();
    const field = screen.getByLabelText('Limit (KiB/s)');
    const apply = screen.getByRole('button', { name: 'Apply' }) as HTMLButtonElement;
    expect(apply.disabled).toBe(true);
    for (const text of ['63', '1048577', '12.5']) {
      fireEvent.change(field, { target: { value: text } });
      expect(apply.disabled).toBe(true);
    }
    fireEvent.change(field, { target: { value: '512' } });
    expect(apply.disabled).toBe(false);
    fireEvent.click(apply);
    await waitFor(() => expect(useSettingsStore.getState().transferBandwidthKiB).toBe(512));
    expect(shell.calls.find((c) => c.command === 'set_transfer_bandwidth')!.args).toMatchObject({ bytesPerSecond: 524288 });
    await waitFor(() => expect(apply.disabled).toBe(true));
  });

  it('keeps the stored bandwidth and shows the refusal when the back end fails', async () => {
    installFakeShell({
      get_desktop_integration: () => integration,
      list_pinned_destinations: () => [],
      get_log_file_info: () => logInfo,
      set_transfer_bandwidth: () => Promise.reject('Bandwidth refused.'),
    });
    renderPage();
    fireEvent.change(screen.getByLabelText('Limit (KiB/s)'), { target: { value: '128' } });
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(await screen.findByText('Bandwidth refused.')).toBeTruthy();
    expect(useSettingsStore.getState().transferBandwidthKiB).toBe(0);
  });

  it('shows the right-click switch on again with the error when the back end refuses the change', async () => {
    installFakeShell({
      get_desktop_integration: () => integration,
      set_desktop_integration: () => Promise.reject('Could not write the file manager script.'),
      list_pinned_destinations: () => [],
      get_log_file_info: () => logInfo,
    });
    renderPage();
    const toggle = (await screen.findByRole('switch', { name: 'Right-click menu' })) as HTMLInputElement;
    await waitFor(() => expect(toggle.checked).toBe(true));
    fireEvent.click(toggle);
    expect(await screen.findByText('Could not write the file manager script.')).toBeTruthy();
    expect(toggle.checked).toBe(true);
  });

  it('lists a pinned destination of a deleted profile as "Removed profile" and unpins it', async () => {
    const shell = installFakeShell({
      get_desktop_integration: () => integration,
      list_pinned_destinations: () => [
        { id: 'd1', profile_id: 'gone', bucket: 'photos', prefix: 'trips/2024/', last_used_at: 1 },
      ],
      unpin_destination: () => null,
      get_log_file_info: () => logInfo,
    });
    renderPage();
    const row = await screen.findByText('Removed profile › photos › trips › 2024');
    fireEvent.click(within(row.closest('li')!).getByRole('button', { name: 'Unpin' }));
    expect(await screen.findByText('No pinned destinations yet.')).toBeTruthy();
    expect(shell.calls.find((c) => c.command === 'unpin_destination')!.args).toMatchObject({ id: 'd1' });
    expect(useToastStore.getState().toasts[0]).toMatchObject({ message: 'Destination unpinned' });
  });

  it('explains a copy that cannot update itself and offers no check', async () => {
    installFakeShell({
      get_desktop_integration: () => ({ ...integration, translocated: true, platform: 'macos' }),
      list_pinned_destinations: () => [],
      get_log_file_info: () => logInfo,
    });
    useUpdateStore.setState({ view: manualView('translocated') });
    renderPage();
    expect(await screen.findByText(/so macOS starts it from a temporary location/)).toBeTruthy();
    expect(screen.getByText(/macOS runs K-EL Secure Data from a temporary copy/)).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Check Now' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a portable copy its own data folder and no start at login', async () => {
    installFakeShell({
      get_desktop_integration: () => ({ ...integration, start_at_login: false, portable: true }),
      list_pinned_destinations: () => [],
      get_log_file_info: () => ({ ...logInfo, data_dir_path: '/media/usb/kel/data' }),
    });
    renderPage();
    expect(await screen.findByText('/media/usb/kel/data')).toBeTruthy();
    expect(await screen.findByText(/A portable copy does not start with the system/)).toBeTruthy();
    const start = screen.getByLabelText('Start with the system') as HTMLInputElement;
    expect([start.checked, start.disabled]).toEqual([false, true]);
  });

  it('confirms a slider moved by the arrow keys once, with the value it settled on', async () => {
    installFakeShell({
      get_desktop_integration: () => integration,
      list_pinned_destinations: () => [],
      get_log_file_info: () => logInfo,
      set_transfer_concurrency: () => null,
    });
    renderPage();
    const slider = screen.getByRole('slider', { name: 'Max Concurrent Transfers' });
    const before = useSettingsStore.getState().maxConcurrentTransfers;
    for (let i = 0; i < 3; i++) fireEvent.keyDown(slider, { key: 'ArrowRight' });
    await waitFor(() => expect(useToastStore.getState().toasts.some((toast) => toast.message === 'Transfer concurrency updated')).toBe(true));
    const shown = useToastStore.getState().toasts.filter((toast) => toast.message === 'Transfer concurrency updated');
    expect(shown.map((toast) => toast.details)).toEqual([`Set to ${before + 3}`]);
  });

  it('names no package kind for a copy the system installed: the same reason holds a deb or an rpm', async () => {
    installFakeShell({ get_desktop_integration: () => integration, list_pinned_destinations: () => [], get_log_file_info: () => logInfo });
    useUpdateStore.setState({ view: manualView('package') });
    renderPage();
    expect(
      await screen.findByText('Installed from a system package: install new versions with the new package from K-EL Cloud.'),
    ).toBeTruthy();
  });

  it('a back end without the updater and the file-manager integration leaves only what it can do', async () => {
    installFakeShell({ list_pinned_destinations: () => [], get_log_file_info: () => logInfo });
    renderPage();
    expect(await screen.findByText('Update checks are only available in the desktop app.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Check Now' })).toBeNull();
    expect(await screen.findByText('/data')).toBeTruthy();
    expect(await screen.findByText('No pinned destinations yet.')).toBeTruthy();
    await waitFor(() => expect(screen.queryByText('Start with the system')).toBeNull());
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('outside the desktop app shows Web as version and no right-click section', () => {
    renderPage();
    expect(screen.getByText('vWeb')).toBeTruthy();
    expect(screen.getAllByText('Desktop app only')).toHaveLength(2);
    expect(screen.queryByText('Right-click upload')).toBeNull();
  });
});
