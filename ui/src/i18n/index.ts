import { useCallback } from 'react';
import { type Language, useLanguageStore } from './language';
import { vietnameseTexts } from './vietnamese';

export { LANGUAGES, isLanguage, languageReady, useLanguageStore } from './language';
export { msg } from './marker';
export type { Language, LanguagePreference } from './language';

export type Values = Record<string, unknown>;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/** Fills {name} placeholders; unknown names and null values stay as written. */
export function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const value = values[name];
    return value === undefined || value === null ? whole : String(value);
  });
}

export function translate(language: Language, text: string, values?: Values): string {
  const texts = language === 'vi' ? vietnameseTexts() : null;
  const translated = texts && Object.prototype.hasOwnProperty.call(texts, text) ? texts[text] : text;
  return fill(translated, values);
}

/** For code outside components: the language of the moment of the call. */
export function t(text: string, values?: Values): string {
  return translate(useLanguageStore.getState().language, text, values);
}

export function useLanguage(): Language {
  return useLanguageStore((s) => s.language);
}

export type Translator = (text: string, values?: Values) => string;

export function useT(): Translator {
  const language = useLanguage();
  return useCallback((text: string, values?: Values) => translate(language, text, values), [language]);
}

export function localeTag(language: Language = useLanguageStore.getState().language): string {
  return language === 'vi' ? 'vi-VN' : 'en-US';
}
