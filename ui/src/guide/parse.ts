/** The guide's small text dialect: chapters and sections of blocks with inline content. */

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'strong'; children: Inline[] }
  | { kind: 'em'; children: Inline[] }
  | { kind: 'code'; text: string }
  | { kind: 'ui'; text: string; values?: Record<string, string> }
  | { kind: 'keys'; keys: string[] }
  | { kind: 'link'; target: string; children: Inline[] };

export type CalloutKind = 'tip' | 'note' | 'warning';

export type Block =
  | { kind: 'paragraph'; content: Inline[] }
  | { kind: 'heading'; content: Inline[] }
  | { kind: 'list'; ordered: boolean; start: number; items: Block[][] }
  | { kind: 'table'; header: Inline[][]; rows: Inline[][][] }
  | { kind: 'code'; text: string }
  | { kind: 'image'; caption: string; name: string }
  | { kind: 'callout'; type: CalloutKind; blocks: Block[] };

export interface Section {
  id: string;
  title: string;
  number: string;
  chapterId: string;
  blocks: Block[];
}

export interface Chapter {
  id: string;
  title: string;
  number: number;
  sections: Section[];
}

export type Features = Record<string, boolean>;

export const GUIDE_FEATURES = ['server-images'] as const;

export class GuideSyntaxError extends Error {
  override name = 'GuideSyntaxError';
}

const fail = (message: string): never => {
  throw new GuideSyntaxError(message);
};

const IF_LINE = /^\s*<!--\s*if\s+(!?)(\S+?)\s*-->\s*$/;
const END_LINE = /^\s*<!--\s*end\s*-->\s*$/;

/** Keeps the lines of the regions whose feature matches; regions never nest. */
function applyRegions(lines: string[], features: Features): string[] {
  const kept: string[] = [];
  let open: { line: string; keep: boolean } | null = null;
  for (const line of lines) {
    const opening = IF_LINE.exec(line);
    if (opening) {
      if (open) fail(`${line.trim()} inside another <!-- if -->`);
      const [, negated, feature] = opening;
      if (!(GUIDE_FEATURES as readonly string[]).includes(feature)) fail(`Unknown feature in ${line.trim()}`);
      open = { line, keep: Boolean(features[feature]) !== (negated === '!') };
    } else if (END_LINE.test(line)) {
      if (!open) fail('<!-- end --> without <!-- if -->');
      open = null;
    } else if (!open || open.keep) {
      kept.push(line);
    }
  }
  if (open) fail('<!-- if --> without <!-- end -->');
  return kept;
}

const HEADING = /^(#{1,2})\s+(.*)$/;
const HEADING_ID = /^(.*?)\s*\{#([a-z0-9-]+)\}\s*$/;
const FENCE = /^\s*```/;

export function parseGuide(source: string, features: Features): Chapter[] {
  const regions = applyRegions(source.replace(/\r\n?/g, '\n').split('\n'), features);
  const lines = regions.join('\n').replace(/<!--[\s\S]*?-->/g, '').split('\n');

  const chapters: Chapter[] = [];
  let section: { head: Section; lines: string[] } | null = null;
  const finish = () => {
    if (section) section.head.blocks = parseBlocks(section.lines);
    section = null;
  };
  let fenced = false;
  for (const line of lines) {
    const heading = fenced ? null : HEADING.exec(line);
    if (heading) {
      const named = HEADING_ID.exec(heading[2]);
      if (!named) fail(`Heading without an {#id}: ${line}`);
      const [, title, id] = named!;
      finish();
      if (heading[1] === '#') {
        chapters.push({ id, title, number: chapters.length + 1, sections: [] });
        continue;
      }
      const chapter = chapters.at(-1);
      if (!chapter) fail(`Section {#${id}} comes before the first chapter`);
      const head: Section = { id, title, number: `${chapter!.number}.${chapter!.sections.length + 1}`, chapterId: chapter!.id, blocks: [] };
      chapter!.sections.push(head);
      section = { head, lines: [] };
      continue;
    }
    if (FENCE.test(line)) fenced = !fenced;
    if (section) (section as { lines: string[] }).lines.push(line);
    else if (line.trim()) fail(`Text outside a section: ${line}`);
  }
  finish();
  return chapters;
}

const isBlank = (line: string) => line.trim() === '';
const indentOf = (line: string) => line.length - line.trimStart().length;

function dedent(lines: string[]): string[] {
  const widths = lines.filter((l) => !isBlank(l)).map(indentOf);
  const common = widths.length ? Math.min(...widths) : 0;
  return lines.map((l) => l.slice(Math.min(common, indentOf(l))));
}

const IMAGE = /^\s*!\[([^\]]*)\]\(([^)\s]+)\)\s*$/;
const ITEM = /^(\s*)([-*]|\d+\.)\s+(.*)$/;
const CALLOUT = /^\[!(tip|note|warning)\]\s*/i;
const RULE_CELL = /^:?-{3,}:?$/;

function startsBlock(line: string): boolean {
  const lead = line.trimStart();
  return FENCE.test(line) || lead.startsWith('###') || IMAGE.test(line) || lead.startsWith('>') || lead.startsWith('|') || ITEM.test(line);
}

/** Cells split at bars that no backslash escapes; "\|" is a literal bar. */
function tableCells(line: string): string[] {
  let body = line.trim();
  if (body.startsWith('|')) body = body.slice(1);
  if (body.endsWith('|') && !body.endsWith('\\|')) body = body.slice(0, -1);
  return body.split(/(?<!\\)\|/).map((cell) => cell.trim().replace(/\\\|/g, '|'));
}

export function parseBlocks(lines: string[]): Block[] {
  const blocks: Block[] = [];
  let i = 0;
  const takeWhile = (test: (line: string) => boolean): string[] => {
    const taken: string[] = [];
    while (i < lines.length && test(lines[i])) taken.push(lines[i++]);
    return taken;
  };
  while (i < lines.length) {
    const line = lines[i];
    const lead = line.trimStart();
    if (isBlank(line)) {
      i++;
    } else if (FENCE.test(line)) {
      i++;
      const body = takeWhile((l) => !FENCE.test(l));
      i++;
      blocks.push({ kind: 'code', text: dedent(body).join('\n') });
    } else if (lead.startsWith('###')) {
      i++;
      blocks.push({ kind: 'heading', content: parseInline(lead.replace(/^#+\s*/, '').trim()) });
    } else if (IMAGE.test(line)) {
      i++;
      const [, caption, name] = IMAGE.exec(line)!;
      blocks.push({ kind: 'image', caption, name });
    } else if (lead.startsWith('>')) {
      const body = takeWhile((l) => l.trimStart().startsWith('>')).map((l) => l.trimStart().slice(1).replace(/^ /, ''));
      const kind = CALLOUT.exec(body[0] ?? '');
      if (kind) body[0] = body[0].slice(kind[0].length);
      blocks.push({ kind: 'callout', type: (kind?.[1].toLowerCase() ?? 'note') as CalloutKind, blocks: parseBlocks(body) });
    } else if (lead.startsWith('|')) {
      const rows = takeWhile((l) => l.trimStart().startsWith('|'));
      if (rows.length < 2 || !tableCells(rows[1]).every((cell) => RULE_CELL.test(cell))) fail(`Table without a --- line: ${rows[0]}`);
      const cells = (row: string) => tableCells(row).map(parseInline);
      blocks.push({ kind: 'table', header: cells(rows[0]), rows: rows.slice(2).map(cells) });
    } else if (ITEM.test(line)) {
      const [list, next] = parseList(lines, i);
      blocks.push(list);
      i = next;
    } else {
      const body = [line, ...((i++, takeWhile((l) => !isBlank(l) && !startsBlock(l))))];
      blocks.push({ kind: 'paragraph', content: parseInline(body.map((l) => l.trim()).join(' ')) });
    }
  }
  return blocks;
}

function parseList(lines: string[], from: number): [Block, number] {
  const [, firstIndent, firstMarker] = ITEM.exec(lines[from])!;
  const indent = firstIndent.length;
  const ordered = /\d/.test(firstMarker);
  const items: Block[][] = [];
  let i = from;
  while (i < lines.length) {
    const item = ITEM.exec(lines[i]);
    if (!item || item[1].length !== indent || /\d/.test(item[2]) !== ordered) break;
    const more: string[] = [];
    let blanks: string[] = [];
    for (i++; i < lines.length; i++) {
      const line = lines[i];
      if (isBlank(line)) blanks.push(line);
      else if (indentOf(line) > indent) {
        more.push(...blanks, line);
        blanks = [];
      } else break;
    }
    items.push(parseBlocks([item[3], ...dedent(more)]));
  }
  return [{ kind: 'list', ordered, start: ordered ? parseInt(firstMarker, 10) : 1, items }, i];
}

// Alternatives in order of precedence at one position: strong, interface text, code, link, em.
const INLINE = /\*\*(.+?)\*\*|\[\[(.+?)\]\]|`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)|\*([^\s*](?:[^*]*[^\s*])?)\*/g;
const VALUE = /^([A-Za-z0-9_]+)=(.*)$/;

function interfaceText(content: string): Inline {
  if (content.startsWith('key:')) {
    const rest = content.slice(4);
    return { kind: 'keys', keys: rest === '+' ? ['+'] : rest.split('+').map((k) => k.trim()) };
  }
  const [text, ...parts] = content.split('|');
  const pairs = parts.map((p) => VALUE.exec(p.trim()));
  if (!parts.length || pairs.some((p) => !p)) return { kind: 'ui', text: content };
  return { kind: 'ui', text, values: Object.fromEntries(pairs.map((p) => [p![1], p![2]])) };
}

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  const push = (node: Inline) => {
    const last = out.at(-1);
    if (node.kind === 'text' && last?.kind === 'text') last.text += node.text;
    else if (node.kind !== 'text' || node.text) out.push(node);
  };
  let at = 0;
  for (const m of text.matchAll(INLINE)) {
    push({ kind: 'text', text: text.slice(at, m.index) });
    if (m[1] !== undefined) push({ kind: 'strong', children: parseInline(m[1]) });
    else if (m[2] !== undefined) push(interfaceText(m[2]));
    else if (m[3] !== undefined) push({ kind: 'code', text: m[3] });
    else if (m[4] !== undefined) push({ kind: 'link', target: m[5], children: parseInline(m[4]) });
    else push({ kind: 'em', children: parseInline(m[6]) });
    at = m.index! + m[0].length;
  }
  push({ kind: 'text', text: text.slice(at) });
  return out;
}
