import { render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { jobView } from './fixtures';
import { StatusTable } from './StatusTable';
import type { GuardReport, TargetState } from './types';

beforeEach(() => useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' }));

const report: GuardReport = {
  blocked: true,
  reasons: ['many changes'],
  source_files: 2000,
  source_bytes: 0,
  destination_files: 2000,
  new_files: 0,
  updated_files: 1700,
  deleted_files: 0,
  samples: [],
};

describe('the 3-2-1 table', () => {
  it('marks a destination stopped for review as needing attention, beside a healthy one', () => {
    const now = Date.now();
    const recent = Math.floor(now / 1000) - 480;
    const state = (target_id: string, blocked: boolean): TargetState => ({
      target_id,
      next_run: null,
      last_run: null,
      last_success_at: recent,
      last_source_bytes: null,
      blocked: blocked ? { run_id: 'r1', at: recent + 60, report } : null,
    });
    const plan = (id: string, blocked: boolean) =>
      jobView(id, `Plan ${id}`, [{ kind: 'local', path: `/backup/${id}` }], { targets: [state('t0', blocked)] });
    render(<StatusTable jobs={[plan('held', true), plan('fine', false)]} connections={[]} profiles={[]} protection={{}} now={now} />);
    const row = (name: string) => within(screen.getByText(name).closest('tr')!);
    expect(row('Plan held').getByLabelText('Backed up recently: no')).toBeTruthy();
    expect(row('Plan held').getByText('Stopped for review')).toBeTruthy();
    expect(row('Plan fine').getByLabelText('Backed up recently: yes')).toBeTruthy();
    expect(row('Plan fine').queryByText('Stopped for review')).toBeNull();
  });
});
