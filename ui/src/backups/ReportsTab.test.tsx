import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useLanguageStore } from '../i18n';
import type { Profile } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { deferred, installFakeShell } from '../test/fakeShell';
import { ReportsTab } from './ReportsTab';
import { machineReport, planReport } from './reports/fixtures';
import { useKeptOverview } from './reports/keptOverview';
import type { MachineReport } from './reports/rules';
import type { BackupSettings, KelPlace } from './types';

const profile: Profile = { id: 'p1', name: 'Office', credential_type: { type: 'Environment' }, region: null, is_default: true };
const saved: KelPlace = { profile_id: 'p1', bucket: 'shared', prefix: 'reports/' };

function settings(place: KelPlace | null, patch: Partial<BackupSettings['reporting']> = {}): BackupSettings {
  return {
    reporting: { place, machine_id: 'm1', machine_name: '', last_published_at: null, last_error: null, ...patch },
    host_name: 'ana-laptop',
  };
}

const report = (name: string, patch: Partial<MachineReport> = {}) => machineReport(name, Date.now(), patch);
const listing = (machines: MachineReport[], unread: string[] = [], cut = false) => ({ machines, unread, cut });

const toasts = () => useToastStore.getState().toasts.map((t) => `${t.type}: ${t.message}`);

function backEnd(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return installFakeShell({
    list_destination_buckets: () => ['shared'],
    list_destination_folders: () => [],
    backup_save_reporting: (args) => ({ ...settings(args.place as KelPlace | null).reporting }),
    reports_publish_now: () => 1_700_000_000,
    ...handlers,
  });
}

beforeEach(() => {
  useProfileStore.setState({ profiles: [profile], lockedProfileIds: [], activeProfileId: 'p1' });
  useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' });
  useToastStore.setState({ toasts: [] });
  useKeptOverview.setState({ folder: null, machines: null, unread: [], cut: false });
});

describe('the central reports tab', () => {
  it('turns reports on in the proposed folder under the computer name, then reports', async () => {
    const shell = backEnd();
    const onChanged = vi.fn();
    render(<ReportsTab settings={settings(null)} onChanged={onChanged} />);
    expect((screen.getByLabelText('This computer in the reports') as HTMLInputElement).value).toBe('ana-laptop');
    const turnOn = screen.getByRole('button', { name: 'Turn on central reports' }) as HTMLButtonElement;
    await waitFor(() => expect(turnOn.disabled).toBe(false));
    fireEvent.click(turnOn);
    await waitFor(() => expect(toasts()).toEqual(['success: This computer reported to the central folder']));
    expect(shell.calls.find((c) => c.command === 'backup_save_reporting')?.args).toMatchObject({
      place: { profile_id: 'p1', bucket: 'shared', prefix: 'kel-data-reports/' },
      machineName: 'ana-laptop',
    });
    expect(onChanged).toHaveBeenCalledOnce();
    // The answer shows before the page has loaded the settings again.
    expect(screen.getByRole('button', { name: 'Save and report now' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Load the overview' })).toBeTruthy();
  });

  it.each([
    ['a refused save', { backup_save_reporting: () => Promise.reject('Choose a bucket and folder for the reports.') }, 'Save and report now', ['error: Choose a bucket and folder for the reports.'], false],
    ['a failed report', { reports_publish_now: () => Promise.reject('Central report not written: Access Denied.') }, 'Save and report now', ['error: Central report not written: Access Denied.'], true],
    ['nothing written', { reports_publish_now: () => null }, 'Save and report now', [], true],
    ['turning off', {}, 'Turn off', ['success: Central reports turned off on this computer'], false],
  ])('shows %s', async (_, handlers, button, expected, published) => {
    const shell = backEnd(handlers);
    render(<ReportsTab settings={settings(saved, { machine_name: 'Front desk' })} onChanged={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(shell.calls.some((c) => c.command === 'backup_save_reporting')).toBe(true));
    const main = () => screen.getByRole('button', { name: /^(Save and report now|Turn on central reports)$/ });
    await waitFor(() => expect((main() as HTMLButtonElement).disabled).toBe(false));
    expect(toasts()).toEqual(expected);
    const save = shell.calls.find((c) => c.command === 'backup_save_reporting');
    expect(save?.args.machineName).toBe('Front desk');
    expect(save?.args.place).toEqual(button === 'Turn off' ? null : saved);
    expect(shell.calls.some((c) => c.command === 'reports_publish_now')).toBe(published);
  });

  it('shows the overview, one computer open at a time, and keeps it when a refresh fails', async () => {
    let answer: () => unknown = () => listing([report('Alpha'), report('Beta', { published_at: 1_000, plans: [] })]);
    const shell = backEnd({ reports_list_machines: () => answer(), docs_save_csv: () => null });
    shell.dialog.save = vi.fn(async () => '/home/ana/overview.csv');
    render(<ReportsTab settings={settings(saved, { last_error: 'Access Denied.' })} onChanged={() => undefined} />);
    expect(screen.getByText('The last report could not be written: Access Denied.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Export CSV' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Load the overview' }));
    const cards = await screen.findAllByTestId('machine-card');
    expect(within(cards[0]).getByText('1 to check')).toBeTruthy();
    expect(within(cards[1]).getByText('2 to check')).toBeTruthy();
    expect(within(cards[1]).getByText(/^0 plan\(s\) · linux x86_64 · K-EL Secure Data 0\.1\.2 · reported \d+ days ago$/)).toBeTruthy();

    fireEvent.click(within(cards[0]).getByRole('button', { name: 'Show details' }));
    expect(within(cards[0]).getByText('No backup plan')).toBeTruthy();
    fireEvent.click(within(cards[1]).getByRole('button', { name: 'Show details' }));
    expect(within(cards[0]).queryByText('No backup plan')).toBeNull();
    expect(within(cards[1]).getByText('No report for more than 2 days')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Export CSV' }));
    await waitFor(() => expect(toasts()).toEqual(['success: Overview saved']));
    expect(shell.dialog.save).toHaveBeenCalledWith(
      expect.objectContaining({
        title: 'Export the overview',
        defaultPath: 'K-EL Secure Data - backup overview.csv',
        filters: [{ name: 'CSV', extensions: ['csv'] }],
      }),
    );
    const written = shell.calls.find((c) => c.command === 'docs_save_csv')?.args;
    expect(written?.path).toBe('/home/ana/overview.csv');
    expect(String(written?.text).split('\r\n')).toHaveLength(4);

    answer = () => Promise.reject('Could not read the reports in shared/reports/: Access Denied.');
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByText('Could not read the reports in shared/reports/: Access Denied.')).toBeTruthy();
    expect(screen.getAllByTestId('machine-card')).toHaveLength(2);
    expect(screen.queryByText(/could not be read/)).toBeNull();
  });

  it('names the computers it did not read and says when the list is cut', async () => {
    backEnd({ reports_list_machines: () => listing([report('Alpha')], ['m-7', 'm-9'], true) });
    render(<ReportsTab settings={settings(saved)} onChanged={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'Load the overview' }));
    expect(
      await screen.findByText('More than 500 computers report to this folder; the overview shows the first 500 of them.'),
    ).toBeTruthy();
    expect(
      screen.getByText('These computers could not be read: the overview reads at most 32 MiB of reports in all. m-7, m-9'),
    ).toBeTruthy();
    expect(screen.getAllByTestId('machine-card')).toHaveLength(1);
  });

  it('never lets a load of the folder it left replace the overview of the new one', async () => {
    const loads = [deferred<unknown>(), deferred<unknown>()];
    let call = 0;
    backEnd({ reports_list_machines: () => loads[call++].promise });
    const { rerender } = render(<ReportsTab settings={settings(saved)} onChanged={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'Load the overview' }));
    await waitFor(() => expect(call).toBe(1));
    rerender(<ReportsTab settings={settings({ ...saved, prefix: 'other/' })} onChanged={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'Load the overview' }));
    await waitFor(() => expect(call).toBe(2));
    await act(async () => loads[1].resolve(listing([report('Newer')])));
    await act(async () => loads[0].resolve(listing([report('Older')])));
    expect(screen.getByText('Newer')).toBeTruthy();
    expect(screen.queryByText('Older')).toBeNull();
    expect(screen.queryByText('Loading…')).toBeNull();
  });

  it('counts plans, not destinations, and names each method as the plan does', async () => {
    const now = Date.now();
    const plans = [
      planReport(now, { id: 'docs', target_id: 'a' }),
      planReport(now, { id: 'docs', target_id: 'b', engine: 'encrypted' }),
      planReport(now, { id: 'db', target_id: 'a', name: 'Accounts', source_kind: 'database' }),
      planReport(now, { id: 'db', target_id: 'b', name: 'Accounts', source_kind: 'database', engine: 'encrypted' }),
      planReport(now, { id: 'mail', target_id: 'a', name: 'Mail' }),
    ];
    backEnd({ reports_list_machines: () => listing([report('Alpha', { plans })]) });
    render(<ReportsTab settings={settings(saved)} onChanged={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'Load the overview' }));
    const [card] = await screen.findAllByTestId('machine-card');
    expect(within(card).getByText(/^3 plan\(s\) · /)).toBeTruthy();
    fireEvent.click(within(card).getByRole('button', { name: 'Show details' }));
    const methods = within(card)
      .getAllByTestId('plan-row')
      .map((row) => within(row).getAllByText(/^(Files as they are|Encrypted snapshots|Dump files)$/).map((chip) => chip.textContent));
    expect(methods).toEqual([
      ['Files as they are'],
      ['Encrypted snapshots'],
      ['Dump files'],
      ['Encrypted snapshots'],
      ['Files as they are'],
    ]);
  });

  it('still shows the overview of its folder when the user comes back to the tab', async () => {
    const shell = backEnd({ reports_list_machines: () => listing([report('Alpha')]) });
    const first = render(<ReportsTab settings={settings(saved)} onChanged={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'Load the overview' }));
    await screen.findByText('Alpha');
    first.unmount();
    const second = render(<ReportsTab settings={settings(saved)} onChanged={() => undefined} />);
    expect(screen.getByText('Alpha')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeTruthy();
    second.unmount();
    render(<ReportsTab settings={settings({ ...saved, prefix: 'other/' })} onChanged={() => undefined} />);
    expect(screen.queryByText('Alpha')).toBeNull();
    expect(shell.calls.filter((c) => c.command === 'reports_list_machines')).toHaveLength(1);
  });
});
