import { describe, expect, it } from 'vitest';
import { validateHttpUrl, validatePolicyText } from './validation';

const SPACE = 'URL contains whitespace/control characters or is too long.';
const ABSOLUTE = 'Enter a valid absolute HTTP or HTTPS URL.';
const SCHEME = 'Use an HTTP or HTTPS URL without embedded credentials.';
const FRAGMENT = 'Remove the URL fragment.';

describe('validateHttpUrl', () => {
  it.each([
    ['https://cdn.example.com', null],
    ['http://localhost:9000/root/', null],
    ['https://cdn.example.com/a?b=1', null],
    ['https://cdn.example.com/a b', SPACE],
    ['https://cdn.example.com/\u0007', SPACE],
    ['https://cdn.example.com/\u007f', SPACE],
    [`https://e.com/${'a'.repeat(16_384)}`, SPACE],
    ['cdn.example.com', ABSOLUTE],
    ['', ABSOLUTE],
    ['ftp://files.example.com', SCHEME],
    ['https://user:pw@cdn.example.com', SCHEME],
    ['https://user@cdn.example.com', SCHEME],
    ['https://cdn.example.com/#top', FRAGMENT],
    ['https://cdn.example.com/#', FRAGMENT],
  ])('%j → %j', (text, expected) => {
    expect(validateHttpUrl(text)).toBe(expected);
  });
});

describe('validatePolicyText', () => {
  it.each([
    ['', null],
    ['   \n', null],
    ['{"Version":"2012-10-17","Statement":[]}', null],
    ['[]', 'Enter a valid JSON policy object.'],
    ['null', 'Enter a valid JSON policy object.'],
    ['"text"', 'Enter a valid JSON policy object.'],
    ['{"Version":', 'Enter a valid JSON policy object.'],
  ])('%j → %j', (text, expected) => {
    expect(validatePolicyText(text)).toBe(expected);
  });
});
