import { beforeEach, describe, expect, it } from 'vitest';
import { useLanguageStore } from '../../i18n';
import {
  csvCell,
  isoTime,
  machineProblems,
  overviewCsv,
  planProblems,
  problemTone,
  type MachineReport,
  type PlanReport,
} from './rules';
import { machineReport, planReport } from './fixtures';

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);
const nowSeconds = NOW / 1000;
const DAY = 86400;

const row = (patch: Partial<PlanReport> = {}) => planReport(NOW, patch);
const machine = (name: string, plans: PlanReport[], patch: Partial<MachineReport> = {}) =>
  machineReport(name, NOW, { plans, ...patch });

beforeEach(() => useLanguageStore.setState({ preference: 'en', system: 'en', language: 'en' }));

describe('problems of a plan row', () => {
  it.each<[string, Partial<PlanReport>, string[]]>([
    ['a healthy row', {}, []],
    [
      'every problem at once, in order',
      {
        blocked: true,
        last_status: 'failed',
        last_success_at: null,
        created_at: nowSeconds - 4 * DAY,
        second_copy: false,
        key_saved: false,
      },
      [
        'Stopped by the ransomware guard; waiting for review',
        'Last run failed',
        'Overdue',
        'No second copy (3-2-1)',
        'Key file not saved',
      ],
    ],
    ['manual, never run for a year', { schedule: { kind: 'manual' }, last_success_at: null, created_at: nowSeconds - 365 * DAY }, ['Not scheduled or paused']],
    ['paused and long overdue', { enabled: false, last_success_at: nowSeconds - 90 * DAY }, ['Not scheduled or paused']],
    ['15 minutes, 2 days without success', { schedule: { kind: 'interval', minutes: 15 }, last_success_at: nowSeconds - 2 * DAY }, []],
    ['15 minutes, 2 days and 1 s', { schedule: { kind: 'interval', minutes: 15 }, last_success_at: nowSeconds - 2 * DAY - 1 }, ['Overdue']],
    ['monthly, 40 days and 1 s', { schedule: { kind: 'monthly', day: 1, hour: 2, minute: 0 }, last_success_at: nowSeconds - 40 * DAY - 1 }, ['Overdue']],
    ['never succeeded, created yesterday', { last_success_at: null, created_at: nowSeconds - DAY }, []],
    ['encrypted with its key saved', { engine: 'encrypted', key_saved: true }, []],
  ])('%s', (_, patch, texts) => {
    expect(planProblems(row(patch), NOW).map((p) => p.text)).toEqual(texts);
  });

  it('gives the computer its own problems first and tones its tag by the worst', () => {
    const stale = machine('Old', [], { published_at: nowSeconds - 2 * DAY - 1 });
    expect(machineProblems(stale, NOW)).toEqual([
      { plan: null, text: 'No report for more than 2 days', severity: 'warning' },
      { plan: null, text: 'No backup plan', severity: 'error' },
    ]);
    expect(machineProblems(machine('Fresh', [], { published_at: nowSeconds - 2 * DAY }), NOW).map((p) => p.text)).toEqual([
      'No backup plan',
    ]);
    const warned = machineProblems(machine('Ana', [row(), row({ name: 'Mail', second_copy: false })]), NOW);
    expect(warned).toEqual([{ plan: 'Mail', text: 'No second copy (3-2-1)', severity: 'warning' }]);
    expect([problemTone([]), problemTone(warned), problemTone(machineProblems(stale, NOW))]).toEqual([
      'success',
      'warning',
      'error',
    ]);
  });
});

describe('the CSV of the overview', () => {
  it.each([
    ['plain', '"plain"'],
    ['say "hi"', '"say ""hi"""'],
    ['=HYPERLINK("http://x","y")', '"\'=HYPERLINK(""http://x"",""y"")"'],
    ['+1', '"\'+1"'],
    ['-2', '"\'-2"'],
    ['@SUM(A1)', '"\'@SUM(A1)"'],
    ['\tname', '"\'\tname"'],
    ['\rname', '"\'\rname"'],
    [' =1+1', '"\' =1+1"'],
    ['\u00A0\n@SUM(A1)', '"\'\u00A0\n@SUM(A1)"'],
    ['\u200B=1+1', '"\'\u200B=1+1"'],
    ['\uFEFF\u2060-2', '"\'\uFEFF\u2060-2"'],
    ['\u200E=1+1', '"\'\u200E=1+1"'],
    ['\u200F@SUM(A1)', '"\'\u200F@SUM(A1)"'],
    ['\u202E\u2066+1', '"\'\u202E\u2066+1"'],
    ['\u061C-2', '"\'\u061C-2"'],
    ['\u00AD=1+1', '"\'\u00AD=1+1"'],
    ['\uFF1D1+1', '"\'\uFF1D1+1"'],
    ['\uFF0B1', '"\'\uFF0B1"'],
    ['\uFF0D2', '"\'\uFF0D2"'],
    ['\u200E\uFF20SUM(A1)', '"\'\u200E\uFF20SUM(A1)"'],
    ['\u200Eplain', '"\u200Eplain"'],
    ['a\uFF1Db', '"a\uFF1Db"'],
    [' plain', '" plain"'],
    ['a=b', '"a=b"'],
    ['', '""'],
  ])('writes %j as %s', (value, cell) => {
    expect(csvCell(value)).toBe(cell);
  });

  it.each([
    [null, ''],
    [0, ''],
    [1_700_000_000, '2023-11-14T22:13:20.000Z'],
    [1e15, ''],
  ])('writes the time %j as %j', (seconds, text) => {
    expect(isoTime(seconds)).toBe(text);
  });

  it('repeats the computer on each of its rows and keeps a stale computer stale', () => {
    const reported = nowSeconds - 3 * DAY;
    const text = overviewCsv(
      [
        machine('=HYPERLINK("x")', [
          row({ name: 'Docs', last_success_at: 1_700_000_000 }),
          row({ name: 'Db', data_kind: 'database', engine: 'encrypted', destination: 'NAS: /db', key_saved: false }),
          row({ name: 'Mail', blocked: true }),
        ], { published_at: reported }),
        machine('Empty', []),
      ],
      NOW,
    );
    const when = new Date(reported * 1000).toISOString();
    const stale = 'No report for more than 2 days';
    const success = new Date((nowSeconds - 3600) * 1000).toISOString();
    expect(text.startsWith('\uFEFF')).toBe(true);
    expect(text.endsWith('\r\n')).toBe(true);
    expect(text.slice(1).split('\r\n')).toEqual([
      '"Computer","Last report","Plan","Kind of data","Method","Destination","Last success","Problems"',
      `"'=HYPERLINK(""x"")","${when}","Docs","business_data","files","backups/docs/","2023-11-14T22:13:20.000Z","${stale}; Overdue"`,
      `"'=HYPERLINK(""x"")","${when}","Db","database","encrypted","NAS: /db","${success}","${stale}; Key file not saved"`,
      `"'=HYPERLINK(""x"")","${when}","Mail","business_data","files","backups/docs/","${success}","${stale}; Stopped by the ransomware guard; waiting for review"`,
      `"Empty","${new Date((nowSeconds - 600) * 1000).toISOString()}","","","","","","No backup plan"`,
      '',
    ]);
  });

  it('translates the header', () => {
    useLanguageStore.setState({ language: 'vi' });
    expect(overviewCsv([], NOW)).toBe(
      '\uFEFF"Máy tính","Báo cáo gần nhất","Kế hoạch","Loại dữ liệu","Cách lưu","Đích đến","Thành công gần nhất","Vấn đề"\r\n',
    );
  });
});
