// Drives the real kel-data window through WebKitWebDriver: the page API
// reaches the back end, the shell's own facilities answer, and the window
// keeps to its own pages.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startWindow } from './session.js';

const artifacts = process.env.KEL_E2E_ARTIFACTS;

let session;
let driver;

// Runs an async function body in the page; it resolves or rejects like the page's promise.
async function inPage(body, ...args) {
  const outcome = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
     (async (...args) => { ${body} })(...args).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (error) => done({ ok: false, error: error instanceof Error ? 'Error: ' + error.message : error }));`,
    ...args,
  );
  return outcome;
}

before(async () => {
  session = await startWindow({ locale: 'vi_VN.UTF-8' });
  driver = session.driver;
});

after(async () => {
  if (session) await session.stop();
});

test('the page calls back-end commands and gets their answers and rejections', async () => {
  assert.deepEqual(await inPage(`return window.kelShell.invoke('get_system_language');`), { ok: true, value: 'vi' });
  assert.deepEqual(await inPage(`return window.kelShell.invoke('no_such_command', {});`), {
    ok: false,
    error: 'Command no_such_command not found',
  });
  assert.deepEqual(await inPage(`return window.kelShell.invoke('set_ui_language', {});`), {
    ok: false,
    error:
      'invalid args `language` for command `set_ui_language`: command set_ui_language missing required key language',
  });
  assert.deepEqual(await inPage(`return window.kelShell.invoke('set_ui_language', { language: 'en' });`), {
    ok: true,
    value: null,
  });
});

test('messages that are not from the page API are refused', async () => {
  for (const message of [{ cmd: 'get_system_language', args: {} }, { cmd: 5 }, 'get_system_language']) {
    const outcome = await inPage(`return window.webkit.messageHandlers.kel.postMessage(args[0]);`, message);
    assert.equal(outcome.ok, false, JSON.stringify(message));
    assert.match(String(outcome.error), /^(Error: )?The shell refused a message/, JSON.stringify(outcome));
  }
  assert.deepEqual(await inPage(`return window.kelShell.invoke('get_system_language', [1]);`), {
    ok: false,
    error: 'invoke needs a command name and an object of arguments',
  });
});

test('arguments that cannot be sent are refused at once', async () => {
  const outcome = await inPage(`
    const cycle = { name: 'a' };
    cycle.self = [cycle];
    let deep = {};
    for (let i = 0; i < 10000; i++) deep = { deep };
    const cases = {
      function: { callback: () => 1 },
      symbol: { tag: Symbol('x') },
      bigint: { size: 10n },
      cycle,
      deep,
    };
    const settled = {};
    for (const [name, args] of Object.entries(cases)) {
      const late = new Promise((resolve) => setTimeout(() => resolve('still pending'), 2000));
      settled[name] = await Promise.race([
        window.kelShell.invoke('get_system_language', args).then(() => 'answered', (error) => error),
        late,
      ]);
    }
    const shared = { x: 1 };
    settled.sharedNotCyclic = await window.kelShell.invoke('get_system_language', { one: shared, two: [shared] });
    return settled;`);
  assert.equal(outcome.ok, true, JSON.stringify(outcome));
  const held = (what) => `The arguments of get_system_language cannot be sent: they hold ${what}.`;
  assert.deepEqual(outcome.value, {
    function: held('a function'),
    symbol: held('a Symbol'),
    bigint: held('a BigInt'),
    cycle: held('a value that contains itself'),
    deep: held('arrays and objects nested deeper than 128 levels'),
    sharedNotCyclic: 'vi',
  });
});

test('the shell answers its own facilities', async () => {
  assert.deepEqual(await inPage(`return window.kelShell.app.getVersion();`), { ok: true, value: '0.1.2' });
  assert.deepEqual(await inPage(`return window.kelShell.app.getName();`), { ok: true, value: 'K-EL Secure Data' });
  assert.deepEqual(
    await inPage(`await window.kelShell.clipboard.writeText('Sao lưu ✓'); return window.kelShell.clipboard.readText();`),
    { ok: true, value: 'Sao lưu ✓' },
  );
  assert.deepEqual(await inPage(`return window.kelShell.openExternal('javascript:alert(1)');`), {
    ok: false,
    error: 'Only web and mail addresses and local paths can be opened.',
  });
});

test('listeners receive dispatched events until they unsubscribe', async () => {
  const outcome = await inPage(`
    const got = [];
    const off = window.kelShell.listen('transfer-update', (payload) => got.push(payload));
    window.kelShell.listen('transfer-update', () => { throw new Error('a broken listener'); });
    window.kelShell.__dispatch('transfer-update', { id: 'a', done: 1 });
    off();
    window.kelShell.__dispatch('transfer-update', { id: 'b' });
    return got;`);
  assert.deepEqual(outcome, { ok: true, value: [{ id: 'a', done: 1 }] });
});

test('pages and the open-source notices are served by path with their policy, and other origins are refused', async () => {
  const served = await inPage(`
    const out = {};
    for (const path of ['/', '/bucket/', '/settings.html', '/no-such-page']) {
      const answer = await fetch(path);
      out[path] = [answer.status, answer.headers.get('content-type')];
    }
    const notices = await fetch('/open-source-notices.md');
    const noticesText = await notices.text();
    out.notices = [notices.status, notices.headers.get('content-type'),
      ['### react ', '### @mui/material ', 'Debian package libcurl4-openssl-dev', 'Debian package libwebkit2gtk-4.1-dev']
        .filter((name) => !noticesText.includes(name))];
    const policy = (await fetch('/index.html')).headers.get('content-security-policy');
    // Inline scripts run only by their hash, never as 'unsafe-inline'.
    out.policy = /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]+=*')*;/.test(policy);
    return out;`);
  assert.equal(served.ok, true, JSON.stringify(served));
  assert.deepEqual(served.value['/'], [200, 'text/html; charset=utf-8']);
  assert.deepEqual(served.value['/bucket/'], [200, 'text/html; charset=utf-8']);
  assert.deepEqual(served.value['/settings.html'], [200, 'text/html; charset=utf-8']);
  assert.equal(served.value['/no-such-page'][0], 404);
  assert.deepEqual(served.value.notices, [200, 'text/markdown; charset=utf-8', []]);
  assert.equal(served.value.policy, true);

  await driver.executeScript(`window.location.href = 'https://example.invalid/';`);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.match(await driver.executeScript('return window.location.href;'), /^kel:\/\/app\//);
});

test('a script added at run time does not run, and styles written at run time still apply', async () => {
  const outcome = await inPage(`
    const refused = new Promise((resolve) =>
      document.addEventListener('securitypolicyviolation', (event) => resolve(event.violatedDirective), { once: true }));
    const script = document.createElement('script');
    script.textContent = 'window.__injected = true;';
    document.body.appendChild(script);
    const handler = document.createElement('img');
    handler.setAttribute('onerror', 'window.__handler = true;');
    handler.src = 'data:,not-a-picture';
    document.body.appendChild(handler);
    const style = document.createElement('style');
    style.textContent = '#kel-style-probe { width: 123px; }';
    document.head.appendChild(style);
    const probe = document.createElement('div');
    probe.id = 'kel-style-probe';
    document.body.appendChild(probe);
    const directive = await refused;
    await new Promise((resolve) => setTimeout(resolve, 300));
    const emotionRules = [...document.querySelectorAll('style[data-emotion]')].length;
    return { directive, injected: window.__injected === true, handler: window.__handler === true,
             width: probe.getBoundingClientRect().width, emotionRules };`);
  assert.equal(outcome.ok, true, JSON.stringify(outcome));
  assert.match(outcome.value.directive, /^script-src/);
  assert.equal(outcome.value.injected, false);
  assert.equal(outcome.value.handler, false);
  assert.equal(outcome.value.width, 123);
  assert.ok(outcome.value.emotionRules > 0, 'the interface\'s component styles are in the page');
});

test('the window keeps its minimum size', async () => {
  await driver.manage().window().setRect({ width: 400, height: 300 });
  const rect = await driver.manage().window().getRect();
  assert.ok(rect.width >= 800 && rect.height >= 600, JSON.stringify(rect));
});

test('the window can be photographed', async () => {
  mkdirSync(artifacts, { recursive: true });
  const picture = await driver.takeScreenshot();
  const file = path.join(artifacts, 'main-window.png');
  writeFileSync(file, Buffer.from(picture, 'base64'));
  assert.ok(picture.length > 1000);
});
