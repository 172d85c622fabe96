// Drives the image form in the real kel-data window: a KVM plan saved with kel-invoke on the
// window's data folder (the interface offers no image tiles) opens in the plan editor, lists
// the machines of the image host (tests/peers/image-host) and saves unchanged.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { promisify } from 'node:util';
import { By, Key } from 'selenium-webdriver';
import { literal, pageHelpers } from './page.js';
import { invoke, peerEnv, scenarios } from './s3.js';
import { startWindow } from './session.js';

const run = promisify(execFile);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const kelInvoke = path.join(process.env.KEL_BUILD_DIR ?? path.join(root, 'build'), 'kel-invoke');
// A portable copy keeps its data in the folder "data" beside it.
const dataDir = path.join(path.dirname(process.env.KEL_E2E_BINARY), 'data');

let session;
let driver;
let work;
let saved;
const { shown, press, waitForText, click, photograph, found } = pageHelpers(() => driver);
const scenario = scenarios(() => photograph('images-failed'));

async function cli(command, args) {
  const { stdout } = await run(kelInvoke, ['--data-dir', dataDir, command, JSON.stringify(args)], { timeout: 60000 });
  return JSON.parse(stdout);
}

before(async () => {
  const host = peerEnv('KEL_IMAGE_HOST_ENV', 'the image host');
  work = mkdtempSync(path.join(os.tmpdir(), 'kel-e2e-images-'));
  const connection = await cli('sync_save_connection', {
    input: {
      name: 'Image host',
      kind: { type: 'sftp', host: '127.0.0.1', port: Number(host.IMAGE_HOST_PORT), user: 'kelimg-sudo' },
      secret: host.IMAGE_HOST_PASSWORD,
    },
  });
  const source = {
    kind: 'image',
    platform: 'kvm',
    connection_id: connection.id,
    machines: ['web'],
    temp_dir: path.join(host.IMAGE_HOST_DIR, 'tmp'),
    sudo: true,
    snapshot_size: '10G',
  };
  const targets = [{ destination: { kind: 'local', path: work }, schedule: { kind: 'manual' }, keep: 3 }];
  saved = await cli('sync_save_job', { spec: { name: 'Web images', source, targets } });
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 950 });
});

after(async () => {
  if (session) await session.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

scenario('a KVM plan opens in the image form, lists the host and saves unchanged', async () => {
  await press(await shown(By.xpath('//*[@role="button" or self::button][normalize-space(.)="Backup"]')));
  const card = `//div[@data-testid="plan-card"][.//h6[normalize-space(.)="Web images"]]`;
  await press(await shown(By.xpath(`${card}//button[normalize-space(.)="Edit"]`)));
  await shown(By.xpath('//div[@role="dialog"]//div[@role="combobox"][starts-with(normalize-space(.), "Image host")]'));
  await click('List virtual machines', { inDialog: true });
  await waitForText('2 found; pick them above');
  const machines = await shown(By.xpath('//div[@role="dialog"]//label[normalize-space(.)="Virtual machines"]/following-sibling::div//input'));
  await press(machines);
  await shown(By.xpath(`//li[@role="option"][.//*[normalize-space(.)="db"]][.//*[normalize-space(.)=${literal('shut off')}]]`));
  await photograph('images-kvm-form-en');
  await machines.sendKeys(Key.ESCAPE);
  await click('Save changes', { inDialog: true });
  await driver.wait(async () => (await found(By.xpath('//div[@role="dialog"]')))?.length === 0, 20000, 'the editor stays open');
  const [plan] = (await invoke(driver, 'sync_list_jobs', {})).filter((job) => job.id === saved.id);
  assert.deepEqual(plan.spec, saved.spec);
});
