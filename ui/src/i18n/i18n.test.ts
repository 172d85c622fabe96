import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { VI, VI_GROUPS } from './catalogue';
import { fill, localeTag, translate } from './index';
import { guessSystemLanguage, mergeLanguage, useLanguageStore } from './language';

describe('translate', () => {
  it.each([
    ['vi', 'Cancel', undefined, 'Huỷ'],
    ['en', 'Cancel', undefined, 'Cancel'],
    ['vi', 'Not in the catalogue {name}', { name: 'x' }, 'Not in the catalogue x'],
    ['vi', 'Edit {name}', { name: 'Main' }, 'Sửa Main'],
    ['en', 'Stopped: {name}', undefined, 'Stopped: {name}'],
    ['en', 'Stopped: {name}', { name: null }, 'Stopped: {name}'],
    ['en', 'Stopped: {name}', { name: undefined }, 'Stopped: {name}'],
    ['en', '{count} buckets', { count: 0 }, '0 buckets'],
    ['en', '{a}{b} {a} {c-d}', { a: 1, b: 'x' }, '1x 1 {c-d}'],
    ['en', '{toString}', {}, '{toString}'],
    ['vi', 'Buckets ({count})', { count: 3 }, 'Bucket (3)'],
  ] as const)('%s %j %j gives %j', (language, text, values, expected) => {
    expect(translate(language, text, values as Record<string, unknown> | undefined)).toBe(expected);
  });

  it('does not translate the values it fills in', () => {
    expect(fill('{x}', { x: 'Cancel' })).toBe('Cancel');
    expect(translate('vi', 'Edit {name}', { name: 'Cancel' })).toBe('Sửa Cancel');
  });

  it('groups numbers by the locale', () => {
    expect((1234567).toLocaleString(localeTag('en'))).toBe('1,234,567');
    expect((1234567).toLocaleString(localeTag('vi'))).toBe('1.234.567');
  });
});

describe('language store', () => {
  const base = useLanguageStore.getState();

  it.each([
    [{ preference: 'fr', system: 'en' }, 'system', 'en', 'en'],
    [{ preference: 'system', system: 'vi' }, 'system', 'vi', 'vi'],
    [{ preference: 'en', system: 'vi' }, 'en', 'vi', 'en'],
    [{ preference: 'vi', system: 'de' }, 'vi', 'en', 'vi'],
    [null, 'system', 'en', 'en'],
  ])('stored %j reads as preference %s, system %s, language %s', (stored, preference, system, language) => {
    const current = { ...base, preference: 'system' as const, system: 'en' as const, language: 'en' as const };
    expect(mergeLanguage(stored, current)).toMatchObject({ preference, system, language });
  });

  it.each([
    [{ languages: ['vi-VN', 'en'] }, 'vi'],
    [{ languages: ['VI'] }, 'vi'],
    [{ language: 'vi' }, 'vi'],
    [{ languages: ['en-US', 'vi'] }, 'en'],
    [{ languages: ['video'] }, 'en'],
    [{}, 'en'],
  ])('web view languages %j guess %s', (nav, expected) => {
    expect(guessSystemLanguage(nav)).toBe(expected);
  });

  it('derives the language from the preference and the system language', () => {
    const store = useLanguageStore.getState();
    store.setPreference('system');
    store.setSystemLanguage('vi');
    expect(useLanguageStore.getState().language).toBe('vi');
    store.setPreference('en');
    expect(useLanguageStore.getState().language).toBe('en');
    const stored = JSON.parse(window.localStorage.getItem('kel-data-language') ?? '{}');
    expect(stored).toEqual({ state: { preference: 'en', system: 'vi' }, version: 0 });
  });
});

// A window's first load: the Vietnamese texts are not read until the window shows Vietnamese.
describe('Vietnamese texts on demand', () => {
  async function freshWindow() {
    vi.resetModules();
    const [language, texts, i18n] = await Promise.all([import('./language'), import('./vietnamese'), import('./index')]);
    expect(texts.vietnameseTexts()).toBeNull();
    return { store: language.useLanguageStore, languageReady: language.languageReady, load: texts.loadVietnamese, translate: i18n.translate };
  }

  it('switches to Vietnamese once its texts are loaded, never to untranslated pages', async () => {
    const { store, translate: fresh } = await freshWindow();
    store.getState().setPreference('vi');
    expect(store.getState()).toMatchObject({ preference: 'vi', language: 'en' });
    await vi.waitFor(() => expect(store.getState().language).toBe('vi'));
    expect(fresh('vi', 'Cancel')).toBe('Huỷ');
  });

  it('stays in English when English is chosen again while the texts load', async () => {
    const { store, load } = await freshWindow();
    store.getState().setSystemLanguage('vi');
    store.getState().setPreference('en');
    await load();
    await Promise.resolve();
    expect(store.getState().language).toBe('en');
  });

  it('opens a window saved in Vietnamese with its texts loaded', async () => {
    window.localStorage.setItem('kel-data-language', JSON.stringify({ state: { preference: 'vi', system: 'en' }, version: 0 }));
    const { store, languageReady, translate: fresh } = await freshWindow();
    expect(store.getState().language).toBe('vi');
    await languageReady();
    expect(fresh('vi', 'Cancel')).toBe('Huỷ');
  });
});

// Every text the pages pass to t() or mark with msg() needs a Vietnamese entry with the same placeholders.
function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return name === 'vi' || name === 'test' ? [] : sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

const LITERAL = /\b(?:t|msg)\(\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")/g;
const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m: RegExpMatchArray) => m[1]).sort();

function usedTexts(): { text: string; file: string }[] {
  // Tests run from the project folder.
  const root = join(process.cwd(), 'src');
  return sourceFiles(root).flatMap((file) =>
    [...readFileSync(file, 'utf8').matchAll(LITERAL)].map((m) => ({
      text: (m[1] ?? m[2]).replace(/\\(['"\\])/g, '$1'),
      file: file.slice(root.length + 1),
    })),
  );
}

describe('Vietnamese catalogue', () => {
  const used = usedTexts();

  it('finds the texts of the pages', () => {
    expect(used.length).toBeGreaterThan(200);
    expect(used.map((u) => u.text)).toContain("Bucket overrides point directly to that bucket's public root.");
  });

  it('has an entry for every text the pages show', () => {
    const missing = used.filter((u) => !Object.prototype.hasOwnProperty.call(VI, u.text));
    expect(missing).toEqual([]);
  });

  it('keeps the placeholders of every entry', () => {
    const changed = Object.entries(VI).filter(([en, vi]) => placeholders(en).join() !== placeholders(vi).join());
    expect(changed).toEqual([]);
  });

  it('gives a repeated key the same translation in every group', () => {
    const seen = new Map<string, string>();
    const conflicts: string[] = [];
    for (const group of VI_GROUPS) {
      for (const [en, vi] of Object.entries(group)) {
        if (seen.has(en) && seen.get(en) !== vi) conflicts.push(en);
        seen.set(en, vi);
      }
    }
    expect(conflicts).toEqual([]);
  });
});
