// Rules of the forms, kept apart from the components so they can be tested as tables.
import { msg } from '../i18n/marker';

/** Checks a web address typed by the user; answers the first failing rule's message, or null. */
export function validateHttpUrl(text: string): string | null {
  // eslint-disable-next-line no-control-regex
  if (text.length > 16384 || /[\u0000-\u0020\u007f]/.test(text)) {
    return msg('URL contains whitespace/control characters or is too long.');
  }
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return msg('Enter a valid absolute HTTP or HTTPS URL.');
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) {
    return msg('Use an HTTP or HTTPS URL without embedded credentials.');
  }
  if (url.hash || text.includes('#')) return msg('Remove the URL fragment.');
  return null;
}

/** A bucket policy must be a JSON object; answers the refusal, or null. */
export function validatePolicyText(text: string): string | null {
  if (!text.trim()) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return msg('Enter a valid JSON policy object.');
    return null;
  } catch {
    return msg('Enter a valid JSON policy object.');
  }
}
