// Reads the user guide in the real kel-data window: F1 (and not Ctrl+F1), the sidebar's
// "Guide" reopening the last section read, the backup page's help button, the switch to
// Vietnamese, searching without accents, a picture at full size, the first and last
// sections, and the Help menu's entry. Screenshots go to the artifacts folder.
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { promisify } from 'node:util';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key } from 'selenium-webdriver';
import { WAIT, literal, pageHelpers } from './page.js';
import { scenarios } from './s3.js';
import { startWindow } from './session.js';

const artifacts = process.env.KEL_E2E_ARTIFACTS;

let session;
let driver;
const { shown, press, waitForText, click, photograph, found } = pageHelpers(() => driver);
const scenario = scenarios(() => photograph('guide-failed'));

const sectionHeading = () => shown(By.xpath('//article//h2'));
async function showsSection(title) {
  await driver.wait(async () => (await (await sectionHeading()).getText()) === title, WAIT, `the guide does not show ${title}`);
}
const path = () => driver.executeScript('return window.location.pathname;');
const steps = (name) => `//nav[@aria-label=${literal(name)}]`;
const stepButtons = async (name, label) =>
  driver.findElements(By.xpath(`${steps(name)}//button[.//span[normalize-space(.)=${literal(label)}]]`));

async function sidebar(label) {
  await press(await shown(By.xpath(`//div[@role="button"][normalize-space(.)=${literal(label)}]`)));
}

async function contentsEntry(text) {
  await press(await shown(By.xpath(`//nav[@aria-label=${literal(text.nav)}]//div[@role="button"][normalize-space(.)=${literal(text.entry)}]`)));
}

async function search(text) {
  const field = await shown(By.xpath('//input[@aria-label="Tìm trong hướng dẫn"]'));
  await press(field);
  await field.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  if (text) await field.sendKeys(text);
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 900 });
});

after(async () => {
  if (session) await session.stop();
});

scenario('F1 opens the first section, Ctrl+F1 does not', async () => {
  await waitForText('Connect to K-EL Object Storage');
  const body = await driver.findElement(By.css('body'));
  await body.sendKeys(Key.chord(Key.CONTROL, Key.F1));
  await driver.sleep(300);
  assert.equal(await path(), '/');
  await body.sendKeys(Key.F1);
  await showsSection('1.1 What K-EL Secure Data does');
  assert.equal(await path(), '/guide');
  assert.equal((await stepButtons('Previous and next section', 'Previous')).length, 0, 'the first section has no Previous');
  assert.equal((await stepButtons('Previous and next section', 'Next')).length, 1);
  await photograph('guide-first-section');
});

scenario('the sidebar\'s Guide opens the section read last', async () => {
  await contentsEntry({ nav: 'Contents', entry: '3.4 Follow transfers' });
  await showsSection('3.4 Follow transfers');
  await sidebar('Backup');
  await waitForText('Backup & recovery');
  await sidebar('Guide');
  await showsSection('3.4 Follow transfers');
});

scenario('the backup page\'s help button opens the backup overview', async () => {
  await sidebar('Backup');
  await press(await shown(By.xpath('//h1//button[@aria-label="Open the guide"]')));
  await showsSection('6.1 3-2-1 backup at a glance');
});

scenario('switching to Vietnamese keeps the section', async () => {
  await click('VI');
  await showsSection('6.1 Sao lưu 3-2-1 trong nháy mắt');
  await photograph('guide-vietnamese');
});

scenario('"sao luu" finds sections with "sao lưu", a blank query shows the contents', async () => {
  await search('sao luu');
  const results = await driver.findElements(By.xpath('//nav[@aria-label="Mục lục"]//div[@role="button"]'));
  assert.ok(results.length > 3, `only ${results.length} results`);
  for (const result of results.slice(0, 5)) assert.match((await result.getText()).toLowerCase(), /sao lưu/);
  await photograph('guide-search');
  await search('   ');
  await waitForText('1. Bắt đầu');
  await search('');
});

scenario('a picture opens at full size and closes with Close', async () => {
  await contentsEntry({ nav: 'Mục lục', entry: '1.3 Kết nối K-EL Object Storage' });
  const picture = await shown(By.xpath('//article//img'));
  await driver.wait(async () => driver.executeScript('return arguments[0].complete && arguments[0].naturalWidth > 0;', picture), WAIT,
    'the picture does not load');
  await press(picture);
  const dialog = await shown(By.xpath('//div[@role="dialog"]//img'));
  assert.ok(await driver.executeScript('return arguments[0].naturalWidth > 0;', dialog));
  await photograph('guide-picture');
  await click('Đóng', { inDialog: true });
  await driver.wait(async () => (await found(By.css('div[role="dialog"]')))?.length === 0, WAIT, 'the dialog stays open');
});

scenario('the last section has no Next', async () => {
  await contentsEntry({ nav: 'Mục lục', entry: '8.3 Nhận hỗ trợ' });
  await showsSection('8.3 Nhận hỗ trợ');
  assert.equal((await stepButtons('Mục trước và mục sau', 'Tiếp')).length, 0, 'the last section has no Next');
  assert.equal((await stepButtons('Mục trước và mục sau', 'Trước')).length, 1);
});

scenario('the Help menu\'s guide entry opens the guide', async () => {
  await sidebar('Cài đặt');
  await driver.wait(async () => (await path()) === '/settings', WAIT);
  // The window's menu bar is the application's menu model; its entries are the application's actions on the session bus.
  await promisify(execFile)('gdbus', [
    'call', '--session', '--dest', 'cloud.kel.data', '--object-path', '/cloud/kel/data',
    '--method', 'org.gtk.Actions.Activate', 'menu-item', "[<'help-guide'>]", '{}',
  ]);
  await showsSection('8.3 Nhận hỗ trợ');
  assert.equal(await path(), '/guide');
});
