import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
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

// Where each part of the guide's window lives: a chapter's folders, or a section's own files
// where a chapter spans several pages and dialogs.
const WINDOWS: Record<string, string[]> = {
  start: ['frame', 'profiles', 'pages/settings', 'guide'],
  browse: ['pages', 'browser', 'frame'],
  transfer: ['browser', 'importDialogs', 'pages/transfers', 'pages/settings', 'pages/HomePage.tsx', 'quickUpload', 'frame'],
  files: ['browser', 'objectDialogs', 'preview'],
  sync: ['browser', 'importDialogs'],
  'cross-copy': ['browser', 'objectDialogs', 'frame'],
  backup: ['backups'],
  'backup-overview': ['backups/SyncPage.tsx'],
  'backup-sources': ['backups/PlanEditor.tsx', 'backups/DestinationEditor.tsx'],
  connections: ['backups/ConnectionsTab.tsx', 'backups/ConnectionEditor.tsx'],
  'backup-plan': ['backups/SyncPage.tsx', 'backups/PlanEditor.tsx', 'backups/DestinationEditor.tsx', 'backups/ScheduleEditor.tsx'],
  'backup-run': ['backups/PlanCard.tsx', 'backups/HistoryTab.tsx', 'backups/SyncPage.tsx'],
  'backup-database': ['backups/PlanEditor.tsx', 'backups/DatabaseForm.tsx', 'backups/DestinationEditor.tsx'],
  restore: ['backups/SyncPage.tsx', 'backups/RestoreTab.tsx', 'backups/RestoreDialogs.tsx'],
  'status-321': ['backups/StatusTable.tsx'],
  encrypted: ['backups/DestinationEditor.tsx', 'backups/PlanCard.tsx', 'backups/RestoreTab.tsx', 'backups/RestoreDialogs.tsx', 'backups/pickers.tsx'],
  reports: ['backups/SyncPage.tsx', 'backups/ReportsTab.tsx', 'backups/reports'],
  'settings-chapter': ['pages/settings', 'frame'],
  help: ['frame', 'pages', 'profiles'],
  troubleshooting: ['frame', 'pages', 'profiles', 'backups/PlanCard.tsx', 'backups/StatusTable.tsx', 'backups/SyncPage.tsx'],
};

/** The interface's own source files under the given paths of src/, as one text. */
function sourceOf(paths: string[]): string {
  const root = join(process.cwd(), 'src');
  const files = (path: string): string[] =>
    statSync(join(root, path)).isDirectory()
      ? readdirSync(join(root, path)).flatMap((name) => files(`${path}/${name}`))
      : /\.tsx?$/.test(path) && !/\.test\.tsx?$/.test(path)
        ? [path]
        : [];
  return paths.flatMap(files).map((file) => readFileSync(join(root, file), 'utf8')).join('\n');
}

/**
 * What a string is handed to when the window never shows it as a control's name: a toast, an
 * aria-label alone, the stand-in for an error that always has a text of its own, or a piece of a
 * longer label built around it.
 */
const UNSEEN = /(?:toast\.\w+\(|['"]?aria-label['"]?\s*[:=]\s*\{?|errorMessage\([^,()]+,|\.message\s*\|\||\$\{)\s*t\($/;

/** Whether the source shows the text as a string of its own, in any of the three quotes, where the window draws it. */
const shows = (source: string, text: string) =>
  [`'${text.replaceAll("'", "\\'")}'`, `"${text}"`, `\`${text}\``].some((quoted) => {
    for (let at = source.indexOf(quoted); at >= 0; at = source.indexOf(quoted, at + 1))
      if (!UNSEEN.test(source.slice(Math.max(0, at - 40), at))) return true;
    return false;
  });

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

  it('names each control where the page or dialog its section describes shows it', () => {
    const missing = languages.flatMap((language) =>
      guides[language].flatMap((chapter) =>
        chapter.sections.flatMap((section) => {
          const source = sourceOf(WINDOWS[section.id] ?? WINDOWS[chapter.id]);
          return [...walk(section.blocks)].flatMap((n) =>
            n.kind === 'ui' && !shows(source, n.text) ? [`${language} ${section.number} ${section.id}: ${n.text}`] : [],
          );
        }),
      ),
    );
    expect(missing).toEqual([]);
  });

  it('walks through every section of the settings page, and only those', () => {
    const source = sourceOf(['pages/settings']);
    const titles = new Set([...source.matchAll(/<Section title=\{t\('([^']+)'\)\}>/g)].map((m) => m[1]));
    for (const language of languages) {
      const section = guideSections(guides[language]).find((s) => s.id === 'settings')!;
      const headings = section.blocks.flatMap((b) =>
        b.kind === 'heading' && b.content.length === 1 && b.content[0].kind === 'ui' ? [b.content[0].text] : [],
      );
      expect(new Set(headings)).toEqual(titles);
    }
  });
});
