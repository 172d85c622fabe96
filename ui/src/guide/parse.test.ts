import { describe, expect, it } from 'vitest';
import { type Block, parseBlocks, parseGuide, parseInline } from './parse';

const section = (body: string) => `# One {#one}\n## First {#first}\n${body}\n`;
const blocks = (body: string): Block[] => parseGuide(section(body), {})[0].sections[0].blocks;

describe('parseGuide', () => {
  it('numbers chapters and sections and keeps the regions of the features', () => {
    const source = [
      '# Start {#start}',
      '## About {#about}',
      'Hello.',
      '<!-- if server-images -->',
      '## Images {#images}',
      '<!-- end -->',
      '<!-- if !server-images -->',
      'Without images.',
      '<!-- end -->',
      '# Help {#help}',
      '<!-- a comment',
      'over two lines -->',
      '## Support {#support}',
    ].join('\n');
    const off = parseGuide(source, { 'server-images': false });
    expect(off.map((c) => [c.number, c.id, c.sections.map((s) => `${s.number} ${s.id} ${s.chapterId}`)])).toEqual([
      [1, 'start', ['1.1 about start']],
      [2, 'help', ['2.1 support help']],
    ]);
    expect(off[0].sections[0].blocks).toEqual([{ kind: 'paragraph', content: [{ kind: 'text', text: 'Hello. Without images.' }] }]);
    const on = parseGuide(source, { 'server-images': true });
    expect(on[0].sections.map((s) => s.number)).toEqual(['1.1', '1.2']);
    expect(on[0].sections[1].blocks).toEqual([]);
  });

  it.each([
    ['<!-- if server-images -->\n<!-- if !server-images -->\n<!-- end -->\n<!-- end -->', '<!-- if !server-images --> inside another <!-- if -->'],
    ['<!-- if printers -->\n<!-- end -->', 'Unknown feature in <!-- if printers -->'],
    ['<!-- end -->', '<!-- end --> without <!-- if -->'],
    ['<!-- if server-images -->', '<!-- if --> without <!-- end -->'],
    ['# Start\n', 'Heading without an {#id}: # Start'],
    ['## Early {#early}', 'Section {#early} comes before the first chapter'],
    ['# Start {#start}\nStray words', 'Text outside a section: Stray words'],
    [section('| a | b |\n| c | d |'), 'Table without a --- line: | a | b |'],
  ])('refuses %j', (source, message) => {
    expect(() => parseGuide(source, {})).toThrow(message);
  });

  it('reads blocks: headings, code, pictures, call-outs, tables and paragraphs', () => {
    expect(
      blocks(
        [
          '### Steps',
          'A paragraph',
          '  over two lines.',
          '```',
          '    # not a heading',
          '      indented',
          '```',
          '![The home page](home)',
          '> [!Warning] Careful',
          '> with this.',
          '',
          '> Plain note.',
          '',
          '| Key | What |',
          '|:---|---:|',
          '| `a\\|b` | pipe |',
        ].join('\n'),
      ),
    ).toEqual([
      { kind: 'heading', content: [{ kind: 'text', text: 'Steps' }] },
      { kind: 'paragraph', content: [{ kind: 'text', text: 'A paragraph over two lines.' }] },
      { kind: 'code', text: '# not a heading\n  indented' },
      { kind: 'image', caption: 'The home page', name: 'home' },
      { kind: 'callout', type: 'warning', blocks: [{ kind: 'paragraph', content: [{ kind: 'text', text: 'Careful with this.' }] }] },
      { kind: 'callout', type: 'note', blocks: [{ kind: 'paragraph', content: [{ kind: 'text', text: 'Plain note.' }] }] },
      {
        kind: 'table',
        header: [[{ kind: 'text', text: 'Key' }], [{ kind: 'text', text: 'What' }]],
        rows: [[[{ kind: 'code', text: 'a|b' }], [{ kind: 'text', text: 'pipe' }]]],
      },
    ]);
  });
});

const para = (text: string): Block => ({ kind: 'paragraph', content: [{ kind: 'text', text }] });

describe('lists', () => {
  it.each<[string, string[], Block[]]>([
    [
      'nested items keep their numbering start',
      ['3. Three', '   - inner', '     - deeper', '4. Four'],
      [
        {
          kind: 'list',
          ordered: true,
          start: 3,
          items: [
            [
              para('Three'),
              { kind: 'list', ordered: false, start: 1, items: [[para('inner'), { kind: 'list', ordered: false, start: 1, items: [[para('deeper')]] }]] },
            ],
            [para('Four')],
          ],
        },
      ],
    ],
    [
      'blank lines between items and inside items',
      ['- a', '', '- b', '', '  more of b', '', 'After.'],
      [{ kind: 'list', ordered: false, start: 1, items: [[para('a')], [para('b'), para('more of b')]] }, para('After.')],
    ],
    [
      'a change of kind starts another list',
      ['1. one', '- dash'],
      [
        { kind: 'list', ordered: true, start: 1, items: [[para('one')]] },
        { kind: 'list', ordered: false, start: 1, items: [[para('dash')]] },
      ],
    ],
  ])('%s', (_, lines, expected) => {
    expect(parseBlocks(lines)).toEqual(expected);
  });
});

describe('parseInline', () => {
  it.each([
    ['**bold *em* too**', [{ kind: 'strong', children: [{ kind: 'text', text: 'bold ' }, { kind: 'em', children: [{ kind: 'text', text: 'em' }] }, { kind: 'text', text: ' too' }] }]],
    ['a *b* c', [{ kind: 'text', text: 'a ' }, { kind: 'em', children: [{ kind: 'text', text: 'b' }] }, { kind: 'text', text: ' c' }]],
    ['2 * 3 * 4', [{ kind: 'text', text: '2 * 3 * 4' }]],
    ['run `kel --help` now', [{ kind: 'text', text: 'run ' }, { kind: 'code', text: 'kel --help' }, { kind: 'text', text: ' now' }]],
    ['see [the *list*](#shortcuts)', [{ kind: 'text', text: 'see ' }, { kind: 'link', target: '#shortcuts', children: [{ kind: 'text', text: 'the ' }, { kind: 'em', children: [{ kind: 'text', text: 'list' }] }] }]],
    ['[[key:Ctrl+Shift+P]]', [{ kind: 'keys', keys: ['Ctrl', 'Shift', 'P'] }]],
    ['[[key:+]]', [{ kind: 'keys', keys: ['+'] }]],
    ['[[Save]]', [{ kind: 'ui', text: 'Save' }]],
    ['[[Edit {name}|name=Main]]', [{ kind: 'ui', text: 'Edit {name}', values: { name: 'Main' } }]],
    ['**[[Save]]**', [{ kind: 'strong', children: [{ kind: 'ui', text: 'Save' }] }]],
  ])('%j', (text, expected) => {
    expect(parseInline(text)).toEqual(expected);
  });
});
