import { localeTag, msg, t } from '../i18n';

/** How long ago a time was, against `now`: minutes and hours up to a day, then the date. */
export function ageText(timestamp: number, now: number): string {
  const elapsed = now - timestamp;
  if (elapsed < 60_000) return t('Just now');
  if (elapsed < 3_600_000) return t('{count} min ago', { count: Math.floor(elapsed / 60_000) });
  if (elapsed < 86_400_000) {
    const count = Math.floor(elapsed / 3_600_000);
    return t(count === 1 ? msg('{count} hour ago') : msg('{count} hours ago'), { count });
  }
  return new Date(timestamp).toLocaleDateString(localeTag());
}
