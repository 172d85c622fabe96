// Drives the backup page in the real kel-data window: a plan between two folders of this
// computer is made in the plan editor, run and counted on the home page; a mirror plan whose
// source lost most files is stopped by the ransomware guard and continued after review; a
// bucket folder of the S3 test server is restored, and one of 390 files shows its running-restore
// card while it runs; an SFTP connection to the file-servers peer, whose password field says
// that a portable copy keeps it in its secrets file, is tested and a plan writes into a folder
// picked in its folder picker; an encrypted
// backup's key file is saved from its plan card and a snapshot restored from the Restore tab; a history of
// 300 runs scrolls and the page reads in Vietnamese, also at 800x600. The native file dialogs
// are answered at the keyboard by file_chooser.py. Screenshots go to the artifacts folder.
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, chmodSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { WAIT, chooseInDialog, literal, pageHelpers } from './page.js';
import { awsClient, scenarios, serverEnv } from './s3.js';
import { startWindow } from './session.js';

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);
const servers = path.join(here, '..', 'peers', 'file-servers');
const artifacts = process.env.KEL_E2E_ARTIFACTS;
const suffix = Math.random().toString(16).slice(2, 10);
const bucket = `kel-e2e-backups-${suffix}`;
const RUN_WAIT = 90000;
const SFTP_PASSWORD = 'kel-test-pass-1';

let session;
let driver;
let work;
let sftpDir;
const { shown, press, waitForText, click, photograph, typeInto, found } = pageHelpers(() => driver);
const s3 = serverEnv();
let client;
const scenario = scenarios(() => photograph('backups-failed'));

/** Calls a back-end command through the page API, as the page itself does. */
async function invoke(command, args = {}) {
  const answer = await driver.executeAsyncScript(
    `const [command, args, done] = arguments;
     window.kelShell.invoke(command, args).then((value) => done({ value }), (error) => done({ error: String(error) }));`,
    command,
    args,
  );
  if (answer.error) throw new Error(`${command}: ${answer.error}`);
  return answer.value;
}

// Presses an element of the page after scrolling it into view: the page scrolls inside the frame.
async function pressInView(locator) {
  const element = await shown(locator);
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', element);
  await press(element);
}

async function openEntry(text) {
  await press(await shown(By.xpath(`//*[@role="button" or self::button][normalize-space(.)=${literal(text)}]`)));
}

async function tab(name) {
  await press(await shown(By.xpath(`//button[@role="tab"][starts-with(normalize-space(.), ${literal(name)})]`)));
}

// The n-th "Choose folder" button of the open dialog (1-based).
async function chooseFolderButton(n) {
  return shown(By.xpath(`(//div[@role="dialog"]//button[normalize-space(.)="Choose folder"])[${n}]`));
}

// A "Back up to" tile of the destination being edited.
async function tile(label) {
  await press(
    await shown(By.xpath(`//div[@data-testid="destination-editor"]//button[@aria-pressed][.//p[normalize-space(.)=${literal(label)}]]`)),
  );
}

async function choose(label, option) {
  await press(
    await shown(By.xpath(`//div[@role="dialog"]//label[normalize-space(.)=${literal(label)}]/following-sibling::div//div[@role="combobox"]`)),
  );
  await press(await shown(By.xpath(`//li[@role="option"][starts-with(normalize-space(.), ${literal(option)})]`)));
}

// The plan card titled `name`.
function card(name) {
  return `//div[@data-testid="plan-card"][.//h6[normalize-space(.)=${literal(name)}]]`;
}

async function waitForChip(name, status, wait = RUN_WAIT) {
  return driver.wait(
    async () => (await found(By.xpath(`${card(name)}//span[contains(@class,"MuiChip-label")][normalize-space(.)=${literal(status)}]`)))?.length > 0,
    wait,
    `${name} did not reach ${status}`,
  );
}

async function toast(text) {
  await shown(By.xpath(`//*[contains(@class,"MuiAlert-message")][contains(normalize-space(.), ${literal(text)})]`));
}

// From now on the page notes every running-restore card it draws, however short the restore.
async function noteRestoreCards() {
  await driver.executeScript(`window.restoreCardSeen = false;
    const watch = new MutationObserver(() => {
      const drawn = [...document.querySelectorAll('[data-testid="restore-card"]')].some((card) =>
        card.querySelector('button')?.textContent === 'Cancel' &&
        (card.querySelector('[data-testid="progress-line"]')?.textContent ?? '').startsWith('Restoring'));
      if (drawn) (window.restoreCardSeen = true), watch.disconnect();
    });
    watch.observe(document.body, { childList: true, subtree: true, characterData: true });`);
}

async function restoreCardWasDrawn() {
  await driver.wait(async () => (await found(By.css('[data-testid="restore-card"]')))?.length === 0, RUN_WAIT, 'the card stayed after the restore');
  assert.ok(await driver.executeScript('return window.restoreCardSeen'), 'no card with Cancel and "Restoring" was drawn');
}

// A plan run by hand from one folder of this computer to another; `target` adds the destination's settings.
const folderPlan = (name, source, destination, target) => ({
  name,
  source: { kind: 'local', path: source },
  targets: [{ id: '', destination: { kind: 'local', path: destination }, schedule: { kind: 'manual' }, ...target }],
});

const files = (count, folder) => {
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < count; i++) writeFileSync(path.join(folder, `file-${i}.txt`), `content ${i}\n`.repeat(20));
};

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  rmSync(path.join(artifacts, 'backups-failed.png'), { force: true });
  work = mkdtempSync(path.join(os.tmpdir(), 'kel-e2e-backups-'));
  chmodSync(work, 0o755);
  client = awsClient(s3);
  await client.api('create-bucket', '--bucket', bucket);
  await client.api('put-object', '--bucket', bucket, '--key', 'photos/a.jpg', '--body', '/etc/hostname');
  await client.api('put-object', '--bucket', bucket, '--key', 'photos/b.jpg', '--body', '/etc/hostname');
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 950 });
});

after(async () => {
  if (session) await session.stop();
  if (sftpDir) await run(servers, ['stop', sftpDir]).catch(() => {});
  await client?.s3('rb', `s3://${bucket}`, '--force').catch(() => {});
  client?.dispose();
  if (work) rmSync(work, { recursive: true, force: true });
});

scenario('a plan between two folders is made in the editor, runs and counts on the home page', async () => {
  files(5, path.join(work, 'docs'));
  mkdirSync(path.join(work, 'usb'));
  await openEntry('Backup');
  await shown(By.xpath('//h1[starts-with(normalize-space(.), "Backup & recovery")]'));
  await waitForText('No backup plans yet');
  await click('New plan');
  await shown(By.xpath('//div[@role="dialog"]//button[normalize-space(.)="Give the plan a name."]'));
  await photograph('backups-new-plan-en');
  await typeInto('Plan name', 'Docs to USB');
  await chooseInDialog('Choose the folder to back up', path.join(work, 'docs'), async () => press(await chooseFolderButton(1)));
  await waitForText(path.join(work, 'docs'));
  await tile('Folder on this computer');
  await chooseInDialog('Choose the backup folder', path.join(work, 'usb'), async () => press(await chooseFolderButton(2)));
  await waitForText(path.join(work, 'usb'));
  // A command run first keeps the run long enough to watch its progress line.
  await press(await shown(By.xpath('//div[@role="dialog"]//*[normalize-space(text())="More options"]')));
  await typeInto('Command to run first (optional)', 'sleep 2');
  await click('Create plan', { inDialog: true });
  await toast('Docs to USB saved');
  await pressInView(By.xpath(`${card('Docs to USB')}//button[normalize-space(.)="Run now"]`));
  await shown(By.xpath(`${card('Docs to USB')}//*[@data-testid="progress-line"]`));
  await photograph('backups-running-en');
  await waitForChip('Docs to USB', 'Completed');
  assert.equal(readdirSync(path.join(work, 'usb')).filter((name) => name.startsWith('file-')).length, 5);
  await photograph('backups-completed-en');
  await openEntry('Home');
  const box = '//div[@data-testid="backups-box"]';
  await shown(By.xpath(`${box}//*[normalize-space(.)="source backed up"]`));
  await shown(By.xpath(`${box}//*[normalize-space(text())="Backed up recently"]/following-sibling::*[normalize-space(.)="1 of 1"]`));
  await photograph('backups-home-en');
});

scenario('a mirror run the guard stopped continues after review', async () => {
  const source = path.join(work, 'shop');
  files(40, source);
  mkdirSync(path.join(work, 'shop-copy'));
  const spec = {
    ...folderPlan('Shop mirror', source, path.join(work, 'shop-copy'), {
      engine: 'files',
      mode: 'mirror',
      skip_existing: false,
      retention: { last: 0, daily: 7, weekly: 4, monthly: 12, yearly: 5 },
      keep: 14,
      bandwidth_kib: 0,
    }),
    include: [],
    exclude: [],
    guard: { max_changed_percent: 20, max_changed_files: 500 },
    data_kind: 'business_data',
    before_command: '',
    use_vss: false,
  };
  // The editor has its own scenario; this plan only needs to exist.
  await invoke('sync_save_job', { id: null, spec, sourceSecret: null });
  await openEntry('Backup');
  await pressInView(By.xpath(`${card('Shop mirror')}//button[normalize-space(.)="Run now"]`));
  await waitForChip('Shop mirror', 'Completed');
  for (let i = 0; i < 30; i++) rmSync(path.join(source, `file-${i}.txt`));
  // The stop withdraws its own "started" toast, which would lie over the card's Review button.
  await driver.manage().window().setRect({ width: 800, height: 600 });
  await pressInView(By.xpath(`${card('Shop mirror')}//button[normalize-space(.)="Run now"]`));
  await shown(By.xpath(`${card('Shop mirror')}//*[contains(@class,"MuiAlert-message")][starts-with(normalize-space(.), "Stopped by the ransomware guard")]`));
  const startedToast = (name) => `return [...document.querySelectorAll('.MuiAlert-filled')].some((t) => t.textContent.includes(${JSON.stringify(`${name}: started`)}));`;
  await driver.wait(async () => !(await driver.executeScript(startedToast('Shop mirror'))), WAIT, 'the stop leaves its started toast');
  await photograph('backups-blocked-en');
  // In a small window the review opened at once lies where another plan's "started" toast is still shown.
  await pressInView(By.xpath(`${card('Docs to USB')}//button[normalize-space(.)="Run now"]`));
  await driver.wait(async () => driver.executeScript(startedToast('Docs to USB')), WAIT, 'no started toast');
  await pressInView(By.xpath(`${card('Shop mirror')}//button[normalize-space(.)="Review"]`));
  await shown(By.xpath('//div[@role="dialog"]//table[@aria-label="Planned changes"]'));
  const reach = await driver.executeScript(`
    const toast = [...document.querySelectorAll('.MuiAlert-filled')].some((t) => t.textContent.includes('Docs to USB: started'));
    const covered = [...document.querySelectorAll('[role="dialog"] .MuiDialogActions-root button')].filter((button) => {
      const box = button.getBoundingClientRect();
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      // A disabled button lets the point through to the dialog that holds it.
      return !top || !top.closest('[role="dialog"]');
    }).map((button) => button.textContent);
    return { toast, covered };`);
  await photograph('backups-review-toast-800x600-en');
  assert.deepEqual(reach, { toast: true, covered: [] }, 'the started toast covers buttons of the review');
  await driver.manage().window().setRect({ width: 1400, height: 950 });
  await press(await shown(By.xpath('//div[@role="dialog"]//label[.//input[@aria-label="I checked these files"]]//span[normalize-space(.)="I checked these files and the changes are ours."]')));
  await photograph('backups-review-en');
  await click('Continue with these changes', { inDialog: true });
  await toast('Continuing the run');
  await waitForChip('Shop mirror', 'Completed');
  assert.equal(readdirSync(path.join(work, 'shop-copy')).filter((name) => name.startsWith('file-')).length, 10);
});

scenario('a bucket folder is restored to a folder of this computer', async () => {
  const credential_type = { type: 'CustomEndpoint', endpoint_url: s3.S3_ENDPOINT, access_key_id: s3.S3_ACCESS_KEY, secret_access_key: s3.S3_SECRET_KEY };
  const profile = await invoke('add_profile', { profile: { name: 'RGW test server', region: 'us-east-1', path_style: true, is_default: false, credential_type } });
  await invoke('set_active_profile', { id: profile.id });
  await driver.navigate().refresh();
  await openEntry('Backup');
  await tab('Restore');
  await click('Restore or download');
  await choose('Bucket', bucket);
  await press(await shown(By.xpath('//div[@role="dialog"]//*[@aria-label="Folders"]//span[normalize-space(.)="photos"]')));
  mkdirSync(path.join(work, 'restored'));
  await chooseInDialog('Choose where to put the files', path.join(work, 'restored'), async () => press(await chooseFolderButton(1)));
  await photograph('backups-restore-dialog-en');
  await click('Start', { inDialog: true });
  await toast('Restore started. Follow it here and in History.');
  await tab('History');
  await shown(By.xpath('//div[@data-testid="history-record"][.//span[starts-with(normalize-space(.), "Restore · ")]]'));
  await driver.wait(async () => readdirSync(path.join(work, 'restored')).includes('a.jpg'), RUN_WAIT, 'the restore wrote nothing');
  await photograph('backups-history-restore-en');
});

scenario('a running folder restore shows its card with Cancel and its progress until it ends', async () => {
  files(390, path.join(work, 'many'));
  await client.s3('cp', path.join(work, 'many'), `s3://${bucket}/many/`, '--recursive', '--quiet');
  await tab('Restore');
  await click('Restore or download');
  await choose('Bucket', bucket);
  await press(await shown(By.xpath('//div[@role="dialog"]//*[@aria-label="Folders"]//span[normalize-space(.)="many"]')));
  const restored = path.join(work, 'many-restored');
  mkdirSync(restored);
  await chooseInDialog('Choose where to put the files', restored, async () => press(await chooseFolderButton(1)));
  await noteRestoreCards();
  await click('Start', { inDialog: true });
  await driver.wait(async () => readdirSync(restored).filter((name) => name.startsWith('file-')).length === 390, RUN_WAIT, 'the restore did not write 390 files');
  await restoreCardWasDrawn();
});

scenario('an SFTP connection is tested and a plan writes into a folder picked on it', async () => {
  sftpDir = path.join(work, 'sftp');
  const { stdout } = await run(servers, ['start', 'sftp', sftpDir]);
  const port = stdout.match(/^PORT=(\d+)/m)[1];
  mkdirSync(path.join(sftpDir, 'share', 'backups'), { recursive: true });
  const owner = ['-R', 'keltest', path.join(sftpDir, 'share')];
  await (process.getuid() === 0 ? run('chown', owner) : run('sudo', ['-n', 'chown', ...owner]));
  await tab('Connections');
  await click('Add connection');
  await typeInto('Name', 'Office SFTP');
  await typeInto('Server address', '127.0.0.1');
  await typeInto('Port', port);
  await typeInto('User name', 'keltest');
  // A portable copy keeps the password in its owner-only secrets file, and the editor says so.
  await shown(By.xpath('//div[@role="dialog"]//p[contains(@class,"MuiFormHelperText")][starts-with(normalize-space(.), "Kept in /")]'
    + '[contains(., "/secrets.json, which only your user account can read; no system keychain is used here.")]'));
  await press(await shown(By.xpath('//div[@role="dialog"]//input[@type="password"]')));
  await (await shown(By.xpath('//div[@role="dialog"]//input[@type="password"]'))).sendKeys(SFTP_PASSWORD);
  await click('Test', { inDialog: true });
  await shown(By.xpath('//div[@role="dialog"]//*[contains(@class,"MuiAlert-message")][starts-with(normalize-space(.), "Connected. Top-level folders: ")]'));
  await photograph('backups-connection-en');
  await click('Save', { inDialog: true });
  await toast('Office SFTP saved');
  // Nothing of the password reached the page's address or its request log.
  assert.ok(!(await driver.getCurrentUrl()).includes(SFTP_PASSWORD));
  assert.ok(!(await driver.executeScript('return document.body.innerText')).includes(SFTP_PASSWORD));

  files(3, path.join(work, 'notes'));
  await tab('Plans');
  await click('New plan');
  await typeInto('Plan name', 'Notes to SFTP');
  await chooseInDialog('Choose the folder to back up', path.join(work, 'notes'), async () => press(await chooseFolderButton(1)));
  await tile('Server');
  await shown(By.xpath('//div[@role="dialog"]//*[@aria-label="Folders"]//span[normalize-space(.)="backups"]'));
  await press(await shown(By.xpath('//div[@role="dialog"]//*[@aria-label="Folders"]//span[normalize-space(.)="backups"]')));
  await shown(By.xpath('//div[@role="dialog"]//nav[@aria-label="Connection folder"]//button[normalize-space(.)="backups"]'));
  await photograph('backups-sftp-plan-en');
  await click('Create plan', { inDialog: true });
  await toast('Notes to SFTP saved');
  await pressInView(By.xpath(`${card('Notes to SFTP')}//button[normalize-space(.)="Run now"]`));
  await waitForChip('Notes to SFTP', 'Completed');
  assert.ok(readdirSync(path.join(sftpDir, 'share', 'backups')).includes('file-0.txt'));
});

scenario('an encrypted backup saves its key file and restores a snapshot', async () => {
  const source = path.join(work, 'ledger');
  files(4, source);
  mkdirSync(path.join(work, 'vault'));
  const spec = folderPlan('Ledger vault', source, path.join(work, 'vault'), { engine: 'encrypted', retention: { last: 3 } });
  await invoke('sync_save_job', { id: null, spec, sourceSecret: null });
  await openEntry('Backup');
  await tab('Plans');
  await pressInView(By.xpath(`${card('Ledger vault')}//button[normalize-space(.)="Run now"]`));
  await waitForChip('Ledger vault', 'Completed');
  const warning = `${card('Ledger vault')}//div[contains(@class,"MuiAlert-standardWarning")]`;
  await shown(By.xpath(`${warning}[starts-with(normalize-space(.), "Save the key file of this encrypted backup and keep it offline.")]`));
  await photograph('backups-key-warning-en');
  const [repository] = (await invoke('backup_list_repositories')).filter((r) => r.plans.includes('Ledger vault'));
  mkdirSync(path.join(work, 'keys'));
  const keyFile = path.join(work, 'keys', 'ledger.kelkey');
  await chooseInDialog(`Save the key file of ${repository.name}`, keyFile, async () => pressInView(By.xpath(`${warning}//button[normalize-space(.)="Save key file"]`)), 'save');
  await toast('Key file saved. Keep it offline, apart from this computer.');
  assert.equal(statSync(keyFile).mode & 0o777, 0o600);
  assert.equal((await invoke('backup_read_key_file', { path: keyFile })).fingerprint, repository.fingerprint);
  await driver.wait(async () => (await found(By.xpath(warning)))?.length === 0, RUN_WAIT, 'the key-file warning stayed');

  await tab('Restore');
  await shown(By.xpath(`//*[normalize-space(text())=${literal(repository.name)}]`));
  await click('Restore an encrypted backup');
  await shown(By.xpath('//div[@role="dialog"]//div[contains(@class,"MuiListItemButton-root")][contains(@class,"Mui-selected")]'));
  const restored = path.join(work, 'ledger-restored');
  mkdirSync(restored);
  await chooseInDialog('Choose an empty folder', restored, async () => press(await chooseFolderButton(1)));
  await waitForText(restored);
  await photograph('backups-snapshot-restore-en');
  await noteRestoreCards();
  await click('Restore', { inDialog: true });
  await toast('Restore started. Follow it here and in History.');
  await driver.wait(async () => readdirSync(restored).filter((name) => name.startsWith('file-')).length === 4, RUN_WAIT, 'the snapshot was not restored');
  assert.equal(readFileSync(path.join(restored, 'file-2.txt'), 'utf8'), 'content 2\n'.repeat(20));
  await restoreCardWasDrawn();
});

scenario('a history of 300 runs scrolls, and the page reads in Vietnamese, also at 800x600', async () => {
  // A command that fails at once makes each of the 300 runs short.
  const plans = await invoke('sync_list_jobs');
  const docs = plans.find((job) => job.spec.name === 'Docs to USB');
  const quick = { ...docs.spec, name: 'Many runs', before_command: 'exit 3', targets: docs.spec.targets.map((t) => ({ ...t, id: '', schedule: { kind: 'manual' } })) };
  const plan = await invoke('sync_save_job', { id: null, spec: quick, sourceSecret: null });
  for (let i = 0; i < 300; i++) {
    const [runId] = await invoke('sync_run_job', { id: plan.id, targetId: null });
    await driver.wait(async () => {
      const history = await invoke('sync_list_history', { jobId: plan.id });
      return history.some((r) => r.id === runId && r.status !== 'running');
    }, RUN_WAIT);
  }
  // The restores' records have left the history: no card of theirs comes back.
  assert.equal((await found(By.css('[data-testid="restore-card"]')))?.length ?? 0, 0, 'a finished restore shows a card again');
  await tab('History');
  const scroller = '[data-virtuoso-scroller="true"]';
  await shown(By.css(scroller));
  const stall = await driver.executeAsyncScript(
    `const [selector, done] = arguments;
     const list = document.querySelector(selector);
     let longest = 0, last = performance.now(), steps = 0;
     const step = () => {
       const now = performance.now(); longest = Math.max(longest, now - last); last = now;
       list.scrollTop += 400;
       if (++steps < 120) requestAnimationFrame(step); else done(longest);
     };
     requestAnimationFrame(step);`,
    scroller,
  );
  // A frame gap above half a second is a stall anyone would see.
  assert.ok(stall < 500, `scrolling stalled for ${stall} ms`);
  await photograph('backups-history-en');

  await driver.executeScript(`window.localStorage.setItem('kel-data-language', JSON.stringify({ state: { preference: 'vi', system: 'en' }, version: 0 }));`);
  await driver.navigate().refresh();
  await shown(By.xpath('//h1[starts-with(normalize-space(.), "Sao lưu & khôi phục")]'));
  await waitForText('Trạng thái 3-2-1');
  for (const english of ['Run now', 'Plans', 'New plan', 'Backed up recently', 'Completed']) {
    const found = await driver.findElements(By.xpath(`//*[normalize-space(text())=${literal(english)}]`));
    assert.equal(found.length, 0, `"${english}" is still in English`);
  }
  const body = await driver.executeScript('return document.body.innerText');
  assert.doesNotMatch(body, /\b(ago|just now|never|Daily at|Run by hand)\b/, 'a time or schedule text is still in English');
  await photograph('backups-plans-vi');
  await tab('Lịch sử');
  await photograph('backups-history-vi');
  await tab('Khôi phục');
  await waitForText('Ledger vault');
  await photograph('backups-restore-vi');
  await driver.manage().window().setRect({ width: 800, height: 600 });
  await tab('Kế hoạch');
  await photograph('backups-plans-vi-800x600');
  await click('Kế hoạch mới');
  await photograph('backups-new-plan-vi-800x600');
});
