// bench/scroll.js: opens a folder of 20,000 objects in the real window, loads every page,
// then scrolls the table from top to bottom in steps and prints the frame intervals
// (median, 95th percentile, longest) beside those of the window standing still, and the
// number of rows the page holds.
//
//   tests/peers/s3-server start /tmp/kel-s3      # once; leaves /tmp/kel-s3/env
//   KEL_S3_ENV=/tmp/kel-s3/env tests/e2e/run.sh ../../bench/scroll.js
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
// The WebDriver client is the end-to-end tests' own installed copy.
import { By, until } from '../tests/e2e/node_modules/selenium-webdriver/index.js';
import { awsClient, connectServer, serverEnv } from '../tests/e2e/s3.js';
import { startWindow } from '../tests/e2e/session.js';
import { stopOnce } from './stop.js';

const OBJECTS = Number(process.env.KEL_BENCH_OBJECTS ?? 20000);
const bucket = `kel-bench-scroll-${Math.random().toString(16).slice(2, 10)}`;

test(`scrolling a folder of ${OBJECTS} objects`, { timeout: 1_800_000 }, async () => {
  const s3 = serverEnv();
  const client = awsClient(s3);
  const seed = mkdtempSync(path.join(os.tmpdir(), 'kel-bench-'));
  let session;
  const cleanUp = stopOnce(async () => {
    if (session) await session.stop();
    await client.s3('rb', '--force', `s3://${bucket}`).catch(() => {});
    client.dispose();
    rmSync(seed, { recursive: true, force: true });
  });
  try {
    mkdirSync(path.join(seed, 'many'));
    for (let i = 0; i < OBJECTS; i++) writeFileSync(path.join(seed, 'many', `object-${String(i).padStart(6, '0')}.txt`), 'x');
    await client.api('create-bucket', '--bucket', bucket);
    await client.s3('cp', '--recursive', '--only-show-errors', seed, `s3://${bucket}/`);

    session = await startWindow({ locale: 'C.UTF-8' });
    const { driver } = session;
    await driver.manage().window().setRect({ width: 1400, height: 900 });
    await connectServer(driver, s3);
    await driver.get(`${await driver.executeScript('return location.origin')}/bucket?name=${bucket}&region=us-east-1&prefix=many%2F`);
    const footer = await driver.wait(until.elementLocated(By.css('[data-testid="listing-footer"]')), 60000);
    const loaded = Date.now();
    // Each scroll to the end asks for the next page.
    await driver.wait(async () => {
      await driver.executeScript(`const s = document.querySelector('[data-virtuoso-scroller="true"]'); if (s) s.scrollTop = 1e9;`);
      return (await footer.getText()).startsWith(`${OBJECTS.toLocaleString('en-US')} items visible`);
    }, 600000);
    const pagesSeconds = (Date.now() - loaded) / 1000;
    console.log(`objects ${OBJECTS}; all pages listed in ${pagesSeconds.toFixed(1)} s`);
    await driver.manage().setTimeouts({ script: 600000 });

    // A still pass (the machine's own frame pace), a wheel-like pass (120 px a frame) and a
    // dragged-scrollbar pass (1,200 px a frame, new rows every frame).
    for (const [pass, step] of [['still', 0], ['wheel', 120], ['jump', 1200]]) {
      const figures = await driver.executeAsyncScript(`const [step, done] = arguments;
        const scroller = document.querySelector('[data-virtuoso-scroller="true"]');
        scroller.scrollTop = 0;
        const frames = [];
        let last = performance.now();
        let steps = 0;
        const next = () => {
          const now = performance.now();
          frames.push(now - last);
          last = now;
          scroller.scrollTop += step;
          if (++steps < 300 && scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight) requestAnimationFrame(next);
          else {
            frames.shift();
            frames.sort((a, b) => a - b);
            const at = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
            done({ frames: frames.length, median: at(0.5), p95: at(0.95), longest: frames.at(-1),
                   rows: document.querySelectorAll('tr[data-key]').length });
          }
        };
        requestAnimationFrame(next);`, step);
      console.log(`${pass} scroll, ${step} px a frame, ${figures.frames} frames: median ${figures.median.toFixed(1)} ms, p95 ${figures.p95.toFixed(1)} ms, longest ${figures.longest.toFixed(1)} ms; rows in the page ${figures.rows}`);
    }
  } finally {
    await cleanUp();
  }
});
