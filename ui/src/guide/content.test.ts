import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { VI } from '../i18n/catalogue';
import { GUIDE_SOURCES, guideSections } from './index';
import { type Block, type Inline, parseGuide } from './parse';

function* walk(blocks: Block[]): Generator<Block | Inline> {
  const inline = function* (nodes: Inline[]): Generator<Inline> {
    for (const node of nodes) {
      yield node;
      if ('children' in node) yield* inline(node.children);
    }
  };
  for (const block of blocks) {
    yield block;
    if (block.kind === 'paragraph' || block.kind === 'heading') yield* inline(block.content);
    else if (block.kind === 'list') for (const item of block.items) yield* walk(item);
    else if (block.kind === 'callout') yield* walk(block.blocks);
    else if (block.kind === 'table') for (const cell of [...block.header, ...block.rows.flat()]) yield* inline(cell);
  }
}

const languages = ['en', 'vi'] as const;

const CHAPTERS = [
  'start: about install connect profiles main-window language-theme',
  'browse: home buckets folders search favorites-recent',
  'transfer: upload url-import download transfers large-files right-click tray',
  'files: preview edit file-menu select new-rename-delete properties versions share permissions cross-copy',
  'sync: folder-sync',
  'backup: backup-overview backup-sources connections backup-plan backup-run backup-database backup-images ransomware-guard restore status-321 encrypted reports',
  'settings-chapter: settings',
  'help: shortcuts troubleshooting support',
];

describe.each([false, true])('the guide with server images %s', (images) => {
  const guides = Object.fromEntries(languages.map((l) => [l, parseGuide(GUIDE_SOURCES[l], { 'server-images': images })]));
  const nodes = (language: 'en' | 'vi') => guideSections(guides[language]).flatMap((s) => [...walk(s.blocks)]);
  const pictures = (language: 'en' | 'vi') => nodes(language).flatMap((n) => (n.kind === 'image' ? [n.name] : []));

  it('has the same chapters and sections in both languages', () => {
    const ids = (language: 'en' | 'vi') => guides[language].map((c) => `${c.id}: ${c.sections.map((s) => s.id).join(' ')}`);
    const expected = CHAPTERS.map((line) => (images ? line : line.replace(' backup-images', '')));
    expect(ids('en')).toEqual(expected);
    expect(ids('vi')).toEqual(expected);
    expect(guideSections(guides.en)).toHaveLength(images ? 45 : 44);
    expect(guideSections(guides.en)[0]).toMatchObject({ id: 'about', number: '1.1', title: 'What K-EL Secure Data does' });
  });

  it('shows the same pictures in both languages, and every one exists', () => {
    expect(pictures('vi')).toEqual(pictures('en'));
    const folder = join(process.cwd(), 'public', 'guide-assets');
    const missing = languages.flatMap((l) => pictures(l).filter((name) => !existsSync(join(folder, l, `${name}.webp`))).map((n) => `${l}/${n}`));
    expect(missing).toEqual([]);
  });

  it('names only interface texts of the catalogue and links only to its own sections', () => {
    for (const language of languages) {
      const all = nodes(language);
      const unknown = all.flatMap((n) => (n.kind === 'ui' && !Object.prototype.hasOwnProperty.call(VI, n.text) ? [n.text] : []));
      expect(unknown).toEqual([]);
      const sectionIds = new Set(guideSections(guides[language]).map((s) => s.id));
      const broken = all.flatMap((n) => (n.kind === 'link' && n.target.startsWith('#') && !sectionIds.has(n.target.slice(1)) ? [n.target] : []));
      expect(broken).toEqual([]);
    }
  });
});
