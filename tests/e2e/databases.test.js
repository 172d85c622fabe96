// Drives the plan editor's database form in the real kel-data window against the test
// PostgreSQL server (tests/peers/databases, started here on 127.0.0.1): a wrong password is
// shown beside "Check connection", the right one lists the server's databases, one is picked
// from that list, and the saved plan dumps it into a folder of this computer. Screenshots go
// to the artifacts folder.
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { promisify } from 'node:util';
import { By, Key } from 'selenium-webdriver';
import { literal, pageHelpers } from './page.js';
import { invoke, scenarios } from './s3.js';
import { startWindow } from './session.js';

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);
const peers = path.join(here, '..', 'peers', 'databases');
const artifacts = process.env.KEL_E2E_ARTIFACTS;
const RUN_WAIT = 90000;

let session;
let driver;
let work;
let server;
let port;
let password;
const { shown, press, waitForText, click, photograph, typeInto, found } = pageHelpers(() => driver);
const scenario = scenarios(() => photograph('databases-failed'));

const dialog = '//div[@role="dialog"]';

// A tile of the dialog, or of the destination being edited when `scope` says so.
async function tile(label, scope = dialog) {
  await press(await shown(By.xpath(`${scope}//button[@aria-pressed][.//p[normalize-space(.)=${literal(label)}]]`)));
}

// The line beside "Check connection" once the check has answered.
async function checkResult(prefix) {
  const line = await shown(
    By.xpath(`${dialog}//button[normalize-space(.)="Check connection"]/following-sibling::*[starts-with(normalize-space(.), ${literal(prefix)})]`),
  );
  return (await line.getText()).trim();
}

function card(name) {
  return `//div[@data-testid="plan-card"][.//h6[normalize-space(.)=${literal(name)}]]`;
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  rmSync(path.join(artifacts, 'databases-failed.png'), { force: true });
  work = mkdtempSync(path.join(os.tmpdir(), 'kel-e2e-databases-'));
  // The server runs as its own user and must reach its folder under this one.
  chmodSync(work, 0o711);
  server = path.join(work, 'pg');
  const { stdout } = await run(peers, ['start', 'postgres', server]);
  port = stdout.match(/^PORT=(\d+)/m)[1];
  password = stdout.match(/^PASSWORD=(.*)$/m)[1];
  await run(peers, ['sql', 'postgres', server, 'CREATE DATABASE ledger']);
  await run(peers, ['sql', 'postgres', server, 'CREATE TABLE entries (id int); INSERT INTO entries VALUES (1)'], {
    env: { ...process.env, SQL_DATABASE: 'ledger' },
  });
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 950 });
});

after(async () => {
  if (session) await session.stop();
  if (server) await run(peers, ['stop', server]).catch(() => {});
  if (work) rmSync(work, { recursive: true, force: true });
});

scenario('the database form checks the test PostgreSQL and saves a plan that dumps the chosen database', async () => {
  const dumps = path.join(work, 'dumps');
  mkdirSync(dumps);
  await press(await shown(By.xpath('//*[@role="button" or self::button][normalize-space(.)="Backup"]')));
  await click('New plan');
  await typeInto('Plan name', 'Ledger database');
  await tile('PostgreSQL');
  await waitForText('Database connection');
  await typeInto('Server', '127.0.0.1');
  await typeInto('Port', port);
  await typeInto('User', 'kel');

  await typeInto('Password', 'not-the-password');
  await click('Check connection', { inDialog: true });
  assert.match(await checkResult('Connecting to PostgreSQL failed: '), /^Connecting to PostgreSQL failed: connection to server at/);
  await photograph('databases-check-failed-en');

  await typeInto('Password', password);
  await click('Check connection', { inDialog: true });
  assert.equal(await checkResult('PostgreSQL '), 'PostgreSQL 15.18 · 2 database(s) · pg_dump 15.18');
  await photograph('databases-check-en');
  const databases = await shown(By.xpath(`${dialog}//label[normalize-space(.)="Databases"]/following-sibling::div//input`));
  const offered = async () => {
    await press(databases);
    await shown(By.xpath('//li[@role="option"]'));
    const options = await driver.findElements(By.xpath('//li[@role="option"]'));
    return Promise.all(options.map((option) => option.getAttribute('textContent')));
  };
  assert.deepEqual(await offered(), ['ledger', 'postgres']);
  await press(await shown(By.xpath('//li[@role="option"][normalize-space(.)="ledger"]')));
  await shown(By.xpath(`${dialog}//div[contains(@class,"MuiChip-root")][normalize-space(.)="ledger"]`));
  // The checked names stay on offer for the next pick.
  assert.deepEqual(await offered(), ['ledger', 'postgres']);
  await databases.sendKeys(Key.ESCAPE);

  const destination = '//div[@data-testid="destination-editor"]';
  await tile('Folder on this computer', destination);
  const answered = run('python3', [path.join(here, 'file_chooser.py'), 'answer', 'Choose the backup folder', dumps], { timeout: 40000 });
  await press(await shown(By.xpath(`${destination}//button[normalize-space(.)="Choose folder"]`)));
  await answered;
  await waitForText(dumps);
  await press(await shown(By.xpath(`${dialog}//label[normalize-space(.)="Plain dump files"]`)));
  await shown(By.xpath(`${dialog}//label[normalize-space(.)="Dumps kept per database"]`));
  await photograph('databases-plan-en');
  await click('Create plan', { inDialog: true });
  await shown(By.xpath(`//*[contains(@class,"MuiAlert-message")][contains(normalize-space(.), "Ledger database saved")]`));

  // What the window saved, as the back end keeps it; the password went to the keychain only.
  const plan = (await invoke(driver, 'sync_list_jobs', {})).find((job) => job.spec.name === 'Ledger database');
  const { kind, engine, host, user, tls, databases: chosen } = plan.spec.source;
  assert.deepEqual(
    [kind, engine, host, plan.spec.source.port, user, tls, chosen],
    ['database', 'postgres', '127.0.0.1', Number(port), 'kel', 'prefer', ['ledger']],
  );
  assert.equal(plan.has_source_secret, true);
  assert.deepEqual(
    plan.spec.targets.map((target) => [target.destination.kind, target.destination.path, target.engine, target.keep]),
    [['local', dumps, 'files', 14]],
  );
  assert.equal(plan.spec.data_kind, 'database');
  assert.ok(!JSON.stringify(plan).includes(password));

  const runNow = await shown(By.xpath(`${card('Ledger database')}//button[normalize-space(.)="Run now"]`));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', runNow);
  await press(runNow);
  await driver.wait(
    async () =>
      (await found(By.xpath(`${card('Ledger database')}//span[contains(@class,"MuiChip-label")][normalize-space(.)="Completed"]`)))?.length > 0,
    RUN_WAIT,
    'the plan did not complete',
  );
  await photograph('databases-completed-en');
  assert.ok(existsSync(path.join(dumps, 'ledger')));
  // The dump, and the mark that names the folder's database.
  assert.match(
    readdirSync(path.join(dumps, 'ledger')).sort().join(' '),
    /^\.kel-database-[0-9a-f]{64} ledger-\d{4}-\d\d-\d\dT\d{6}Z\.dump$/,
  );
});
