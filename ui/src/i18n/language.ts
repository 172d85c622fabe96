import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { browserStorage } from '../lib/storage';
import { loadVietnamese, vietnameseTexts } from './vietnamese';

export type Language = 'en' | 'vi';
export type LanguagePreference = Language | 'system';

export const LANGUAGES: { value: Language; label: string }[] = [
  { value: 'en', label: 'English' },
  { value: 'vi', label: 'Tiếng Việt' },
];

export function isLanguage(value: unknown): value is Language {
  return value === 'en' || value === 'vi';
}

/** The web view's own guess, used until the back end tells the system language. */
export function guessSystemLanguage(
  nav: { languages?: readonly string[]; language?: string } | undefined = typeof navigator !== 'undefined'
    ? navigator
    : undefined,
): Language {
  const first = (nav?.languages && nav.languages[0]) || nav?.language || '';
  const tag = first.toLowerCase();
  return tag === 'vi' || tag.startsWith('vi-') ? 'vi' : 'en';
}

const effective = (preference: LanguagePreference, system: Language): Language =>
  preference === 'system' ? system : preference;

interface LanguageState {
  preference: LanguagePreference;
  system: Language;
  language: Language;
  setPreference(preference: LanguagePreference): void;
  setSystemLanguage(system: Language): void;
}

export function mergeLanguage(stored: unknown, current: LanguageState): LanguageState {
  const record = (stored && typeof stored === 'object' ? stored : {}) as Record<string, unknown>;
  const preference =
    record.preference === 'system' || isLanguage(record.preference)
      ? (record.preference as LanguagePreference)
      : current.preference;
  const system = isLanguage(record.system) ? record.system : current.system;
  return { ...current, preference, system, language: effective(preference, system) };
}

const initialSystem = guessSystemLanguage();

type Change = Partial<Pick<LanguageState, 'preference' | 'system'>>;

// The window turns Vietnamese once its texts are loaded, so it never shows a page of untranslated ones.
function settle(set: (partial: Partial<LanguageState>) => void, get: () => LanguageState, change: Change): void {
  const next = { ...get(), ...change };
  const wanted = effective(next.preference, next.system);
  if (wanted !== 'vi' || vietnameseTexts()) {
    set({ ...change, language: wanted });
    return;
  }
  set(change);
  loadVietnamese().then(
    () => {
      if (effective(get().preference, get().system) === 'vi') set({ language: 'vi' });
    },
    (error: unknown) => console.error('Could not load the Vietnamese texts:', error),
  );
}

export const useLanguageStore = create<LanguageState>()(
  persist(
    (set, get) => ({
      preference: 'system',
      system: initialSystem,
      language: initialSystem,
      setPreference: (preference) => settle(set, get, { preference }),
      setSystemLanguage: (system) => settle(set, get, { system }),
    }),
    {
      name: 'kel-data-language',
      storage: createJSONStorage(() => browserStorage),
      partialize: (s) => ({ preference: s.preference, system: s.system }),
      merge: (stored, current) => mergeLanguage(stored, current),
    },
  ),
);

/** Settles once the texts of the language the window opens in are loaded (at once for English). */
export function languageReady(): Promise<void> {
  return useLanguageStore.getState().language === 'vi' ? loadVietnamese().catch(() => undefined) : Promise.resolve();
}
