// Drives the Central reports tab in the real kel-data window against the S3 test server: a
// reports folder is made in the folder picker, this computer reports to it, and the overview
// lists it beside three computers whose reports awscli put there; the overview is exported as
// CSV through the save dialog, which file_chooser.py answers. Screenshots go to the artifacts
// folder.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { promisify } from 'node:util';
import { By, Key } from 'selenium-webdriver';
import { literal, pageHelpers, WAIT } from './page.js';
import { awsClient, connectServer, invoke, scenarios, serverEnv } from './s3.js';
import { startWindow } from './session.js';

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);
const artifacts = process.env.KEL_E2E_ARTIFACTS;
const bucket = `kel-e2e-reports-${Math.random().toString(16).slice(2, 10)}`;
const s3 = serverEnv();

let session;
let driver;
let client;
let work;
const { shown, press, click, photograph, found } = pageHelpers(() => driver);
const scenario = scenarios(() => photograph('reports-failed'));

async function toast(text) {
  await shown(By.xpath(`//*[contains(@class,"MuiAlert-message")][contains(normalize-space(.), ${literal(text)})]`));
}

// The input of the text field labelled `label` on the page.
async function input(label) {
  const labelElement = await shown(By.xpath(`//label[normalize-space(.)=${literal(label)}]`));
  return shown(By.id(await labelElement.getAttribute('for')));
}

async function typeInto(label, text) {
  const element = await input(label);
  await press(element);
  await element.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await element.sendKeys(text);
  await driver.wait(async () => (await element.getAttribute('value')) === text, WAIT, `${label} did not take ${text}`);
}

/** Puts a status record of another computer into the reports folder with awscli; `id` names its folder. */
async function putReport(name, plans, id = name) {
  const status = {
    format: 'kel-data-machine-status',
    version: 1,
    machine_id: `e2e-${id}`,
    machine_name: name,
    os: 'linux aarch64',
    app_version: '0.1.1',
    published_at: Math.floor(Date.now() / 1000) - 3600,
    plans,
  };
  const file = path.join(work, `${id}.json`);
  writeFileSync(file, JSON.stringify(status));
  await client.api('put-object', '--bucket', bucket, '--key', `kel-data-reports/machines/e2e-${id}/status.json`, '--body', file);
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  rmSync(path.join(artifacts, 'reports-failed.png'), { force: true });
  work = mkdtempSync(path.join(os.tmpdir(), 'kel-e2e-reports-'));
  client = awsClient(s3);
  await client.api('create-bucket', '--bucket', bucket);
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 950 });
  await connectServer(driver, s3);
});

after(async () => {
  if (session) await session.stop();
  await client?.s3('rb', `s3://${bucket}`, '--force').catch(() => {});
  client?.dispose();
  if (work) rmSync(work, { recursive: true, force: true });
});

scenario('this computer reports to a folder made in the picker', async () => {
  await press(await shown(By.xpath('//*[@role="button" or self::button][normalize-space(.)="Backup"]')));
  await press(await shown(By.xpath('//button[@role="tab"][normalize-space(.)="Central reports"]')));
  await press(await shown(By.xpath('//label[normalize-space(.)="Bucket"]/following-sibling::div//div[@role="combobox"]')));
  await press(await shown(By.xpath(`//li[@role="option"][normalize-space(.)=${literal(bucket)}]`)));
  // The folder is made from the bucket's top, whichever folder the picker proposed.
  await press(await shown(By.xpath(`//nav[@aria-label="Object storage folder"]//button[normalize-space(.)=${literal(bucket)}]`)));
  const folder = await shown(By.xpath('//input[@aria-label="New folder name"]'));
  await press(folder);
  await folder.sendKeys('kel-data-reports');
  await click('Add');
  const crumbs = '//nav[@aria-label="Object storage folder"]//button';
  await driver.wait(async () => (await Promise.all((await driver.findElements(By.xpath(crumbs))).map((b) => b.getText()))).join('/') === `${bucket}/kel-data-reports`, WAIT, 'the folder was not made');
  await typeInto('This computer in the reports', 'Front desk');
  await photograph('reports-settings-en');
  await click('Turn on central reports');
  await toast('This computer reported to the central folder');
  await shown(By.xpath('//*[normalize-space(text())="Last report just now"]'));

  const { reporting } = await invoke(driver, 'backup_get_settings', {});
  const key = `kel-data-reports/machines/${reporting.machine_id}/status.json`;
  const head = JSON.parse(await client.api('head-object', '--bucket', bucket, '--key', key));
  assert.equal(head.ContentType, 'application/json');
  await client.api('get-object', '--bucket', bucket, '--key', key, path.join(work, 'ours.json'));
  const ours = readFileSync(path.join(work, 'ours.json'), 'utf8');
  assert.match(ours, /^\{\n/);
  const status = JSON.parse(ours);
  assert.deepEqual([status.format, status.machine_name, status.os], ['kel-data-machine-status', 'Front desk', 'linux x86_64']);
  await click('Save and report now');
  await toast('This computer reported to the central folder');
});

scenario('the overview lists every computer of the folder by name', async () => {
  await putReport('beta', []);
  await putReport('Alpha', [
    {
      id: 'plan-1',
      target_id: 'main',
      name: 'Accounts',
      data_kind: 'database',
      engine: 'encrypted',
      schedule: { kind: 'daily', hour: 1, minute: 30 },
      enabled: true,
      created_at: Math.floor(Date.now() / 1000) - 86400,
      source: 'PostgreSQL · backup@db:5432 · ledger',
      blocked: true,
      second_copy: false,
      key_saved: false,
      last_status: 'blocked',
    },
  ]);
  await putReport('alpha2', []);
  await click('Load the overview');
  const names = By.xpath('//div[@data-testid="machine-card"]//h3');
  await driver.wait(async () => (await found(names))?.length === 4, WAIT, 'the overview did not list four computers');
  const listed = await Promise.all((await driver.findElements(names)).map((element) => element.getText()));
  assert.deepEqual(listed, ['Alpha', 'alpha2', 'beta', 'Front desk']);
  const alpha = '//div[@data-testid="machine-card"][.//h3[normalize-space(.)="Alpha"]]';
  await shown(By.xpath(`${alpha}//*[normalize-space(.)="3 to check"]`));
  await press(await shown(By.xpath(`${alpha}//button[normalize-space(.)="Show details"]`)));
  await shown(By.xpath(`${alpha}//*[normalize-space(text())="Stopped by the ransomware guard; waiting for review"]`));
  await shown(By.xpath(`${alpha}//*[starts-with(normalize-space(text()), "PostgreSQL · backup@db:5432 · ledger → /")]`));
  await photograph('reports-overview-en');
  await click('Refresh');
  await shown(By.xpath(`${alpha}//button[normalize-space(.)="Hide details"]`));
});

scenario('the overview is exported as CSV that spreadsheets read as text', async () => {
  const formula = '=HYPERLINK("http://127.0.0.1/x","Open me")';
  await putReport(formula, [], 'formula');
  await click('Refresh');
  await shown(By.xpath(`//div[@data-testid="machine-card"]//h3[normalize-space(.)='${formula}']`));
  const file = path.join(work, 'overview.csv');
  const answered = run('python3', [path.join(here, 'file_chooser.py'), 'save', 'Export the overview', file], { timeout: 40000 });
  await click('Export CSV');
  await answered;
  await toast('Overview saved');
  await driver.wait(async () => existsSync(file), WAIT, 'the CSV was not written');
  const text = readFileSync(file, 'utf8');
  assert.ok(text.startsWith('\uFEFF"Computer","Last report","Plan",'), 'the CSV does not start with a BOM and its header');
  const rows = text.slice(1).split('\r\n');
  assert.equal(rows.pop(), '', 'the last row does not end in CR LF');
  assert.ok(rows.every((row) => !row.includes('\n')), 'a row ends in a bare LF');
  // One header, the formula computer, Alpha's plan, alpha2, beta and this computer.
  assert.equal(rows.length, 6);
  assert.ok(rows[1].startsWith(`"'=HYPERLINK(""http://127.0.0.1/x"",""Open me"")",`), `the formula is not quoted as text: ${rows[1]}`);
  assert.match(rows[2], /^"Alpha","[^"]+","Accounts","database","encrypted",/);
});

scenario('the tab reads in Vietnamese', async () => {
  await driver.executeScript(`window.localStorage.setItem('kel-data-language', JSON.stringify({ state: { preference: 'vi', system: 'en' }, version: 0 }));`);
  await driver.navigate().refresh();
  await press(await shown(By.xpath('//button[@role="tab"][normalize-space(.)="Báo cáo tập trung"]')));
  await click('Tải bảng tổng quan');
  await shown(By.xpath('//div[@data-testid="machine-card"]//h3[normalize-space(.)="Front desk"]'));
  for (const english of ['All computers', 'Save and report now', 'Turn off', 'Export CSV', 'Show details', 'All good']) {
    const found = await driver.findElements(By.xpath(`//*[normalize-space(text())=${literal(english)}]`));
    assert.equal(found.length, 0, `"${english}" is still in English`);
  }
  await photograph('reports-overview-vi');
});
