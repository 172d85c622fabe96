// Takes the user guide's pictures of the real window against the S3 test server, each
// one in English and in Vietnamese, as PNG files under $KEL_GUIDE_PICTURES/<language>/.
// scripts/guide-pictures runs it and turns the files into the guide's WebP pictures.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { WAIT, pageHelpers, sidebarBucket } from './page.js';
import { awsClient, scenarios, serverEnv } from './s3.js';
import { startWindow } from './session.js';

const out = process.env.KEL_GUIDE_PICTURES;
if (!out) throw new Error('KEL_GUIDE_PICTURES names no folder (run scripts/guide-pictures)');
const s3 = serverEnv();

let session;
let driver;
let client;
const { shown, press, waitForText, click, photograph, typeInto } = pageHelpers(() => driver);
const scenario = scenarios(() => photograph('guide-pictures-failed'));

// The language buttons of the top bar are pressed from the page's side, so a picture of an
// open dialog is taken in both languages without closing it.
async function language(code) {
  const button = await driver.findElement(By.xpath(`//header//button[normalize-space(.)=${JSON.stringify(code)}]`));
  await driver.executeScript('arguments[0].click();', button);
}

async function shoot(name) {
  await photograph(name, path.join(out, 'en'));
  await language('VI');
  await photograph(name, path.join(out, 'vi'));
  await language('EN');
}

async function sidebar(label) {
  await press(await shown(By.xpath(`//div[@role="button"][normalize-space(.)=${JSON.stringify(label)}]`)));
}

const menuItem = (text) => shown(By.xpath(`//li[@role="menuitem"][normalize-space(.)=${JSON.stringify(text)}]`));
const labelled = (label) => shown(By.xpath(`//*[@aria-label=${JSON.stringify(label)}]`));

async function closeDialog() {
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await driver.wait(async () => (await driver.findElements(By.css('div[role="dialog"], div[role="presentation"].MuiPopover-root'))).length === 0,
    WAIT, 'the dialog stays open');
}

// Shoots the dialog that `open` opens, then closes it.
async function shootDialog(name, open) {
  await open();
  await shown(By.xpath('//div[@role="dialog"]'));
  await shoot(name);
  await closeDialog();
}

async function fileAction(file, action) {
  await press(await labelled(`Actions for ${file}`));
  await press(await menuItem(action));
}

before(async () => {
  for (const language of ['en', 'vi']) mkdirSync(path.join(out, language), { recursive: true });
  client = awsClient(s3);
  const notes = path.join(mkdtempSync(path.join(os.tmpdir(), 'kel-guide-')), 'notes.txt');
  writeFileSync(notes, 'Team notes\n\n- Quarterly figures are in reports/.\n- Signed contracts go to contracts/.\n- Office photos are in photos/.\n');
  const put = (bucket, key, body) => client.api('put-object', '--bucket', bucket, '--key', key, '--body', body);
  await client.api('create-bucket', '--bucket', 'team-documents');
  await client.api('create-bucket', '--bucket', 'website-assets');
  for (const key of ['reports/2026-q3.pdf', 'reports/2026-q4.pdf', 'reports/budget.xlsx', 'photos/office.jpg', 'contracts/supplier.docx', 'readme.txt'])
    await put('team-documents', key, notes);
  rmSync(path.dirname(notes), { recursive: true, force: true });
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 900 });
});

after(async () => {
  if (session) await session.stop();
  client?.dispose();
});

scenario('the first start and the profile dialog', async () => {
  await waitForText('Connect to K-EL Object Storage');
  await shoot('welcome');
  await click('Connect Account');
  await click('Create profile', { inDialog: true });
  await typeInto('Profile name', 'Company storage');
  await press(await shown(By.xpath('//div[@role="dialog"]//div[@role="combobox"]')));
  await press(await shown(By.xpath('//li[@role="option"][starts-with(normalize-space(.), "Other S3-compatible")]')));
  await typeInto('Endpoint URL', s3.S3_ENDPOINT);
  await typeInto('Access key ID', s3.S3_ACCESS_KEY);
  await typeInto('Secret access key', s3.S3_SECRET_KEY);
  await typeInto('Region', 'us-east-1');
  await press(await driver.findElement(By.xpath('//div[@role="dialog"]//h2')));
  await shoot('profile-manager');
  await click('Connect', { inDialog: true });
  await shown(By.xpath('//div[@role="dialog"]//p[normalize-space(.)="Company storage"]'));
  await press(await driver.findElement(By.xpath('//div[@role="dialog"]//button[@aria-label="close"]')));
  await driver.wait(async () => (await driver.findElements(By.css('div[role="dialog"]'))).length === 0, WAIT);
});

scenario('home, the buckets and the file list', async () => {
  await shown(sidebarBucket('team-documents'));
  await shoot('home');
  await click('List All Buckets');
  await waitForText('website-assets');
  await shoot('buckets');
  await press(await shown(sidebarBucket('team-documents')));
  await waitForText('readme.txt');
  await shoot('main-window');
  const folder = await shown(By.xpath('//table//*[normalize-space(text())="reports/" or normalize-space(text())="reports"]'));
  await driver.actions().doubleClick(folder).perform();
  await waitForText('budget.xlsx');
  await shoot('bucket');
});

scenario('working with files', async () => {
  await press(await shown(sidebarBucket('team-documents')));
  await waitForText('readme.txt');
  await press(await labelled('Actions for readme.txt'));
  await menuItem('Properties');
  await shoot('file-menu');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await shootDialog('properties', () => fileAction('readme.txt', 'Properties'));
  await shootDialog('permissions', () => fileAction('readme.txt', 'Permissions'));
  await shootDialog('share', () => fileAction('readme.txt', 'Get Presigned URL'));
  await shootDialog('versions', async () => press(await labelled('Version history')));
  await shootDialog('new-folder', () => click('New Folder'));
  await click('Upload');
  await menuItem('Files');
  await shoot('upload');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await shootDialog('url-import', async () => {
    await click('Upload');
    await press(await menuItem('Import from URLs'));
  });
  await shootDialog('folder-sync', async () => {
    await click('Upload');
    await press(await menuItem('Sync local folder...'));
  });
  const filter = await labelled('Search current folder...');
  await filter.sendKeys('read');
  await waitForText('readme.txt');
  await shoot('search');
  await filter.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await press(await shown(By.xpath('//table//button[@aria-label="Preview"]')));
  await shown(By.xpath('//div[@role="dialog"]'));
  await shoot('preview');
  await closeDialog();
  await shootDialog('rename', () => fileAction('readme.txt', 'Rename'));
  await shootDialog('delete', () => fileAction('readme.txt', 'Delete'));
  await press(await labelled('Add bucket root to Favorites'));
  await press(await shown(By.xpath('//header//div[@role="combobox"]')));
  await shown(By.xpath('//li[@role="option"]'));
  await shoot('profiles');
  await closeDialog();
  const everywhere = await labelled('Search files in all buckets');
  await press(everywhere);
  await everywhere.sendKeys('2026', Key.ENTER);
  await shown(By.xpath('//table//tr[contains(normalize-space(.), "2026-q4.pdf")]'));
  await shoot('search-all');
  await sidebar('Favorites');
  await waitForText('team-documents');
  await shoot('favorites');
  await sidebar('Recent');
  await shoot('recent');
  await sidebar('Home');
  await click('List All Buckets');
  await shootDialog('create-bucket', () => click('Create bucket'));
});

scenario('downloads, backups and settings', async () => {
  await sidebar('Downloads');
  await driver.wait(until.urlContains('/downloads'), WAIT);
  await shoot('downloads');
  await sidebar('Backup');
  await waitForText('Backup & recovery');
  await shoot('backup-page');
  for (const [tab, name] of [['Restore', 'restore'], ['Central reports', 'reports'], ['History', 'backup-history']]) {
    await press(await shown(By.xpath(`//button[@role="tab"][normalize-space(.)=${JSON.stringify(tab)}]`)));
    await shoot(name);
  }
  await press(await shown(By.xpath('//button[@role="tab"][starts-with(normalize-space(.), "Connections")]')));
  await shoot('connections');
  await shootDialog('add-connection', () => click('Add connection'));
  await press(await shown(By.xpath('//button[@role="tab"][starts-with(normalize-space(.), "Plans")]')));
  await click('New plan');
  await shown(By.xpath('//div[@role="dialog"]'));
  await shoot('plan-editor');
  await click('Cancel', { inDialog: true });
  await sidebar('Settings');
  await driver.wait(until.urlContains('/settings'), WAIT);
  await shoot('settings');
  for (const [card, name] of [['Performance & Behavior', 'settings-performance'], ['Data & Storage', 'settings-data'], ['Updates', 'settings-updates']]) {
    await driver.executeScript('arguments[0].scrollIntoView({ block: "start" });', await waitForText(card));
    await shoot(name);
  }
  await sidebar('Guide');
  await waitForText('User guide');
  await shoot('guide');
  await shootDialog('about', () => sidebar('About'));
});

scenario('the editor and the dark theme', async () => {
  await press(await shown(sidebarBucket('team-documents')));
  await press(await shown(By.xpath('//table//tr[contains(normalize-space(.), "readme.txt")]//button[@aria-label="Edit"]')));
  await shown(By.xpath('//div[@role="dialog"]'));
  await shoot('edit');
  await closeDialog();
  // The theme goes from the system's to light, then to dark.
  for (let i = 0; i < 2; i++) await press(await labelled('Theme Settings'));
  await shoot('dark-theme');
});
