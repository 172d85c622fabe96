// Drives the settings, uploads and downloads pages and the quick-upload dialog in the real
// kel-data window against the S3 test server: a file handed over by a second start is
// uploaded through the dialog and reaches "Completed" on the uploads page, a bandwidth
// limit set on the settings page is still there after a restart, and the settings page
// switches the interface to Vietnamese. At 800x600 the uploads table reads whole in both
// languages, and the open transfer list leaves the bucket page two thirds of the room, in which
// the page shows whole with three rows of its table at least.
// Screenshots go to the artifacts folder.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key } from 'selenium-webdriver';
import { WAIT, literal, pageHelpers, sidebarBucket } from './page.js';
import { awsClient, invoke, scenarios, serverEnv } from './s3.js';
import { startWindow } from './session.js';

const artifacts = process.env.KEL_E2E_ARTIFACTS;
const suffix = Math.random().toString(16).slice(2, 10);
const bucket = `kel-e2e-pages-${suffix}`;
const fileName = `report-${suffix}.bin`;
const UPLOAD_WAIT = 60000;

let session;
let driver;
let work;
const { shown, press, waitForText, click, photograph, found } = pageHelpers(() => driver);

const s3 = serverEnv();
let client;
const aws = (...args) => client.api(...args);
const scenario = scenarios(() => photograph('pages-failed'));

// The sidebar entry or page link with this text (list entries are not <button> elements).
async function openEntry(text) {
  await press(await shown(By.xpath(`//*[@role="button" or self::button][normalize-space(.)=${literal(text)}]`)));
}

async function heading(text) {
  return shown(By.xpath(`//h1[normalize-space(.)=${literal(text)}]`));
}

// The input of the text field labelled `label`.
async function field(label) {
  const labelElement = await shown(By.xpath(`//label[normalize-space(.)=${literal(label)}]`));
  return shown(By.id(await labelElement.getAttribute('for')));
}

async function typeInto(input, text) {
  await press(input);
  await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await input.sendKeys(text);
  await driver.wait(async () => (await input.getAttribute('value')) === text, WAIT, `the field did not take ${text}`);
}

async function choose(labelledBy, option) {
  await press(await shown(By.xpath(`//div[@role="combobox"][contains(@aria-labelledby, ${literal(labelledBy)})]`)));
  await press(await shown(By.xpath(`//li[@role="option"][normalize-space(.)=${literal(option)}]`)));
}

// With the transfer panel open over the folder of the upload, every cell of the table, every item of
// a row menu and every button of a dialog must be the topmost element where it is drawn, in a small
// and a large window.
async function nothingUnderThePanel(language, texts) {
  const origin = await driver.executeScript('return location.origin');
  // A disabled button lets the point through to what holds it, so only the panel counts as covering.
  const covered = `return [...document.querySelectorAll(arguments[0])].filter((item) => {
      const box = item.getBoundingClientRect();
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return !top || top.closest('[data-testid="transfer-panel"]') !== null;
    }).map((item) => item.textContent || item.getAttribute('aria-label'));`;
  // Downloads of the file enough to fill the list: the open list at its tallest.
  const { id: expectedProfileId } = await invoke(driver, 'get_active_profile', {});
  for (let i = 0; i < 8; i++) {
    await invoke(driver, 'queue_download', { bucketName: bucket, bucketRegion: 'us-east-1', key: `inbox/${fileName}`,
      localPath: path.join(work, `${language}-copy-${i}.bin`), totalBytes: 0, expectedProfileId });
  }
  for (const [width, height] of [[800, 600], [1920, 1080]]) {
    await driver.manage().window().setRect({ width, height });
    await driver.get(`${origin}/bucket?name=${bucket}&region=us-east-1&prefix=inbox%2F`);
    const panel = await shown(By.css('[data-testid="transfer-panel"]'));
    const expand = await panel.findElements(By.css(`button[aria-label=${literal(texts.expand)}]`));
    if (expand.length > 0) await press(expand[0]);
    const row = await shown(By.css(`tr[data-key="inbox/${fileName}"]`));
    assert.deepEqual(await driver.executeScript(covered, 'tr[data-key] td'), [], `table cells are covered at ${width}x${height}`);
    // The open list leaves the bucket page at least two thirds of the room between the tab bar and the
    // status bar, and the page shows whole in it: nothing below its table is scrolled out of sight, and
    // the table itself has room for three rows or more.
    const room = await driver.executeScript(`
      const main = document.querySelector('main');
      const page = main.getBoundingClientRect();
      const table = main.querySelector('[data-virtuoso-scroller="true"]').getBoundingClientRect();
      const head = main.querySelector('thead').getBoundingClientRect();
      const row = main.querySelector('tr[data-key]').getBoundingClientRect();
      return { page: Math.round(page.height), room: Math.round(document.querySelector('footer').getBoundingClientRect().top - page.top),
        hidden: main.scrollHeight - main.clientHeight, rows: Math.floor((Math.min(table.bottom, page.bottom) - head.bottom) / row.height) };`);
    assert.ok(room.page * 3 >= room.room * 2, `the bucket page keeps ${room.page} of ${room.room} pixels at ${width}x${height}`);
    assert.ok(room.hidden <= 0 && room.rows >= 3,
      `the bucket page hides ${room.hidden} pixels and its table shows ${room.rows} rows at ${width}x${height}`);
    await press(await row.findElement(By.css('td.actions button:last-child')));
    await shown(By.css('[role="menuitem"]'));
    assert.deepEqual(await driver.executeScript(covered, '[role="menuitem"]'), [], `row menu items are covered at ${width}x${height}`);
    await photograph(`bucket-menu-panel-${width}x${height}-${language}`);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await click(texts.newFolder);
    await shown(By.css('[role="dialog"] button'));
    assert.deepEqual(await driver.executeScript(covered, '[role="dialog"] button'), [], `dialog buttons are covered at ${width}x${height}`);
    await photograph(`bucket-dialog-panel-${width}x${height}-${language}`);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
  }
  await driver.manage().window().setRect({ width: 1400, height: 900 });
}

// At 800x600 the transfer table fits the window, every status chip and heading reads whole and no date takes more than two lines.
async function transfersReadAt800x600(page) {
  await driver.manage().window().setRect({ width: 800, height: 600 });
  const lines = (cell) => `new Set([...(() => { const r = document.createRange(); r.selectNodeContents(${cell}); return r.getClientRects(); })()]
      .filter((box) => box.width > 0).map((box) => Math.round(box.top))).size`;
  const unreadable = await driver.wait(async () => {
    const found = await driver.executeScript(`
      const rows = [...document.querySelectorAll('tbody tr')].filter((row) => row.children.length === 9);
      if (rows.length === 0) return null;
      const chips = [...document.querySelectorAll('tbody .MuiChip-label')]
        .filter((label) => label.scrollWidth > label.clientWidth + 1).map((label) => label.textContent);
      const dates = rows.flatMap((row) => [row.children[5], row.children[6]])
        .filter((cell) => ${lines('cell')} > 2).map((cell) => cell.textContent);
      const headings = [...document.querySelectorAll('thead th')]
        .filter((cell) => cell.scrollWidth > cell.clientWidth).map((cell) => cell.textContent);
      const scroller = document.querySelector('[data-virtuoso-scroller="true"]');
      return { chips, dates, headings, sideways: scroller.scrollWidth > scroller.clientWidth + 1 };`);
    return found;
  }, WAIT, 'the transfer table shows no rows');
  await photograph(`${page}-800x600`);
  assert.deepEqual(unreadable, { chips: [], dates: [], headings: [], sideways: false },
    `${page}: cut chips or headings, dates over three lines or a table wider than the window at 800x600`);
  await driver.manage().window().setRect({ width: 1400, height: 900 });
}

async function openWindow() {
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 900 });
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  rmSync(path.join(artifacts, 'pages-failed.png'), { force: true });
  work = mkdtempSync(path.join(os.tmpdir(), 'kel-e2e-pages-'));
  client = awsClient(s3);
  writeFileSync(path.join(work, fileName), randomBytes(3 * 1024 * 1024));
  await aws('create-bucket', '--bucket', bucket);
  await openWindow();
});

after(async () => {
  if (session) await session.stop();
  if (work) {
    await aws('delete-object', '--bucket', bucket, '--key', `inbox/${fileName}`).catch(() => {});
    await aws('delete-bucket', '--bucket', bucket).catch(() => {});
    rmSync(work, { recursive: true, force: true });
  }
  client?.dispose();
});

scenario('a profile for the test server is saved through the page API', async () => {
  // The profile dialog has its own test; here the profile is only the starting point.
  const failure = await driver.executeAsyncScript(
    `const [endpoint, key, secret, done] = arguments;
     const shell = window.kelShell;
     shell.invoke('add_profile', { profile: { name: 'RGW test server', region: 'us-east-1', path_style: true, is_default: false,
         credential_type: { type: 'CustomEndpoint', endpoint_url: endpoint, access_key_id: key, secret_access_key: secret } } })
       .then((profile) => shell.invoke('set_active_profile', { id: profile.id }))
       .then(() => done(null), (error) => done(String(error)));`,
    s3.S3_ENDPOINT,
    s3.S3_ACCESS_KEY,
    s3.S3_SECRET_KEY,
  );
  assert.equal(failure, null);
  await driver.navigate().refresh();
  await shown(sidebarBucket(bucket));
});

scenario('the settings page shows its sections and keeps a bandwidth limit', async () => {
  await openEntry('Settings');
  await heading('Settings');
  await waitForText('Performance & Behavior');
  await photograph('settings-en');
  const limit = await field('Limit (KiB/s)');
  await typeInto(limit, '63');
  const apply = await shown(By.xpath('//button[normalize-space(.)="Apply"]'));
  assert.equal(await apply.isEnabled(), false, '63 KiB/s is refused');
  await typeInto(limit, '512');
  await click('Apply');
  await waitForText('Bandwidth limit saved');
});

scenario('a file handed to a second start is uploaded through the dialog and completes', async () => {
  const second = spawn(process.env.KEL_E2E_BINARY, ['--upload', path.join(work, fileName)], { stdio: 'ignore', env: process.env });
  await new Promise((resolve, reject) => {
    second.once('exit', resolve);
    second.once('error', reject);
  });
  await shown(By.xpath('//div[@role="dialog"]//h2[normalize-space(.)="Upload with K-EL Secure Data"]'));
  await waitForText(fileName);
  await choose('quick-upload-bucket', bucket);
  const folder = await field('New folder');
  await folder.sendKeys('inbox', Key.ENTER);
  await waitForText(`s3://${bucket}/inbox/`);
  await photograph('quick-upload-dialog-en');
  await click('Upload', { inDialog: true });
  await driver.wait(async () => (await found(By.css('div[role="dialog"]')))?.length === 0, WAIT,
    'the dialog stays open');

  await openEntry('Home');
  await openEntry('Open Uploads');
  await heading('Uploads');
  const row = await shown(By.xpath(`//tr[.//p[normalize-space(.)=${literal(fileName)}]]`));
  await driver.wait(
    async () => (await found(By.xpath('.//span[normalize-space(.)="Completed"]'), row))?.length > 0,
    UPLOAD_WAIT,
    'the upload does not reach Completed',
  );
  await shown(By.xpath(`//tr[.//p[normalize-space(.)=${literal(fileName)}]]//span[normalize-space(.)="100%"]`));
  await photograph('uploads-completed-en');
  await transfersReadAt800x600('uploads-en');
  const head = JSON.parse(await aws('head-object', '--bucket', bucket, '--key', `inbox/${fileName}`));
  assert.equal(head.ContentLength, 3 * 1024 * 1024, 'the server holds the whole file');

  await openEntry('Downloads');
  await heading('Downloads');
  await waitForText('No downloads yet');
  await photograph('downloads-empty-en');
  await nothingUnderThePanel('en', { expand: 'Expand transfers', newFolder: 'New Folder' });
});

scenario('the bandwidth limit is still set after a restart', async () => {
  await session.stop();
  session = null;
  await openWindow();
  await shown(sidebarBucket(bucket));
  await openEntry('Settings');
  await heading('Settings');
  const limit = await field('Limit (KiB/s)');
  await driver.wait(async () => (await limit.getAttribute('value')) === '512', WAIT, 'the limit was not kept');
  // The finished upload is read back from the transfer journal.
  await openEntry('Home');
  await openEntry('Open Uploads');
  await shown(By.xpath(`//tr[.//p[normalize-space(.)=${literal(fileName)}]]//span[normalize-space(.)="Completed"]`));
});

scenario('the settings page switches the interface to Vietnamese', async () => {
  await openEntry('Settings');
  await heading('Settings');
  await choose('settings-language', 'Tiếng Việt');
  await heading('Cài đặt');
  await waitForText('Hiệu năng & hành vi');
  await photograph('settings-vi');
  const stored = await driver.executeScript("return window.localStorage.getItem('kel-data-language');");
  assert.equal(JSON.parse(stored).state.preference, 'vi');
  await openEntry('Trang chủ');
  await openEntry('Mở Tải lên');
  await heading('Tải lên');
  await shown(By.xpath(`//tr[.//p[normalize-space(.)=${literal(fileName)}]]//span[normalize-space(.)="Hoàn tất"]`));
  await photograph('uploads-vi');
  await transfersReadAt800x600('uploads-vi');
  await nothingUnderThePanel('vi', { expand: 'Mở rộng danh sách truyền', newFolder: 'Thư mục mới' });
});
