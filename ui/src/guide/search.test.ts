import { describe, expect, it } from 'vitest';
import { parseGuide } from './parse';
import { normalise, searchGuide } from './search';

const source = `# Sao lưu {#backup}
## Kế hoạch sao lưu {#plan}
Tạo một kế hoạch để sao lưu thư mục. Đặt lịch chạy hằng ngày.
## Khôi phục {#restore}
Chọn bản sao lưu rồi bấm [[Restore]].
## Đích đến {#targets}
Một đích có thể là bucket.
# Help {#help}
## Long text {#long}
${'Filler words before the term. '.repeat(4)}needle ${'and a lot more words after it. '.repeat(5)}
`;
const chapters = parseGuide(source, {});
const identity = (text: string) => text;
const ids = (query: string) => searchGuide(chapters, query, identity).map((r) => r.section.id);

describe('searchGuide', () => {
  it.each([
    ['sao luu', ['plan', 'restore']],
    ['SAO LƯU', ['plan', 'restore']],
    ['dich den', ['targets']],
    ['đich', ['targets']],
    ['kế hoạch ngày', ['plan']],
    ['kế khôi', []],
    ['restore', ['restore']],
    ['   ', []],
  ])('%j finds %j', (query, expected) => {
    expect(ids(query)).toEqual(expected);
  });

  it('puts title hits first and keeps the guide order among equals', () => {
    expect(ids('khoi phuc sao')).toEqual(['restore']);
    expect(ids('lich')).toEqual(['plan']);
    expect(ids('bucket mot')).toEqual(['targets']);
    expect(ids('sao')).toEqual(['plan', 'restore']);
    expect(ids('phuc')).toEqual(['restore']);
    expect(searchGuide(chapters, 'ke hoach', identity)[0].section.id).toBe('plan');
  });

  it('cuts snippets from the readable text around the first term', () => {
    const [plan] = searchGuide(chapters, 'dat lich', identity);
    expect(plan.snippet).toBe('Tạo một kế hoạch để sao lưu thư mục. Đặt lịch chạy hằng ngày.');
    const [long] = searchGuide(chapters, 'needle', identity);
    expect(long.snippet.startsWith('…')).toBe(true);
    expect(long.snippet.endsWith('…')).toBe(true);
    expect(long.snippet).toContain('the term. needle and a lot');
    expect(long.snippet.length).toBeLessThanOrEqual(132);
    // Only in the title: the snippet is the start of the text.
    expect(searchGuide(chapters, 'khôi', identity)[0].snippet).toBe('Chọn bản sao lưu rồi bấm Restore.');
  });

  it('reads interface texts through the translation and stops at the limit', () => {
    const vi = (text: string) => (text === 'Restore' ? 'Khôi phục ngay' : text);
    expect(searchGuide(chapters, 'ngay', vi).map((r) => r.section.id)).toEqual(['plan', 'restore']);
    const many = parseGuide(`# A {#a}\n${Array.from({ length: 40 }, (_, i) => `## S${i} {#s${i}}\nword`).join('\n')}`, {});
    expect(searchGuide(many, 'word', identity)).toHaveLength(30);
    expect(searchGuide(many, 'word', identity, 5)).toHaveLength(5);
  });

  it('normalises accents and đ', () => {
    expect(normalise('Đặt lịch Sao Lưu')).toBe('dat lich sao luu');
  });
});
