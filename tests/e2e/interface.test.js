// Drives the web interface in the real kel-data window against the S3 test
// server: the first start, adding a profile through the dialog, the bucket
// list in the sidebar and on the home page, creating and deleting a bucket,
// its policy, switching profiles and the Vietnamese translation. Screenshots
// go to the artifacts folder (failed.png shows the window when a step fails).
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key, until } from 'selenium-webdriver';
import { WAIT, literal, pageHelpers, sidebarBucket, tableBucket } from './page.js';
import { awsClient, scenarios, serverEnv } from './s3.js';
import { startWindow } from './session.js';

const artifacts = process.env.KEL_E2E_ARTIFACTS;
const s3 = serverEnv();

const suffix = Math.random().toString(16).slice(2, 10);
const seeded = `kel-e2e-seed-${suffix}`;
const created = `kel-e2e-made-${suffix}`;

let session;
let driver;
const { shown, press, waitForText, button, click, photograph, field, typeInto, found } = pageHelpers(() => driver);

let client;
const aws = (...args) => client.api(...args);

async function serverBuckets() {
  return JSON.parse(await aws('list-buckets')).Buckets.map((b) => b.Name);
}

async function noDialog() {
  await driver.wait(async () => (await found(By.css('div[role="dialog"]')))?.length === 0, WAIT,
    'the dialog stays open');
}

async function waitUntilGone(locator, what) {
  await driver.wait(async () => (await found(locator))?.length === 0, WAIT, what);
}

const scenario = scenarios(() => photograph('failed'));

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  rmSync(path.join(artifacts, 'failed.png'), { force: true });
  client = awsClient(s3);
  await aws('create-bucket', '--bucket', seeded);
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 900 });
});

after(async () => {
  if (session) await session.stop();
  if (client) {
    for (const bucket of [seeded, created]) await aws('delete-bucket', '--bucket', bucket).catch(() => {});
    client.dispose();
  }
});

scenario('the first start asks to connect a storage profile', async () => {
  await waitForText('Connect to K-EL Object Storage');
  assert.equal(await driver.executeScript('return window.location.pathname;'), '/', 'the window opens the home page');
  await photograph('first-start-en');
});

// Fills the open profile editor for the test server and saves it; the dialog goes back to its list.
async function addServerProfile(name, secret, picture) {
  await typeInto('Profile name', name);
  const provider = await shown(By.xpath('//div[@role="dialog"]//div[@role="combobox"]'));
  await press(provider);
  await press(await shown(By.xpath('//li[@role="option"][starts-with(normalize-space(.), "Other S3-compatible")]')));
  await typeInto('Endpoint URL', s3.S3_ENDPOINT);
  await waitForText('This endpoint uses HTTP: keys and data are sent without encryption. Use it only on a trusted local network.');
  // The switch's input is see-through over its track, so it is found, not waited to be shown.
  const pathStyle = await driver.wait(
    until.elementLocated(
      By.xpath('//div[@role="dialog"]//label[normalize-space(.)="Path-style addressing"]//input[@type="checkbox"]'),
    ),
    WAIT,
  );
  assert.equal(await pathStyle.isSelected(), true, 'path style is on for a new profile');
  await typeInto('Access key ID', s3.S3_ACCESS_KEY);
  await typeInto('Secret access key', secret);
  await typeInto('Region', 'us-east-1');
  await press(await driver.findElement(By.xpath('//div[@role="dialog"]//h2'))); // closes the region list
  if (picture) await photograph(picture);

  await click('Connect', { inDialog: true });
  await shown(By.xpath(`//div[@role="dialog"]//p[normalize-space(.)=${literal(name)}]`));
  await press(await driver.findElement(By.xpath('//div[@role="dialog"]//button[@aria-label="close"]')));
  await noDialog();
}

// Opens the profile selector in the top bar and picks the entry that starts with `text`.
async function chooseInSelector(text) {
  await press(await shown(By.xpath('//header//div[@role="combobox"]')));
  await press(await shown(By.xpath(`//li[@role="option"][starts-with(normalize-space(.), ${literal(text)})]`)));
}

scenario('a profile for the test server is added through the profile dialog', async () => {
  await click('Connect Account');
  await click('Create profile', { inDialog: true });
  await addServerProfile('RGW test server', s3.S3_SECRET_KEY, 'profile-dialog-en');
});

scenario('the sidebar and the All Buckets table show the server\'s buckets', async () => {
  await shown(sidebarBucket(seeded));
  await click('List All Buckets');
  await shown(By.xpath('//h5[normalize-space(.)="All Buckets"]'));
  await shown(tableBucket(seeded));
  await photograph('home-buckets-en');
});

scenario('a bucket is created through the dialog', async () => {
  await click('Create bucket');
  await typeInto('Bucket name', created);
  await photograph('create-bucket-dialog-en');
  await click('Create', { inDialog: true });
  await noDialog();
  await shown(tableBucket(created));
  await shown(sidebarBucket(created));
  assert.ok((await serverBuckets()).includes(created), 'the server has the new bucket');
});

scenario('a bucket is deleted after its name is typed', async () => {
  await press(await shown(By.css(`button[aria-label="Manage ${created}"]`)));
  await press(await shown(By.xpath('//li[@role="menuitem"][normalize-space(.)="Delete bucket"]')));
  const confirm = await shown(By.xpath('//div[@role="dialog"]//button[normalize-space(.)="Delete"]'));
  assert.equal(await confirm.isEnabled(), false, 'Delete waits for the typed name');
  await typeInto('Type the bucket name to confirm', created.slice(0, -1));
  assert.equal(await confirm.isEnabled(), false, 'a part of the name does not enable Delete');
  await typeInto('Type the bucket name to confirm', created);
  await photograph('delete-bucket-dialog-en');
  await click('Delete', { inDialog: true });
  await noDialog();
  const toast = await shown(By.xpath(`//div[@role="alert"][.//*[normalize-space(text())=${literal(`Deleted bucket ${created}`)}]]`));
  await press(await toast.findElement(By.css('button[aria-label="close"]')));
  await waitUntilGone(tableBucket(created), 'the deleted bucket stays in the table');
  await waitUntilGone(sidebarBucket(created), 'the deleted bucket stays in the sidebar');
  assert.ok(!(await serverBuckets()).includes(created), 'the server no longer has the bucket');
});

scenario('a bucket policy is saved through the policy dialog', async () => {
  const policy = JSON.stringify({
    Version: '2012-10-17',
    Statement: [{ Effect: 'Allow', Principal: { AWS: ['*'] }, Action: ['s3:GetObject'], Resource: [`arn:aws:s3:::${seeded}/*`] }],
  });
  await press(await shown(By.css(`button[aria-label="Manage ${seeded}"]`)));
  await press(await shown(By.xpath('//li[@role="menuitem"][normalize-space(.)="Edit bucket policy"]')));
  const text = await field('Policy JSON');
  await driver.wait(until.elementIsEnabled(text), WAIT, 'the policy does not load');
  await typeInto('Policy JSON', policy);
  await typeInto('Type the bucket name to confirm', seeded);
  await photograph('bucket-policy-en');
  await click('Save policy', { inDialog: true });
  await noDialog();
  const saved = JSON.parse(JSON.parse(await aws('get-bucket-policy', '--bucket', seeded)).Policy);
  assert.equal(saved.Statement[0].Resource.toString(), `arn:aws:s3:::${seeded}/*`);
});

scenario('switching profiles shows the buckets of the chosen one', async () => {
  await chooseInSelector('Manage Profiles');
  await click('Add another profile', { inDialog: true });
  await addServerProfile('Wrong secret', 'not-the-secret');

  await chooseInSelector('Wrong secret');
  const failure = await shown(By.xpath('//div[@role="alert"][.//*[normalize-space(text())="Failed to load buckets"]]'));
  await waitUntilGone(sidebarBucket(seeded), 'the buckets of the other profile stay in the sidebar');
  await press(await failure.findElement(By.css('button[aria-label="close"]')));
  await chooseInSelector('RGW test server');
  await shown(sidebarBucket(seeded));
  await click('List All Buckets');
  await shown(tableBucket(seeded));
});

scenario('the interface switches to Vietnamese', async () => {
  await click('VI');
  await shown(By.xpath(`//h5[normalize-space(.)=${literal('Tất cả bucket')}]`));
  await shown(tableBucket(seeded));
  await photograph('home-buckets-vi');
  const stored = await driver.executeScript("return window.localStorage.getItem('kel-data-language');");
  assert.equal(JSON.parse(stored).state.preference, 'vi', 'the choice is kept in local storage');

  await press(await shown(By.xpath('//header//div[@role="combobox"]')));
  await press(await shown(By.css('button[aria-label="Sửa RGW test server"]')));
  await button('Huỷ', { inDialog: true });
  await photograph('profile-dialog-vi');
  await click('Huỷ', { inDialog: true });
  await noDialog();

  await click('Tạo bucket');
  await button('Huỷ', { inDialog: true });
  await photograph('create-bucket-dialog-vi');
  await click('Huỷ', { inDialog: true });
  await noDialog();
});
