// Drives the collector screens in the real kel-data window: a plan with a collector source, saved
// with kel-invoke on the window's data folder, lists the test collector's disks and checks the
// server; the add dialog pairs by code and shows the full fingerprint; and an install over the
// image host's sshd, whose account sudo refuses, advises the sudo password rather than a rule.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { literal, pageHelpers } from './page.js';
import { peerEnv, scenarios } from './s3.js';
import { freePort, startWindow } from './session.js';
import { startTestCollector, testCollector } from './test_collector.js';

const run = promisify(execFile);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const build = process.env.KEL_BUILD_DIR ?? path.join(root, 'build');
const kelInvoke = path.join(build, 'kel-invoke');
const peer = testCollector();
// A portable copy keeps its data in the folder "data" beside it.
const dataDir = path.join(path.dirname(process.env.KEL_E2E_BINARY), 'data');

let session;
let driver;
let work;
let home;
let port;
let pairingCode;
let collector;
const { shown, press, waitForText, click, field, typeInto, photograph, found } = pageHelpers(() => driver);
const scenario = scenarios(() => photograph('collector-failed'));
const dialog = '//div[@role="dialog"]';

async function cli(command, args) {
  const { stdout } = await run(kelInvoke, ['--data-dir', dataDir, command, JSON.stringify(args)], { timeout: 60000 });
  return JSON.parse(stdout);
}

const peerSays = async (...args) => (await run(peer, [...args, '--home', home], { timeout: 20000 })).stdout.trim();

async function chooseServerEntry(name) {
  const label = literal('Server (K-EL Secure Data Collector)');
  await press(await shown(By.xpath(`${dialog}//label[normalize-space(.)=${label}]/following-sibling::div//div[@role="combobox"]`)));
  await press(await shown(By.xpath(`//li[@role="option"][normalize-space(.)=${literal(name)}]`)));
}

before(async () => {
  const host = peerEnv('KEL_IMAGE_HOST_ENV', 'the image host');
  work = mkdtempSync(path.join(os.tmpdir(), 'kel-e2e-collector-'));
  home = path.join(work, 'collector');
  writeFileSync(path.join(work, 'vda.img'), '');
  truncateSync(path.join(work, 'vda.img'), 3 * 1024 * 1024);
  collector = await startTestCollector(home, {
    hostname: 'db1',
    collector_id: 'c-db1',
    disks: [{ id: 'vda', path: path.join(work, 'vda.img'), model: 'Virtio', partitions: [{ number: 1, size: 3145728, fs: 'ext4', mount: '/', used: 1048576, method: 'clone' }] }],
    check: { ok: true, problems: [], work_needed: 2500000000 },
  });
  ({ port, pairingCode } = collector);

  const paired = await cli('collector_pair', { host: '127.0.0.1', port, code: await pairingCode() });
  const source = { kind: 'image', platform: 'collector', collector_id: paired.link.id, machines: [] };
  const targets = [{ destination: { kind: 'local', path: path.join(work, 'dest') }, schedule: { kind: 'manual' }, keep: 3 }];
  await cli('sync_save_job', { spec: { name: 'db1 disks', source, targets } });
  await cli('sync_save_connection', {
    input: {
      name: 'No sudo host',
      kind: { type: 'sftp', host: '127.0.0.1', port: Number(host.IMAGE_HOST_PORT), user: 'kelimg-nosudo' },
      secret: host.IMAGE_HOST_PASSWORD,
    },
  });
  // The program an install copies to the server: the test collector with its state in this test's folder.
  const binaries = path.join(work, 'binaries');
  mkdirSync(binaries);
  const program = path.join(binaries, 'kel-data-collector-linux-x86_64');
  writeFileSync(program, `#!/bin/sh\nexec '${peer}' "$@" --home '${home}'\n`);
  chmodSync(program, 0o755);
  process.env.KEL_COLLECTOR_BINARIES = binaries;

  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 950 });
});

after(async () => {
  if (session) await session.stop();
  collector?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

scenario('a collector plan lists the server’s disks and checks the server', async () => {
  await press(await shown(By.xpath('//*[@role="button" or self::button][normalize-space(.)="Backup"]')));
  const card = `//div[@data-testid="plan-card"][.//h6[normalize-space(.)="db1 disks"]]`;
  await press(await shown(By.xpath(`${card}//button[normalize-space(.)="Edit"]`)));
  await waitForText('vda · 3 MB · GPT · Virtio');
  await waitForText('#1 · ext4 · / · 3 MB · copied file by file · 1 MB used');
  // The box's input is drawn over by its icon, so it is found rather than waited for as shown.
  const box = await driver.findElement(By.xpath(`${dialog}//input[@type="checkbox"][@aria-label="vda"]`));
  assert.equal(await box.isSelected(), true);
  await click('Check the server', { inDialog: true });
  await waitForText('Ready: needs 2.5 GB of work space on the server');
  await photograph('collector-form-en');
});

scenario('pairing by code shows the collector’s full fingerprint', async () => {
  await chooseServerEntry('Add a server…');
  const add = `${dialog}[.//h2[normalize-space(.)=${literal('Add a server with K-EL Secure Data Collector')}]]`;
  await press(await shown(By.xpath(`${add}//button[@role="tab"][normalize-space(.)="Pairing code"]`)));
  await typeInto('Server address', '127.0.0.1');
  await typeInto('Collector port', String(port));
  // Typed in lower case; the field shows it in capitals.
  const code = await pairingCode();
  const input = await field('Pairing code');
  await press(input);
  await input.sendKeys(code.toLowerCase());
  await driver.wait(async () => (await input.getAttribute('value')) === code, 20000, 'the code is not shown in capitals');
  await click('Pair', { inDialog: true });
  await waitForText('Paired with db1');
  const fingerprint = await shown(By.xpath(`${add}//pre[@aria-label=${literal('The collector’s certificate fingerprint (SHA-256)')}]`));
  assert.equal(await fingerprint.getText(), await peerSays('fingerprint'));
  await shown(By.xpath(`${add}//*[starts-with(normalize-space(.), "Compare it with the fingerprint the collector shows on the server.")]`));
  await photograph('collector-paired-en');
  await click('Use this server', { inDialog: true });
  await waitForText('vda · 3 MB · GPT · Virtio');
});

scenario('an install that sudo refuses advises the sudo password, not a rule', async () => {
  await chooseServerEntry('Add a server…');
  const add = `${dialog}[.//h2[normalize-space(.)=${literal('Add a server with K-EL Secure Data Collector')}]]`;
  await shown(By.xpath(`${add}//div[@role="combobox"][starts-with(normalize-space(.), "No sudo host")]`));
  await typeInto('Collector port', String(await freePort()));
  await click('Install and pair', { inDialog: true });
  await driver.wait(
    async () => (await found(By.xpath(`${add}//*[contains(., "may not run sudo on")]`)))?.length > 0,
    120000,
    'the install is not refused by sudo',
  );
  await waitForText('kelimg-nosudo may not run these commands with sudo on this server yet.');
  await shown(By.xpath(`${add}//*[contains(normalize-space(text()), "gives sudo the password saved in this connection")]`));
  const text = await (await shown(By.xpath(add))).getText();
  assert.doesNotMatch(text, /NOPASSWD|sudoers\.d/);
  await photograph('collector-install-sudo-en');
});
