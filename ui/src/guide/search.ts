import type { Block, Chapter, Inline, Section } from './parse';

export type GuideTranslate = (text: string, values?: Record<string, string>) => string;

export interface GuideResult {
  section: Section;
  chapter: Chapter;
  snippet: string;
}

const MARKS = /[\u0300-\u036f]/g;

/** Lower case without accents, so "sao luu" finds "sao lưu" and "d" finds "đ". */
export function normalise(text: string): string {
  return text.toLowerCase().normalize('NFD').replace(MARKS, '').replace(/đ/g, 'd');
}

function inlineText(nodes: Inline[], translate: GuideTranslate): string {
  return nodes
    .map((node) => {
      switch (node.kind) {
        case 'text':
        case 'code':
          return node.text;
        case 'ui':
          return translate(node.text, node.values);
        case 'keys':
          return node.keys.join('+');
        default:
          return inlineText(node.children, translate);
      }
    })
    .join('');
}

function blocksText(blocks: Block[], translate: GuideTranslate): string[] {
  return blocks.flatMap((block): string[] => {
    switch (block.kind) {
      case 'paragraph':
      case 'heading':
        return [inlineText(block.content, translate)];
      case 'list':
        return block.items.flatMap((item) => blocksText(item, translate));
      case 'table':
        return [block.header, ...block.rows].map((row) => row.map((cell) => inlineText(cell, translate)).join(' '));
      case 'code':
        return [block.text];
      case 'image':
        return [block.caption];
      case 'callout':
        return blocksText(block.blocks, translate);
    }
  });
}

/** The readable text of a section, as one line. */
export function sectionText(section: Section, translate: GuideTranslate): string {
  return blocksText(section.blocks, translate).join('\n').replace(/\s+/g, ' ').trim().normalize('NFC');
}

/**
 * The normalised form of a text with, for each of its positions, the position in the
 * original it came from, so a snippet found in one can be cut from the other.
 */
function normaliseWithMap(text: string): { normal: string; origin: number[] } {
  let normal = '';
  const origin: number[] = [];
  let at = 0;
  for (const char of text) {
    const piece = normalise(char);
    for (let k = 0; k < piece.length; k++) origin.push(at);
    normal += piece;
    at += char.length;
  }
  origin.push(text.length);
  return { normal, origin };
}

function snippetOf(text: string, normal: string, origin: number[], found: number): string {
  const from = Math.max(0, found - 40);
  const to = Math.min(normal.length, found + 90);
  const cut = text.slice(origin[from], origin[to]).trim();
  return `${from > 0 ? '…' : ''}${cut}${to < normal.length ? '…' : ''}`;
}

export function searchGuide(chapters: Chapter[], query: string, translate: GuideTranslate, limit = 30): GuideResult[] {
  const terms = normalise(query).split(/\s+/).filter(Boolean);
  if (!terms.length) return [];
  const scored: (GuideResult & { score: number })[] = [];
  for (const chapter of chapters) {
    for (const section of chapter.sections) {
      const title = normalise(section.title);
      const text = sectionText(section, translate);
      const { normal, origin } = normaliseWithMap(text);
      if (!terms.every((term) => title.includes(term) || normal.includes(term))) continue;
      const score = terms.filter((term) => title.includes(term)).length;
      const found = normal.indexOf(terms[0]);
      scored.push({ section, chapter, score, snippet: snippetOf(text, normal, origin, Math.max(found, 0)) });
    }
  }
  // Array sort is stable, so equal scores keep the guide's order.
  return scored
    .sort((a, b) => b.score - a.score)
    .slice(0, limit)
    .map(({ section, chapter, snippet }) => ({ section, chapter, snippet }));
}
