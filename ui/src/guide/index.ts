import type { Language } from '../i18n';
import { serverImagesShown } from '../lib/events';
import en from './en.md?raw';
import { type Chapter, type Section, parseGuide } from './parse';
import vi from './vi.md?raw';

export { parseGuide } from './parse';
export type { Block, Chapter, Inline, Section } from './parse';
export { searchGuide } from './search';

export const GUIDE_SOURCES: Record<Language, string> = { en, vi };

const parsed = new Map<string, Chapter[]>();

/** The parsed guide of a language, parsed once per language and flag. */
export function guideFor(language: Language, images: boolean = serverImagesShown()): Chapter[] {
  const key = `${language}:${images}`;
  let chapters = parsed.get(key);
  if (!chapters) {
    chapters = parseGuide(GUIDE_SOURCES[language], { 'server-images': images });
    parsed.set(key, chapters);
  }
  return chapters;
}

export function guideSections(chapters: Chapter[]): Section[] {
  return chapters.flatMap((chapter) => chapter.sections);
}

export function guideImage(language: Language, name: string): string {
  return `/guide-assets/${language}/${name}.webp`;
}
