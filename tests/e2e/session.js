// Starts the kel-data window under WebKitWebDriver: one session per test file.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { Builder } from 'selenium-webdriver';

const binary = process.env.KEL_E2E_BINARY;
if (!binary || !process.env.KEL_E2E_ARTIFACTS) throw new Error('run these tests through tests/e2e/run.sh');

/** A TCP port on 127.0.0.1 that is free now. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(url) {
  for (let i = 0; i < 100; i++) {
    try {
      const answer = await fetch(url + '/status');
      if (answer.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

/** Opens the window with the system language of `locale`; resolves once the page API is there. */
export async function startWindow({ locale }) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, LC_ALL: locale },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  let driver;
  try {
    await waitForDriver(url);
    driver = await new Builder()
      .usingServer(url)
      .withCapabilities({
        browserName: 'kel-data',
        'webkitgtk:browserOptions': { binary, args: ['--automation'] },
      })
      .build();
    await driver.manage().setTimeouts({ script: 20000 });
    await driver.wait(async () => driver.executeScript('return typeof window.kelShell === "object"'), 20000);
  } catch (error) {
    if (driver) await driver.quit().catch(() => {});
    driverProcess.kill();
    throw error;
  }
  return {
    driver,
    async stop() {
      await driver.quit().catch(() => {});
      driverProcess.kill();
    },
  };
}
