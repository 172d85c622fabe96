// Signs in to OneDrive and Google Drive from the connection editor in the real kel-data window. The real rclone
// runs its sign-in against the stand-in services of tests/peers/cloud-drive on 127.0.0.1, and the
// window's default browser is a test browser that follows the sign-in page like a user who agrees
// at once. Screenshots go to the artifacts folder.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { By } from 'selenium-webdriver';
import { startCloudDrive } from './cloud_drive.js';
import { literal, pageHelpers } from './page.js';
import { scenarios } from './s3.js';
import { startWindow } from './session.js';

const artifacts = process.env.KEL_E2E_ARTIFACTS;

let session;
let driver;
let work;
let mock;
const { shown, press, click, photograph, typeInto } = pageHelpers(() => driver);
const scenario = scenarios(() => photograph('cloud-failed'));

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  rmSync(path.join(artifacts, 'cloud-failed.png'), { force: true });
  work = mkdtempSync(path.join(os.tmpdir(), 'kel-e2e-cloud-'));
  mock = await startCloudDrive(work);
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 950 });
});

after(async () => {
  if (session) await session.stop();
  mock?.kill();
  if (work) rmSync(work, { recursive: true, force: true });
});

scenario('the connection editor signs in to OneDrive and saves a SharePoint library', async () => {
  await press(await shown(By.xpath('//*[@role="button" or self::button][normalize-space(.)="Backup"]')));
  await press(await shown(By.xpath('//button[@role="tab"][starts-with(normalize-space(.), "Connections")]')));
  await click('Add connection');
  await press(await shown(By.xpath('//div[@role="dialog"]//label[normalize-space(.)="Type"]/following-sibling::div//div[@role="combobox"]')));
  await press(await shown(By.xpath('//li[@role="option"][normalize-space(.)="OneDrive / SharePoint"]')));
  await typeInto('Name', 'Team files');
  await click('Sign in with Microsoft', { inDialog: true });
  await shown(By.xpath('//div[@role="dialog"]//*[contains(@class,"MuiAlert-message")][normalize-space(.)="Signed in as Kim Lee (read only)."]'));
  assert.match(readFileSync(process.env.CLOUD_BROWSER_LOG, 'utf8'), /^http:\/\/127\.0\.0\.1:53682\/auth\?state=/);
  const library = '//div[@role="dialog"]//label[normalize-space(.)="OneDrive or SharePoint library"]/following-sibling::div//div[@role="combobox"]';
  await press(await shown(By.xpath(library)));
  await press(await shown(By.xpath(`//li[@role="option"][normalize-space(.)=${literal('Team — Documents')}]`)));
  await shown(By.xpath(`${library}[normalize-space(.)=${literal('Team — Documents')}]`));
  await photograph('cloud-signed-in-en');
  await click('Save', { inDialog: true });
  await shown(By.xpath('//*[contains(@class,"MuiAlert-message")][contains(normalize-space(.), "Team files saved")]'));
  const [saved] = await driver.executeAsyncScript(
    `const done = arguments[0];
     window.kelShell.invoke('sync_list_connections', {}).then(done, (error) => done([String(error)]));`,
  );
  assert.deepEqual(
    [saved.name, saved.kind.type, saved.kind.drive_id, saved.kind.drive_name, saved.kind.read_only],
    ['Team files', 'onedrive', 'team-docs', 'Team — Documents', true],
  );
  await photograph('cloud-saved-en');
});

scenario('the connection editor signs in to Google Drive and shows My Drive as the chosen drive', async () => {
  await click('Add connection');
  await press(await shown(By.xpath('//div[@role="dialog"]//label[normalize-space(.)="Type"]/following-sibling::div//div[@role="combobox"]')));
  await press(await shown(By.xpath('//li[@role="option"][normalize-space(.)="Google Drive"]')));
  await typeInto('Name', 'Family drive');
  await click('Sign in with Google', { inDialog: true });
  await shown(By.xpath('//div[@role="dialog"]//*[contains(@class,"MuiAlert-message")][starts-with(normalize-space(.), "Signed in as Google Drive")]'));
  // My Drive answers with an empty id: the field still names it.
  await shown(By.xpath('//div[@role="dialog"]//label[normalize-space(.)="Drive"]/following-sibling::div//div[@role="combobox"][normalize-space(.)="My Drive"]'));
  await photograph('cloud-google-signed-in-en');
  await click('Save', { inDialog: true });
  await shown(By.xpath('//*[contains(@class,"MuiAlert-message")][contains(normalize-space(.), "Family drive saved")]'));
  const saved = await driver.executeAsyncScript(
    `const done = arguments[0];
     window.kelShell.invoke('sync_list_connections', {}).then(done, (error) => done([String(error)]));`,
  );
  const google = saved.find((c) => c.name === 'Family drive');
  assert.deepEqual([google.kind.type, google.kind.shared_drive_id], ['google_drive', null]);
});
