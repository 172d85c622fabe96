// Takes the user guide's pictures of the real window against the S3 test server (backup plans
// also run into folders of this computer, and cloud drives sign in to the stand-in services of
// tests/peers/cloud-drive), each one in English and in Vietnamese, as PNG files under
// $KEL_GUIDE_PICTURES/<language>/.
// scripts/guide-pictures runs it and turns the files into the guide's WebP pictures.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { startCloudDrive } from './cloud_drive.js';
import { WAIT, chooseInDialog, literal, pageHelpers, sidebarBucket } from './page.js';
import { awsClient, invoke, scenarios, serverEnv } from './s3.js';
import { startWindow } from './session.js';
import { startTestCollector } from './test_collector.js';

const out = process.env.KEL_GUIDE_PICTURES;
if (!out) throw new Error('KEL_GUIDE_PICTURES names no folder (run scripts/guide-pictures)');
const s3 = serverEnv();
const RUN_WAIT = 120000;
// The folders the backup pictures show: one fixed, neutral place, so no path of this machine
// and no random name appears in them.
const place = path.join(os.tmpdir(), 'kel-guide');
const folder = (...parts) => path.join(place, ...parts);
const keyFile = folder('Keys', 'office-documents.kelkey');
const DOCUMENTS = [
  'Budget 2026.xlsx', 'Board minutes.docx', 'Price list.pdf', 'Staff handbook.pdf', 'Supplier contract.docx',
  'Tax return 2025.pdf', 'Payroll March.xlsx', 'Payroll April.xlsx', 'Invoices Q1.zip', 'Invoices Q2.zip',
  'Logo.png', 'Office plan.pdf', 'Insurance policy.pdf', 'Customer list.csv', 'Sales report.xlsx',
  'Meeting notes.txt', 'Lease agreement.pdf', 'Bank statements.zip', 'Project timeline.xlsx', 'Brochure.pdf',
];
// The key file's open dialog has no title of its own, so it carries the program's name.
const KEY_CHOOSER = 'kel-data';

let cloudDrive;
let collector;
let session;
let driver;
let client;
const { shown, settle, press, waitForText, click, photograph, typeInto, field, found } = pageHelpers(() => driver);
const scenario = scenarios(() => photograph('guide-pictures-failed'));

// The language buttons of the top bar are pressed from the page's side, so a picture of an
// open dialog is taken in both languages without closing it.
async function language(code) {
  const button = await driver.findElement(By.xpath(`//header//button[normalize-space(.)=${JSON.stringify(code)}]`));
  await driver.executeScript('arguments[0].click();', button);
}

async function shoot(name) {
  // Toasts of earlier steps would cover what the picture is about.
  await driver.executeScript(`document.querySelectorAll('.MuiAlert-filled button[aria-label="close"]').forEach((b) => b.click());`);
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
  await driver.wait(async () => (await found(By.css('div[role="dialog"], div[role="presentation"].MuiPopover-root')))?.length === 0,
    WAIT, 'the dialog stays open');
}

// Shoots the dialog that `open` opens, then closes it.
async function shootDialog(name, open) {
  await open();
  await shown(By.xpath('//div[@role="dialog"]'));
  await shoot(name);
  await closeDialog();
}

/** Calls a back-end command through the page API, as the page itself does. */
const call = (command, args = {}) => invoke(driver, command, args);

// Files of about `size` bytes that start as their kind of file does: the ransomware guard takes
// a document without its usual start for one that was encrypted.
const HEADS = { pdf: '%PDF-1.7\n', png: '\x89PNG\r\n\x1a\n', zip: 'PK\x03\x04', docx: 'PK\x03\x04', xlsx: 'PK\x03\x04' };
function writeFiles(into, names, size) {
  mkdirSync(into, { recursive: true });
  for (const name of names) {
    const line = `${name}: figures, notes and names of the office.\n`;
    const head = Buffer.from(HEADS[path.extname(name).slice(1)] ?? '', 'latin1');
    writeFileSync(path.join(into, name), Buffer.concat([head, Buffer.from(line.repeat(Math.ceil(size / line.length)))]));
  }
}

const card = (name) => `//div[@data-testid="plan-card"][.//h6[normalize-space(.)=${literal(name)}]]`;

async function tab(name) {
  await press(await shown(By.xpath(`//button[@role="tab"][starts-with(normalize-space(.), ${literal(name)})]`)));
}

// The page scrolls inside the frame, so a button further down is scrolled to first.
async function pressInView(locator) {
  const element = await shown(locator);
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', element);
  await press(element);
}

async function chooseFolderButton(n) {
  return shown(By.xpath(`(//div[@role="dialog"]//button[normalize-space(.)="Choose folder"])[${n}]`));
}

async function choose(label, option) {
  await press(await shown(By.xpath(`//div[@role="dialog"]//label[normalize-space(.)=${literal(label)}]/following-sibling::div//div[@role="combobox"]`)));
  await press(await shown(By.xpath(`//li[@role="option"][starts-with(normalize-space(.), ${literal(option)})]`)));
}

async function switchProfile(name) {
  await press(await shown(By.xpath('//header//div[@role="combobox"]')));
  await press(await shown(By.xpath(`//li[@role="option"][starts-with(normalize-space(.), ${literal(name)})]`)));
  await shown(By.xpath(`//header//div[@role="combobox"][starts-with(normalize-space(.), ${literal(name)})]`));
  await driver.wait(async () => {
    // Options that vanish while they are read are a menu still closing.
    const options = await driver.findElements(By.css('[role="option"]')).catch(() => null);
    if (!options) return false;
    for (const option of options) if (await option.isDisplayed().catch(() => false)) return false;
    return true;
  }, WAIT, 'the profile menu stays open');
  await settle();
  // The switch re-draws the page under the closing menu; once in a run its empty layer stayed
  // over the sidebar, and Escape takes it away.
  if ((await driver.findElements(By.css('.MuiPopover-root, .MuiBackdrop-root'))).length > 0) {
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await settle();
  }
}

// Leaves a dialog without saving; an editor holding changes asks first, and they are dropped.
async function cancel() {
  await click('Cancel', { inDialog: true });
  await settle();
  const discard = await found(By.xpath('//div[@role="dialog"]//button[normalize-space(.)="Discard changes"]'));
  if (discard?.length) await press(discard[0]);
}

async function noDialog() {
  await driver.wait(async () => (await found(By.css('div[role="dialog"]')))?.length === 0, WAIT, 'the dialog stays open');
}

// Waits until every destination of the plan named `name` has finished its last run.
async function finished(name) {
  await driver.wait(async () => {
    const plan = (await call('sync_list_jobs')).find((job) => job.spec.name === name);
    return plan && plan.running.length === 0 && plan.targets.length === plan.spec.targets.length
      && plan.targets.every((state) => state.last_run && state.last_run.status === 'completed');
  }, RUN_WAIT, `${name} did not complete`);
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
  await client.api('create-bucket', '--bucket', 'office-backup');
  rmSync(path.dirname(notes), { recursive: true, force: true });
  rmSync(place, { recursive: true, force: true });
  mkdirSync(place, { recursive: true });
  cloudDrive = await startCloudDrive(mkdtempSync(path.join(os.tmpdir(), 'kel-guide-cloud-')));
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 900 });
});

after(async () => {
  if (session) await session.stop();
  cloudDrive?.kill();
  collector?.stop();
  client?.dispose();
  rmSync(place, { recursive: true, force: true });
  if (process.env.CLOUD_MOCK_OUT) rmSync(path.dirname(process.env.CLOUD_MOCK_OUT), { recursive: true, force: true });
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
  await driver.wait(async () => (await found(By.css('div[role="dialog"]')))?.length === 0, WAIT);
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
  for (const [label, name] of [['Restore', 'restore'], ['Central reports', 'reports']]) {
    await press(await shown(By.xpath(`//button[@role="tab"][normalize-space(.)=${JSON.stringify(label)}]`)));
    await shoot(name);
  }
  await press(await shown(By.xpath('//button[@role="tab"][starts-with(normalize-space(.), "Connections")]')));
  await shoot('connections');
  await shootDialog('add-connection', () => click('Add connection'));
  await press(await shown(By.xpath('//button[@role="tab"][starts-with(normalize-space(.), "Plans")]')));
  await click('New plan');
  await shown(By.xpath('//div[@role="dialog"]'));
  await shoot('plan-editor');
  await cancel();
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

// The backup pictures need plans that ran: one folder of this computer backed up to a bucket
// and, encrypted, to a second drive; and a mirror the ransomware guard stops.
scenario('plans with runs, the ransomware guard and the 3-2-1 status', async () => {
  const { id: profileId } = await call('get_active_profile');
  // Snapshots carry the computer's name: a chosen one instead of this machine's host name.
  await call('backup_save_reporting', { place: null, machineName: 'Office PC' });
  const documents = folder('Documents');
  writeFiles(documents, DOCUMENTS, 1 << 20);
  mkdirSync(folder('USB drive'), { recursive: true });
  await call('sync_save_job', {
    id: null,
    sourceSecret: null,
    spec: {
      name: 'Office documents',
      source: { kind: 'local', path: documents },
      targets: [
        {
          id: '',
          destination: { kind: 'storage', profile_id: profileId, bucket: 'office-backup', prefix: 'documents/' },
          schedule: { kind: 'daily', hour: 22, minute: 0 },
          engine: 'files',
          // A slow line keeps the run long enough to photograph its progress.
          bandwidth_kib: 512,
        },
        {
          id: '',
          destination: { kind: 'local', path: folder('USB drive') },
          schedule: { kind: 'weekly', weekday: 5, hour: 18, minute: 0 },
          engine: 'encrypted',
          retention: { last: 0, daily: 7, weekly: 4, monthly: 12, yearly: 2 },
        },
      ],
    },
  });
  await sidebar('Backup');
  await tab('Plans');
  await pressInView(By.xpath(`${card("Office documents")}//button[normalize-space(.)="Run all now"]`));
  await driver.wait(async () => {
    const caption = await driver.findElements(By.xpath(`${card('Office documents')}//*[@data-testid="progress-line"]//span[contains(@class,"MuiTypography-caption")]`));
    return caption.length > 0 && / of .* files/.test(await caption[0].getText());
  }, RUN_WAIT, 'the run shows no progress');
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', await shown(By.xpath(card('Office documents'))));
  await shoot('plan-running');
  await finished('Office documents');

  const shop = folder('Shop');
  writeFiles(shop, Array.from({ length: 40 }, (_, i) => `order-${1001 + i}.pdf`), 2048);
  mkdirSync(folder('Shop copy'), { recursive: true });
  await call('sync_save_job', {
    id: null,
    sourceSecret: null,
    spec: {
      name: 'Shop orders',
      source: { kind: 'local', path: shop },
      targets: [{ id: '', destination: { kind: 'local', path: folder('Shop copy') }, schedule: { kind: 'interval', minutes: 60 }, engine: 'files', mode: 'mirror' }],
      guard: { max_changed_percent: 20, max_changed_files: 500 },
    },
  });
  await driver.navigate().refresh();
  await tab('Plans');
  await pressInView(By.xpath(`${card('Shop orders')}//button[normalize-space(.)="Run now"]`));
  await finished('Shop orders');
  for (let i = 0; i < 30; i++) rmSync(path.join(shop, `order-${1001 + i}.pdf`));
  await pressInView(By.xpath(`${card('Shop orders')}//button[normalize-space(.)="Run now"]`));
  const stopped = await shown(By.xpath(`${card('Shop orders')}//*[contains(@class,"MuiAlert-message")][starts-with(normalize-space(.), "Stopped by the ransomware guard")]`));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', stopped);
  await shoot('guard-stopped');
  await pressInView(By.xpath(`${card('Shop orders')}//button[normalize-space(.)="Review"]`));
  await shown(By.xpath('//div[@role="dialog"]//table[@aria-label="Planned changes"]'));
  await press(await shown(By.xpath('//div[@role="dialog"]//label[.//input[@aria-label="I checked these files"]]')));
  await shoot('guard-review');
  await click('Continue with these changes', { inDialog: true });
  await finished('Shop orders');

  const status = await shown(By.xpath('//*[normalize-space(text())="3-2-1 status"]'));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "start" });', status);
  await shoot('status-321');
  const warning = `${card('Office documents')}//div[contains(@class,"MuiAlert-standardWarning")]`;
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', await shown(By.xpath(warning)));
  await shoot('key-warning');
  const [repository] = (await call('backup_list_repositories')).filter((r) => r.plans.includes('Office documents'));
  mkdirSync(folder('Keys'), { recursive: true });
  await chooseInDialog(`Save the key file of ${repository.name}`, keyFile, async () => pressInView(By.xpath(`${warning}//button[normalize-space(.)="Save key file"]`)), 'save');
  await driver.wait(async () => (await found(By.xpath(warning)))?.length === 0, RUN_WAIT, 'the key-file warning stayed');

  await tab('History');
  await shown(By.xpath('//div[@data-testid="history-record"]'));
  await shoot('backup-history');
  await press(await shown(By.xpath('(//div[@data-testid="history-record"])[1]//button[normalize-space(.)="Show details"]')));
  await shown(By.xpath('(//div[@data-testid="history-record"])[1]//*[normalize-space(text())="Ransomware guard"]'));
  await shoot('run-details');

  await sidebar('Home');
  const box = await shown(By.xpath('//div[@data-testid="backups-box"]'));
  await shown(By.xpath('//div[@data-testid="backups-box"]//*[normalize-space(.)="sources backed up"]'));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', box);
  await shoot('home-backups');
});

scenario('restores and key files', async () => {
  await sidebar('Backup');
  await tab('Restore');
  await waitForText('Office documents');
  await shoot('encrypted-backups');
  const restored = folder('Restored');
  mkdirSync(restored, { recursive: true });
  await click('Restore an encrypted backup');
  await shown(By.xpath('//div[@role="dialog"]//div[contains(@class,"MuiListItemButton-root")][contains(@class,"Mui-selected")]'));
  await chooseInDialog('Choose an empty folder', restored, async () => press(await chooseFolderButton(1)));
  await waitForText(restored);
  await shoot('snapshots');
  await cancel();
  await noDialog();

  await click('Restore or download');
  await choose('Bucket', 'office-backup');
  await choose('Place', 'Folder on this computer');
  await press(await shown(By.xpath('//div[@role="dialog"]//*[@aria-label="Folders"]//span[normalize-space(.)="documents"]')));
  await chooseInDialog('Choose where to put the files', restored, async () => press(await chooseFolderButton(1)));
  await waitForText(restored);
  await shoot('restore-dialog');
  await cancel();
  await noDialog();

  await click('Import key file');
  await chooseInDialog(KEY_CHOOSER, keyFile, () => click('Choose key file…', { inDialog: true }));
  await shown(By.xpath('//div[@role="dialog"]//*[normalize-space(text())="Key fingerprint"]'));
  await shoot('key-import');
  await cancel();
  await noDialog();
});

scenario('a database source, a destination and a cloud drive sign-in', async () => {
  await tab('Plans');
  await click('New plan');
  await press(await shown(By.xpath('//div[@role="dialog"]//button[@aria-pressed][.//p[normalize-space(.)="PostgreSQL"]]')));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "start" });', await shown(By.xpath('//div[@role="dialog"]//*[normalize-space(text())="Database connection"]')));
  await shoot('database-form');
  await cancel();
  await noDialog();
  await click('New plan');
  await driver.executeScript('arguments[0].scrollIntoView({ block: "start" });', await shown(By.xpath('//div[@data-testid="destination-editor"]')));
  await shoot('plan-destination');
  await cancel();
  await noDialog();

  await tab('Connections');
  await click('Add connection');
  await press(await shown(By.xpath('//div[@role="dialog"]//label[normalize-space(.)="Type"]/following-sibling::div//div[@role="combobox"]')));
  await press(await shown(By.xpath('//li[@role="option"][normalize-space(.)="OneDrive / SharePoint"]')));
  await typeInto('Name', 'Team files');
  await click('Sign in with Microsoft', { inDialog: true });
  await shown(By.xpath('//div[@role="dialog"]//*[contains(@class,"MuiAlert-message")][starts-with(normalize-space(.), "Signed in as")]'));
  const library = '//div[@role="dialog"]//label[normalize-space(.)="OneDrive or SharePoint library"]/following-sibling::div//div[@role="combobox"]';
  await press(await shown(By.xpath(library)));
  await press(await shown(By.xpath(`//li[@role="option"][normalize-space(.)=${literal('Team — Documents')}]`)));
  await shown(By.xpath(`${library}[normalize-space(.)=${literal('Team — Documents')}]`));
  await shoot('cloud-sign-in');
  await cancel();
  await noDialog();
});

scenario('selecting files, the right-click window and a failed connection test', async () => {
  // A second profile to paste into; the profile list is read when the page loads.
  const archive = await call('add_profile', {
    profile: {
      name: 'Archive storage',
      credential_type: { type: 'CustomEndpoint', endpoint_url: s3.S3_ENDPOINT, access_key_id: s3.S3_ACCESS_KEY, secret_access_key: s3.S3_SECRET_KEY },
      region: 'us-east-1',
      path_style: true,
      is_default: false,
    },
  });
  await driver.navigate().refresh();
  await driver.wait(async () => driver.executeScript('return typeof window.kelShell === "object"'), WAIT);
  await press(await shown(sidebarBucket('team-documents')));
  await waitForText('readme.txt');
  const folderRow = await shown(By.xpath('//table//*[normalize-space(text())="reports/" or normalize-space(text())="reports"]'));
  await driver.actions().doubleClick(folderRow).perform();
  await waitForText('budget.xlsx');
  for (const key of ['reports/2026-q3.pdf', 'reports/2026-q4.pdf'])
    await press(await shown(By.xpath(`//input[@aria-label=${literal(`Select ${key}`)}]/parent::span`)));
  await shoot('select');
  // The copied files are pasted into a bucket of a second profile, which asks how to copy them.
  await driver.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
  await switchProfile('Archive storage');
  await press(await shown(sidebarBucket('website-assets')));
  await waitForText('Empty folder');
  await driver.actions().keyDown(Key.CONTROL).sendKeys('v').keyUp(Key.CONTROL).perform();
  await shown(By.xpath('//div[@role="dialog"]//*[normalize-space(text())="From: Company storage"]'));
  await shoot('cross-copy');
  await cancel();
  await noDialog();
  await switchProfile('Company storage');
  await call('delete_profile', { id: archive.id });

  const upload = folder('Invoice 2026-041.pdf');
  writeFileSync(upload, 'Invoice\n');
  const second = spawn(process.env.KEL_E2E_BINARY, ['--upload', upload], { stdio: 'ignore', env: process.env });
  await new Promise((resolve, reject) => {
    second.once('exit', resolve);
    second.once('error', reject);
  });
  await shown(By.xpath('//div[@role="dialog"]//h2[normalize-space(.)="Upload with K-EL Secure Data"]'));
  await press(await shown(By.xpath('//div[@role="dialog"]//div[@role="combobox"][contains(@aria-labelledby, "quick-upload-bucket")]')));
  await press(await shown(By.xpath('//li[@role="option"][normalize-space(.)="team-documents"]')));
  const inbox = await field('New folder');
  await inbox.sendKeys('invoices', Key.ENTER);
  await waitForText('s3://team-documents/invoices/');
  await shoot('destination-window');
  await click('Upload', { inDialog: true });
  await noDialog();
  await sidebar('Home');
  await press(await shown(By.xpath('//*[@role="button" or self::button][normalize-space(.)="Open Uploads"]')));
  await shown(By.xpath('//tr[.//p[normalize-space(.)="Invoice 2026-041.pdf"]]//span[normalize-space(.)="Completed"]'));
  await shoot('uploads');

  await sidebar('Settings');
  await driver.executeScript('arguments[0].scrollIntoView({ block: "start" });', await waitForText('Right-click upload'));
  await shoot('settings-right-click');

  await press(await shown(By.xpath('//header//div[@role="combobox"]')));
  await press(await shown(By.xpath('//li[normalize-space(.)="Manage Profiles"]')));
  await click('Add another profile', { inDialog: true });
  await typeInto('Profile name', 'Branch office');
  await press(await shown(By.xpath('//div[@role="dialog"]//div[@role="combobox"]')));
  await press(await shown(By.xpath('//li[@role="option"][starts-with(normalize-space(.), "Other S3-compatible")]')));
  await typeInto('Endpoint URL', s3.S3_ENDPOINT);
  await typeInto('Access key ID', s3.S3_ACCESS_KEY);
  await typeInto('Secret access key', 'not-the-secret-key');
  await typeInto('Region', 'us-east-1');
  await click('Test connection', { inDialog: true });
  const failure = await shown(By.xpath('//div[@role="dialog"]//div[contains(@class,"MuiAlert-standardError")]'));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "end" });', failure);
  await shoot('connection-failed');
  await closeDialog();
});

// Image sources are hidden in this build, so the plan is saved through the command the page
// uses, shown in the editor and removed again.
scenario('the server-image form', async () => {
  const { id: profileId } = await call('get_active_profile');
  const connection = await call('sync_save_connection', {
    input: { name: 'Virtual machine host', kind: { type: 'sftp', host: 'vmhost.example', port: 22, user: 'backup' }, secret: 'example-password' },
  });
  const plan = await call('sync_save_job', {
    id: null,
    sourceSecret: null,
    spec: {
      name: 'Virtual machines',
      source: { kind: 'image', platform: 'kvm', connection_id: connection.id, machines: ['web', 'db'], temp_dir: '/var/tmp', sudo: true, snapshot_size: '10G' },
      targets: [{ id: '', destination: { kind: 'storage', profile_id: profileId, bucket: 'office-backup', prefix: 'images/' }, schedule: { kind: 'weekly', weekday: 0, hour: 2, minute: 0 }, keep: 3 }],
    },
  });
  await sidebar('Backup');
  await tab('Plans');
  await pressInView(By.xpath(`${card('Virtual machines')}//button[normalize-space(.)="Edit"]`));
  await shown(By.xpath('//div[@role="dialog"]//div[@role="combobox"][starts-with(normalize-space(.), "Virtual machine host")]'));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "start" });', await shown(By.xpath('//div[@role="dialog"]//*[normalize-space(text())="Back up from"]')));
  await shoot('image-form');
  await cancel();
  await noDialog();
  await call('sync_delete_job', { id: plan.id });
  await call('sync_delete_connection', { id: connection.id });
});

// The collector screens, against the test collector on 127.0.0.1: a plan whose source is a
// server with the collector shows its disks and its check, and the add dialog pairs by code.
scenario('the collector screens', async () => {
  const disk = folder('Collector', 'vda.img');
  mkdirSync(path.dirname(disk), { recursive: true });
  writeFileSync(disk, '');
  truncateSync(disk, 40 * 2 ** 30);
  collector = await startTestCollector(folder('Collector'), {
    hostname: 'fileserver',
    collector_id: 'c-fileserver',
    disks: [{ id: 'vda', path: disk, model: 'Virtio', partitions: [{ number: 1, size: 40 * 2 ** 30, fs: 'ext4', mount: '/', used: 12 * 2 ** 30, method: 'clone' }] }],
    check: { ok: true, problems: [], work_needed: 14 * 10 ** 9 },
  });
  const { port, pairingCode } = collector;
  const paired = await call('collector_pair', { host: '127.0.0.1', port, code: await pairingCode() });
  const { id: profileId } = await call('get_active_profile');
  const plan = await call('sync_save_job', {
    id: null,
    sourceSecret: null,
    spec: {
      name: 'File server disks',
      source: { kind: 'image', platform: 'collector', collector_id: paired.link.id, machines: [] },
      targets: [{ id: '', destination: { kind: 'storage', profile_id: profileId, bucket: 'office-backup', prefix: 'images/' }, schedule: { kind: 'weekly', weekday: 6, hour: 1, minute: 0 }, keep: 3 }],
    },
  });
  await sidebar('Backup');
  await tab('Plans');
  await pressInView(By.xpath(`${card('File server disks')}//button[normalize-space(.)="Edit"]`));
  await shown(By.xpath('//div[@role="dialog"]//*[starts-with(normalize-space(text()), "vda · ")]'));
  await click('Check the server', { inDialog: true });
  const ready = await shown(By.xpath('//div[@role="dialog"]//*[starts-with(normalize-space(text()), "Ready")]'));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "end" });', ready);
  await shoot('collector-form');

  const server = '//div[@role="dialog"]//label[normalize-space(.)="Server (K-EL Secure Data Collector)"]/following-sibling::div//div[@role="combobox"]';
  await pressInView(By.xpath(server));
  await press(await shown(By.xpath('//li[@role="option"][normalize-space(.)="Add a server…"]')));
  const add = '//div[@role="dialog"][.//h2[normalize-space(.)="Add a server with K-EL Secure Data Collector"]]';
  await press(await shown(By.xpath(`${add}//button[@role="tab"][normalize-space(.)="Pairing code"]`)));
  await typeInto('Server address', '127.0.0.1');
  await typeInto('Collector port', String(port));
  await typeInto('Pairing code', await pairingCode());
  await click('Pair', { inDialog: true });
  await waitForText('Paired with fileserver');
  await shoot('collector-pairing');
  await click('Use this server', { inDialog: true });
  await cancel();
  await noDialog();
  await call('sync_delete_job', { id: plan.id });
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
