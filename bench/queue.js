// bench/queue.js: queues folders of 1,000 and 10,000 small files through queue_folder_upload
// in the real window with the Uploads page open, and prints the longest gap of the page's main
// thread while they upload and how long after the last job ended the page shows the folder as
// Completed.
//
//   tests/peers/s3-server start /tmp/kel-s3      # once; leaves /tmp/kel-s3/env
//   KEL_S3_ENV=/tmp/kel-s3/env tests/e2e/run.sh ../../bench/queue.js
//
// KEL_BENCH_FILES="1000 10000" picks the folder sizes.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
// The WebDriver client is the end-to-end tests' own installed copy.
import { By, until } from '../tests/e2e/node_modules/selenium-webdriver/index.js';
import { awsClient, connectServer, invoke, serverEnv } from '../tests/e2e/s3.js';
import { startWindow } from '../tests/e2e/session.js';
import { stopOnce } from './stop.js';

const SIZES = (process.env.KEL_BENCH_FILES ?? '1000 10000').split(/\s+/).filter(Boolean).map(Number);
const TARGET_GAP_MS = 100;
const TARGET_SHOWN_MS = 1000;
const bucket = `kel-bench-queue-${Math.random().toString(16).slice(2, 10)}`;

// Runs in the page: a 10 ms heartbeat measures the main thread while the folder is queued and
// uploaded; a check on every beat notes when the Uploads page first shows the group Completed.
const IN_PAGE = `const [args, files, done] = arguments;
  const start = performance.now();
  let last = start;
  let longest = 0;
  let shownAt = 0;
  const stalls = [];
  const beat = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    if (now - last > 50) stalls.push([Math.round(last - start), Math.round(now - last)]);
    last = now;
    const row = document.querySelector('tr[data-group-id]');
    const chip = row && row.querySelector('.MuiChip-label');
    // The queue keeps the newest 1,000 finished jobs, so the row is known by its folder, not its count.
    if (row && chip && chip.textContent === 'Completed' && row.textContent.includes('folder-' + files)) {
      shownAt = Date.now();
      clearInterval(beat);
      done({ longest, shownAt, stalls });
    }
  }, 10);
  window.kelShell.invoke('queue_folder_upload', args).catch((error) => {
    clearInterval(beat);
    done({ error: String(error) });
  });`;

test('queueing folders of small files', { timeout: 3_600_000 }, async () => {
  const s3 = serverEnv();
  const client = awsClient(s3);
  const seed = mkdtempSync(path.join(os.tmpdir(), 'kel-bench-queue-'));
  let session;
  const cleanUp = stopOnce(async () => {
    if (session) await session.stop();
    await client.s3('rb', '--force', `s3://${bucket}`).catch(() => {});
    client.dispose();
    rmSync(seed, { recursive: true, force: true });
  });
  const rows = [];
  try {
    await client.api('create-bucket', '--bucket', bucket);
    session = await startWindow({ locale: 'C.UTF-8' });
    const { driver } = session;
    await driver.manage().window().setRect({ width: 1400, height: 900 });
    await connectServer(driver, s3);
    const profile = await invoke(driver, 'get_active_profile', {});
    const uploads = `${await driver.executeScript('return location.origin')}/uploads`;
    await driver.manage().setTimeouts({ script: 3_000_000 });

    for (const files of SIZES) {
      const folder = path.join(seed, `folder-${files}`);
      mkdirSync(folder);
      for (let i = 0; i < files; i++) writeFileSync(path.join(folder, `file-${String(i).padStart(6, '0')}.txt`), `${i}\n`);
      await invoke(driver, 'clear_completed_transfers', {});
      // A fresh page for each folder, so one run's leftovers weigh nothing on the next.
      await driver.get(uploads);
      await driver.wait(until.elementLocated(By.xpath('//h1[.="Uploads"]')), 20000);
      const started = Date.now();
      const args = {
        bucketName: bucket,
        bucketRegion: 'us-east-1',
        prefix: `folder-${files}/`,
        localPath: folder,
        expectedProfileId: profile?.id ?? profile,
      };
      const figures = await driver.executeAsyncScript(IN_PAGE, args, files);
      if (figures.error) throw new Error(figures.error);
      const jobs = await invoke(driver, 'list_transfers', {});
      const ends = jobs.filter((j) => !j.is_group_root && (j.key ?? '').startsWith(args.prefix)).map((j) => Number(j.finished_at) || 0);
      const lastEnded = ends.reduce((a, b) => Math.max(a, b), 0);
      const shownAfter = figures.shownAt - lastEnded;
      // Where the longest stalls fell, in ms after queueing: [start, length].
      const worst = [...figures.stalls].sort((a, b) => b[1] - a[1]).slice(0, 8);
      console.log(`${files} files: ${figures.stalls.length} stalls over 50 ms; longest ${JSON.stringify(worst)}`);
      console.log(`${files} files: all uploaded ${((lastEnded - started) / 1000).toFixed(1)} s after queueing; longest gap ${figures.longest.toFixed(0)} ms; Completed shown ${shownAfter} ms after the last job ended`);
      rows.push([`${files} files: longest main-thread gap`, `${figures.longest.toFixed(0)} ms`, `<= ${TARGET_GAP_MS} ms`, figures.longest <= TARGET_GAP_MS]);
      rows.push([`${files} files: Completed shown after the last job ended`, `${shownAfter} ms`, `<= ${TARGET_SHOWN_MS} ms`, shownAfter <= TARGET_SHOWN_MS]);
      rows.push([`${files} files: queue to last job ended`, `${((lastEnded - started) / 1000).toFixed(1)} s`, '', null]);
    }
  } finally {
    await cleanUp();
  }
  const width = Math.max(...rows.map((r) => r[0].length));
  console.log('\nQueueing folders of small files in the window, Uploads page open (1400x900)');
  for (const [what, measured, target, met] of rows) {
    const verdict = met === null ? '' : met ? 'met' : 'NOT MET';
    console.log(`${what.padEnd(width)} | ${measured.padStart(8)} | ${target.padEnd(10)} | ${verdict}`);
  }
});
