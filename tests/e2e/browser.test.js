// Drives the object browser in the real kel-data window against the S3 test server:
// a folder of 2,500 objects listed page by page, editing and saving a text object and
// the conflict message after an outside change, the version history of a versioned
// bucket, the picture viewer, a new folder with paste, rename and delete, and the page
// in Vietnamese. Screenshots go to the artifacts folder.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import { deflateSync } from 'node:zlib';
import path from 'node:path';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key, until } from 'selenium-webdriver';
import { WAIT, literal, pageHelpers, sidebarBucket } from './page.js';
import { awsClient, connectServer, scenarios, serverEnv } from './s3.js';
import { startWindow } from './session.js';

const artifacts = process.env.KEL_E2E_ARTIFACTS;
const s3 = serverEnv();
const suffix = Math.random().toString(16).slice(2, 10);
const plain = `kel-e2e-browse-${suffix}`;
const versioned = `kel-e2e-versions-${suffix}`;
const FOLDER_OBJECTS = 2500;

let session;
let driver;
let client;
let seedDir;
const { shown, press, waitForText, click, photograph, typeInto, found } = pageHelpers(() => driver);
const scenario = scenarios(() => photograph('failed'));

const footer = () => shown(By.css('[data-testid="listing-footer"]'));

async function footerSays(text) {
  await driver.wait(async () => (await (await footer()).getText()).startsWith(text), WAIT * 3, `the footer never read ${text}`);
}

async function rowMenu(name, item, actionsFor = 'Actions for') {
  await press(await shown(By.css(`button[aria-label="${actionsFor} ${name}"]`)));
  await press(await shown(By.xpath(`//li[@role="menuitem"][normalize-space(.)=${literal(item)}]`)));
}

async function openBucket(bucket) {
  await press(await shown(sidebarBucket(bucket)));
  await footer();
}

async function setEditorText(text) {
  await driver.wait(until.elementLocated(By.css('[data-testid="code-editor"] .monaco-editor')), WAIT * 2, 'the editor never came');
  await driver.executeScript('window.monaco.editor.getEditors()[0].setValue(arguments[0]);', text);
}

// A small gradient picture, so the viewer has something to zoom.
function gradientPng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const at = y * (width * 3 + 1) + 1 + x * 3;
      rows[at] = (x * 255) / width;
      rows[at + 1] = (y * 255) / height;
      rows[at + 2] = 160;
    }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  client = awsClient(s3);
  await client.api('create-bucket', '--bucket', plain);
  await client.api('create-bucket', '--bucket', versioned);
  await client.api('put-bucket-versioning', '--bucket', versioned, '--versioning-configuration', 'Status=Enabled');

  seedDir = mkdtempSync(path.join(os.tmpdir(), 'kel-e2e-seed-'));
  mkdirSync(path.join(seedDir, 'big'));
  for (let i = 0; i < FOLDER_OBJECTS; i++) writeFileSync(path.join(seedDir, 'big', `item-${String(i).padStart(5, '0')}.txt`), `${i}\n`);
  writeFileSync(path.join(seedDir, 'notes.txt'), 'first line\n');
  writeFileSync(path.join(seedDir, 'picture.png'), gradientPng(320, 200));
  await client.s3('cp', '--recursive', '--only-show-errors', seedDir, `s3://${plain}/`);

  const history = path.join(seedDir, 'history.txt');
  writeFileSync(history, 'version one\n');
  await client.api('put-object', '--bucket', versioned, '--key', 'history.txt', '--body', history);
  writeFileSync(history, 'version two\n');
  await client.api('put-object', '--bucket', versioned, '--key', 'history.txt', '--body', history);

  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 900 });
  await connectServer(driver, s3);
});

after(async () => {
  if (session) await session.stop();
  if (client) {
    await client.s3('rm', '--recursive', '--only-show-errors', `s3://${plain}/`).catch(() => {});
    await client.api('delete-bucket', '--bucket', plain).catch(() => {});
    const listed = JSON.parse((await client.api('list-object-versions', '--bucket', versioned).catch(() => '{}')) || '{}');
    for (const v of [...(listed.Versions ?? []), ...(listed.DeleteMarkers ?? [])])
      await client.api('delete-object', '--bucket', versioned, '--key', v.Key, '--version-id', v.VersionId).catch(() => {});
    await client.api('delete-bucket', '--bucket', versioned).catch(() => {});
    client.dispose();
  }
  if (seedDir) rmSync(seedDir, { recursive: true, force: true });
});

scenario('a folder of 2,500 objects lists page by page and loads more', async () => {
  await openBucket(plain);
  await press(await shown(By.xpath('//span[@role="link"][normalize-space(.)="big/"]')));
  await footerSays('1,000 items visible');
  await shown(By.xpath('//td//span[normalize-space(.)="item-00000.txt"]'));
  await photograph('browser-first-page-en');
  await click('Load more');
  await footerSays('2,000 items visible');
  // Scrolling to the end of the table asks for the last page by itself.
  await driver.executeScript(`document.querySelector('[data-virtuoso-scroller="true"]').scrollTop = 1e9;`);
  await footerSays('2,500 items visible');
  await driver.wait(async () => (await found(By.xpath('//button[normalize-space(.)="Load more"]')))?.length === 0,
    WAIT, 'Load more is still offered after the last page');
  await driver.executeScript(`document.querySelector('[data-virtuoso-scroller="true"]').scrollTop = 1e9;`);
  await shown(By.xpath('//td//span[normalize-space(.)="item-02499.txt"]'));
  await photograph('browser-all-pages-en');
});

scenario('a text object is edited and saved, and an outside change is reported as a conflict', async () => {
  await press(await shown(By.css('button[aria-label="Up"]')));
  await rowMenu('notes.txt', 'Edit');
  await setEditorText('first line\nsecond line\n');
  const services = await driver.executeScript(`const ts = window.monaco.languages.typescript ?? window.monaco.typescript;
    return [ts.typescriptDefaults.modeConfiguration, ts.javascriptDefaults.modeConfiguration]
      .map((mode) => [mode.completionItems, mode.hovers, mode.diagnostics, mode.inlayHints]);`);
  assert.deepEqual(services, [[false, false, false, false], [false, false, false, false]], 'the script services are off');
  await click('Save Changes', { inDialog: true });
  await waitForText('File Saved');
  const saved = path.join(seedDir, 'saved.txt');
  await client.api('get-object', '--bucket', plain, '--key', 'notes.txt', saved);
  assert.equal(readFileSync(saved, 'utf8'), 'first line\nsecond line\n', 'the server holds the saved text');
  await photograph('editor-saved-en');

  const outside = path.join(seedDir, 'outside.txt');
  writeFileSync(outside, 'changed elsewhere\n');
  await client.api('put-object', '--bucket', plain, '--key', 'notes.txt', '--body', outside);
  await setEditorText('first line\nsecond line\nthird line\n');
  await click('Save Changes', { inDialog: true });
  // The back end's sentence, after the prefix of its error kind.
  await shown(By.xpath(`//div[@role="dialog"]//div[contains(@class,"MuiAlert-message")][contains(., ${literal('This object has changed since it was opened. Copy your edits, then reopen it before saving.')})]`));
  await client.api('get-object', '--bucket', plain, '--key', 'notes.txt', saved);
  assert.equal(readFileSync(saved, 'utf8'), 'changed elsewhere\n', 'the outside change is kept');
  await photograph('editor-conflict-en');
  // Reloading takes the server's text and keeps the edits on the clipboard.
  await click('Reload from server', { inDialog: true });
  await driver.wait(
    async () => (await driver.executeScript('return window.monaco.editor.getEditors()[0]?.getValue()')) === 'changed elsewhere\n',
    WAIT,
    'the editor never showed the server text',
  );
  await click('Cancel', { inDialog: true });
  await press(await shown(By.xpath('//div[@role="dialog"]//button[@aria-label="close"]')));
});

scenario('the version history of a versioned bucket lists every version', async () => {
  await openBucket(versioned);
  await rowMenu('history.txt', 'Version history');
  await shown(By.xpath('//table[@aria-label="Object versions"]'));
  await waitForText('Current');
  await waitForText('Older version');
  const rows = await driver.findElements(By.xpath('//table[@aria-label="Object versions"]/tbody/tr'));
  assert.equal(rows.length, 2, 'both versions are listed');
  await photograph('version-history-en');
  await press(await shown(By.xpath('//div[@role="dialog"]//button[normalize-space(.)="Close"]')));
});

scenario('a picture opens in the full-screen viewer and zooms', async () => {
  await openBucket(plain);
  await rowMenu('picture.png', 'Preview');
  const level = await shown(By.css('[aria-label="Zoom level"]'));
  assert.equal(await level.getText(), '100%', 'a picture smaller than the window fits at its own size');
  await press(await shown(By.css('button[aria-label="Zoom in (+)"]')));
  await driver.wait(async () => (await level.getText()) === '140%', WAIT, 'the zoom-in button does not zoom');
  await photograph('image-viewer-en');
  await press(await shown(By.css('button[aria-label="Close viewer"]')));
});

const folderLink = (name) => By.xpath(`//span[@role="link"][normalize-space(.)=${literal(name)}]`);
const fileCell = (name) => By.xpath(`//td//span[normalize-space(.)=${literal(name)}]`);

async function noDialog() {
  await driver.wait(async () => (await found(By.css('div[role="dialog"]')))?.length === 0, WAIT, 'the dialog stays open');
}

async function serverKeys(prefix) {
  const listed = JSON.parse((await client.api('list-objects-v2', '--bucket', plain, '--prefix', prefix)) || '{}');
  return (listed.Contents ?? []).map((o) => o.Key).sort();
}

scenario('a folder is made, an object copied into it and renamed, and the folder deleted', async () => {
  await openBucket(plain);
  await click('New Folder');
  await typeInto('Folder Name', 'made');
  await click('Create', { inDialog: true });
  await noDialog();
  await shown(folderLink('made/'));

  // The checkbox's input is see-through over its box: the box takes the click.
  await press(await shown(By.xpath('//input[@aria-label="Select notes.txt"]/parent::span')));
  await driver.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
  await waitForText('Copied 1 item');
  await press(await shown(folderLink('made/')));
  await footerSays('0 items visible');
  await driver.actions().keyDown(Key.CONTROL).sendKeys('v').keyUp(Key.CONTROL).perform();
  await shown(fileCell('notes.txt'));
  assert.deepEqual(await serverKeys('made/'), ['made/', 'made/notes.txt']);

  await rowMenu('notes.txt', 'Rename');
  await typeInto('New Name', 'renamed.txt');
  await click('Rename', { inDialog: true });
  await noDialog();
  await shown(fileCell('renamed.txt'));
  assert.deepEqual(await serverKeys('made/'), ['made/', 'made/renamed.txt']);
  await photograph('browser-pasted-renamed-en');

  await press(await shown(By.css('button[aria-label="Up"]')));
  await rowMenu('made', 'Delete');
  await photograph('delete-confirmation-en');
  await click('Delete', { inDialog: true });
  await noDialog();
  await driver.wait(async () => (await found(folderLink('made/')))?.length === 0, WAIT, 'the folder stays listed');
  assert.deepEqual(await serverKeys('made/'), []);
});

scenario('the object browser speaks Vietnamese', async () => {
  await openBucket(plain);
  await click('VI');
  await waitForText('Thư mục mới');
  await driver.wait(async () => (await (await footer()).getText()).includes('mục đang hiện'), WAIT, 'the footer stays in English');
  await photograph('browser-vi');
  await rowMenu('notes.txt', 'Thuộc tính', 'Thao tác cho');
  await waitForText('Thuộc tính: notes.txt');
  await photograph('properties-vi');
});
