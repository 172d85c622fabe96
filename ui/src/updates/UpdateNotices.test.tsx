import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { installFakeShell } from '../test/fakeShell';
import { UpdateNotices } from './UpdateNotices';
import { type UpdateView, useUpdateStore } from './updateStore';

const ready: UpdateView = {
  current_version: '0.1.2',
  last_checked: null,
  install_when_idle: false,
  manual: null,
  settings: { automatic: true, install_in_background: false },
  phase: { state: 'ready', version: '0.2.0', notes: '{"vi":"Sửa lỗi","en":"Fixes"}' },
  installed: null,
};

beforeEach(() => {
  useUpdateStore.setState({ view: ready, laterFor: null, confirm: null });
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
});

describe('update notices', () => {
  it('asks before restarting while work runs, and can install once it has finished', async () => {
    const shell = installFakeShell({
      update_busy: () => ({ backups: 1, transfers: 0 }),
      update_install_when_idle: (args) => ({ ...ready, install_when_idle: args.enabled }),
    });
    render(<UpdateNotices />);
    expect(screen.getByText('Version 0.2.0 of K-EL Secure Data is downloaded and ready.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Restart to update' }));
    expect(await screen.findByText('1 backup or restore run(s) are running.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Update when they finish' }));
    expect(await screen.findByText('Version 0.2.0 will install when the running backups and transfers finish.')).toBeTruthy();
    expect(shell.calls.map((c) => c.command)).toEqual(['update_busy', 'update_install_when_idle']);
    expect(shell.calls[1].args).toEqual({ enabled: true });
  });

  it('installs at once when nothing runs', async () => {
    const shell = installFakeShell({ update_busy: () => ({ backups: 0, transfers: 0 }), update_install: () => null });
    render(<UpdateNotices />);
    fireEvent.click(screen.getByRole('button', { name: 'Restart to update' }));
    await waitFor(() => expect(shell.calls.map((c) => c.command)).toEqual(['update_busy', 'update_install']));
    expect(screen.queryByText('Work is running')).toBeNull();
  });

  it('shows the notes in the interface language and hides the banner after "Later"', () => {
    useLanguageStore.setState({ preference: 'vi', system: 'en', language: 'vi' });
    installFakeShell({});
    render(<UpdateNotices />);
    fireEvent.click(screen.getByRole('button', { name: 'Có gì mới' }));
    expect(screen.getByText('Sửa lỗi')).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: 'Đóng' })[0]);
    fireEvent.click(screen.getByRole('button', { name: 'Để sau' }));
    expect(screen.queryByRole('button', { name: 'Khởi động lại để cập nhật' })).toBeNull();
  });
});
