import { afterEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../i18n';
import { durationText, presignedSeconds } from '../objectDialogs/LinkDialogs';
import { ageText } from './age';

const NOW = Date.UTC(2026, 0, 10, 12, 0, 0);

afterEach(() => useLanguageStore.getState().setPreference('en'));

describe('elapsed-time texts', () => {
  it.each([
    [59_000, 'Just now'],
    [60_000, '1 min ago'],
    [59 * 60_000 + 59_000, '59 min ago'],
    [3_600_000, '1 hour ago'],
    [2 * 3_600_000 + 59 * 60_000, '2 hours ago'],
    [86_400_000, new Date(NOW - 86_400_000).toLocaleDateString('en-US')],
  ])('%d ms ago reads %s', (elapsed, text) => {
    expect(ageText(NOW - elapsed, NOW)).toBe(text);
  });

  it.each([
    [1, '1 second'],
    [59, '59 seconds'],
    [90, '2 minutes'],
    [3600, '1 hour'],
    [86399, '24 hours'],
    [604800, '7 days'],
  ])('a lifetime of %d seconds reads %s', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it('says it in Vietnamese when chosen', () => {
    useLanguageStore.getState().setPreference('vi');
    expect(ageText(NOW - 3 * 3_600_000, NOW)).toBe('3 giờ trước');
  });
});

describe('presigned lifetime', () => {
  it.each([
    [3600 as number | 'custom', '', 1, { seconds: 3600 }],
    ['custom' as const, '7', 86400, { seconds: 604800 }],
    ['custom' as const, '604801', 1, { error: 'Expiry cannot exceed 7 days (604800 seconds) for most AWS credential types' }],
    ['custom' as const, 'abc', 60, { error: 'Expiry time must be greater than 0' }],
    ['custom' as const, '-5', 60, { error: 'Expiry time must be greater than 0' }],
  ])('%s %s × %d gives %o', (choice, custom, unit, result) => {
    expect(presignedSeconds(choice, custom, unit)).toEqual(result);
  });
});
