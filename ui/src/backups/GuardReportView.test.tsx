import { render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { GuardReportView } from './GuardReportView';

beforeEach(() => useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' }));

describe('the guard report', () => {
  it('writes the counts of its reasons like those of its table, and says how many changes the examples leave out', () => {
    const samples = Array.from({ length: 6 }, (_, i) => `replace docs/f-${i}.txt`);
    render(
      <GuardReportView
        report={{
          blocked: true,
          reasons: ['1700 of 2000 files (85%) would be replaced or deleted in one run; the limit is 20%.'],
          source_files: 2000,
          source_bytes: 13_149_143,
          destination_files: 2000,
          new_files: 0,
          updated_files: 1700,
          deleted_files: 0,
          samples,
        }}
      />,
    );
    expect(screen.getByText('1,700 of 2,000 files (85%) would be replaced or deleted in one run; the limit is 20%.')).toBeTruthy();
    expect(screen.getByText('2,000 (12.54 MB)')).toBeTruthy();
    expect(screen.getByText('and 1,694 more')).toBeTruthy();
  });
});
