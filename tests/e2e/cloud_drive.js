// The stand-in cloud-drive services (tests/peers/cloud-drive) and a test browser that signs in
// at once, made the default handler of web addresses in the throw-away home. The window
// started after `startCloudDrive` signs in to OneDrive and Google Drive against them.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const helpers = path.join(here, '..', 'integration', 'cloud');

function installBrowser() {
  const home = process.env.HOME;
  const applications = path.join(home, '.local', 'share', 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(
    path.join(applications, 'kel-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${path.join(helpers, 'browser')} %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n`,
  );
  mkdirSync(path.join(home, '.config'), { recursive: true });
  writeFileSync(path.join(home, '.config', 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/http=kel-test-browser.desktop\n');
}

/** Starts the stand-in with its files in `work` and points this process's environment at it;
 * answers the stand-in's process, to be killed after. */
export async function startCloudDrive(work) {
  const portFile = path.join(work, 'mock.port');
  const mock = spawn('python3', [path.join(here, '..', 'peers', 'cloud-drive'), portFile], { stdio: 'inherit' });
  for (let i = 0; i < 100 && !(existsSync(portFile) && readFileSync(portFile, 'utf8').trim()); i++) await new Promise((r) => setTimeout(r, 50));
  const url = `http://127.0.0.1:${readFileSync(portFile, 'utf8').trim()}`;
  installBrowser();
  // The window and the programs it starts take the stand-in's addresses from here.
  Object.assign(process.env, {
    KEL_RCLONE: path.join(helpers, 'rclone-via-mock'),
    CLOUD_MOCK_URL: url,
    CLOUD_MOCK_OUT: path.join(work, 'rclone.out'),
    KEL_GRAPH_API_URL: url,
    KEL_DRIVE_API_URL: url,
    CLOUD_BROWSER_LOG: path.join(work, 'browser.log'),
    CLOUD_BROWSER_IDLE: path.join(work, 'idle'),
  });
  return mock;
}
