// scripts/try end to end: the window it prepares shows the sample bucket it made,
// and the frame holds up at the smallest window size and in Vietnamese.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';

// scripts/try --with names its prepared copy of kel-data.
process.env.KEL_E2E_BINARY ??= process.env.KEL_TRY_BINARY;
const { WAIT, literal, pageHelpers, sidebarBucket, tableBucket } = await import('./page.js');
const { startWindow } = await import('./session.js');

const bucket = 'sample-files';
let session;
let driver;
const { shown, press, click, photograph } = pageHelpers(() => driver);

const sidebarEntry = (label) => By.xpath(`//div[@role="button"][normalize-space(.)=${literal(label)}]`);

before(async () => {
  session = await startWindow({ locale: 'C.UTF-8' });
  driver = session.driver;
  await driver.manage().window().setRect({ width: 1400, height: 900 });
});

after(async () => {
  if (session) await session.stop();
});

test('the window shows the sample bucket of the local server', async () => {
  await shown(sidebarBucket(bucket));
  await photograph('try-home');
  await click('List All Buckets');
  await shown(tableBucket(bucket));
  await photograph('try-sample-bucket');
});

test('home-page links open the page itself in a tab, and the active tab stays in view at the smallest size', async () => {
  await press(await shown(sidebarEntry('Home')));
  for (const [link, tab] of [
    ['Open Favorites', 'Favorites'],
    ['Open Backup', 'Backup'],
  ]) {
    await press(await shown(By.xpath(`//button[normalize-space(.)=${literal(link)}]`)));
    await shown(By.xpath(`//div[@role="tab"][@aria-selected="true"][normalize-space(.)=${literal(tab)}]`));
    await press(await shown(sidebarEntry('Home')));
  }
  for (const entry of ['Recent', 'Downloads', 'Settings']) await press(await shown(sidebarEntry(entry)));
  // The bucket's tab opens last, at the right end of the strip.
  await press(await shown(sidebarBucket(bucket)));
  await shown(By.xpath(`//div[@role="tab"][@aria-selected="true"][normalize-space(.)=${literal(bucket)}]`));

  await driver.manage().window().setRect({ width: 800, height: 600 });
  await driver.wait(
    async () =>
      driver.executeScript(`const strip = document.querySelector('[role="tablist"]').getBoundingClientRect();
        const tab = document.querySelector('[role="tab"][aria-selected="true"]').getBoundingClientRect();
        return tab.left >= strip.left && tab.right <= strip.right;`),
    WAIT,
    'the active tab stays outside the tab strip',
  );
  await photograph('try-smallest-window-tabs');
});

test('Vietnamese table headings keep to one line at the smallest size', async () => {
  // The tab sits scrolled out of the narrow strip; a script's click reaches it there.
  const list = await driver.findElement(By.xpath('//div[@role="tab"][normalize-space(.)="Buckets"]'));
  await driver.executeScript('arguments[0].click();', list);
  await shown(tableBucket(bucket));
  await click('VI');
  await shown(tableBucket(bucket));
  const heights = await driver.executeScript(
    `return [...document.querySelectorAll('table th')].map((cell) => cell.getBoundingClientRect().height);`,
  );
  const single = Math.min(...heights);
  assert.ok(heights.every((height) => height === single), `heading heights ${heights}`);
  assert.ok(single < 45, `a heading is ${single}px high`);
  await photograph('try-smallest-window-vi');
});

test('the cached time of the bucket list ages while the window is idle', async () => {
  const aged = 'Đã lưu đệm 1 phút trước';
  let footer = '';
  await driver.wait(async () => {
    footer = await driver.executeScript('return document.querySelector("footer").textContent;');
    return footer.includes(aged);
  }, 100000).catch((error) => {
    throw new Error(`the status bar still says "${footer}"`, { cause: error });
  });
  await photograph('try-cached-time-vi');
});
