// The test collector (tests/peers/collector) serving one server's disks on 127.0.0.1, with its
// state in a folder of the test's own.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { freePort } from './session.js';

const run = promisify(execFile);

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');

/** The test collector's program in the build. */
export const testCollector = () => path.join(process.env.KEL_BUILD_DIR ?? path.join(root, 'build'), 'tests', 'peers', 'test-collector');

async function listening(port) {
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.end();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the test collector does not listen');
}

/** Starts the collector with its state in `home`, answering as `scenario` says; answers its port,
 * a fresh pairing code on each call of `pairingCode`, and `stop`. */
export async function startTestCollector(home, scenario) {
  const peer = testCollector();
  mkdirSync(home, { recursive: true });
  const port = await freePort();
  writeFileSync(
    path.join(home, 'config.json'),
    JSON.stringify({ port, listen: '127.0.0.1', cpu_percent: 50, memory_bytes: 2 ** 30, min_free_percent: 10, work_dir: path.join(home, 'work') }),
  );
  writeFileSync(path.join(home, 'scenario.json'), JSON.stringify(scenario));
  // Not holding the test's pipes, and stopped by its pid afterwards.
  const serving = spawn(peer, ['serve', '--home', home], { stdio: 'ignore' });
  await listening(port);
  const pairingCode = async () =>
    (await run(peer, ['pair', '--home', home], { timeout: 20000 })).stdout.trim().replace(/^Pairing code: /, '');
  return { port, pairingCode, stop: () => serving.kill() };
}
