// The S3 test server's address and keys, awscli against it, and scenarios that stop at the first failure.
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { test } from 'node:test';

export function serverEnv() {
  return peerEnv('KEL_S3_ENV', 'the S3 test server');
}

/** The NAME=value lines of the env file a test peer wrote, named by the variable `variable`. */
export function peerEnv(variable, peer) {
  const envFile = process.env[variable];
  if (!envFile) throw new Error(`${variable} does not name the env file of ${peer} (run through ctest)`);
  return Object.fromEntries(
    readFileSync(envFile, 'utf8')
      .split('\n')
      .map((line) => line.match(/^(\w+)=(.*)$/))
      .filter(Boolean)
      .map((match) => [match[1], match[2].replace(/^'(.*)'$/, '$1')]),
  );
}

// Debian's awscli; another one on PATH only when it is missing.
const awsCli = existsSync('/usr/bin/aws') ? '/usr/bin/aws' : 'aws';

/** awscli against the test server with its own configuration files; `dispose` removes them. */
export function awsClient(s3) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'kel-e2e-aws-'));
  writeFileSync(path.join(home, 'config'), '[default]\nregion = us-east-1\n');
  const env = {
    ...process.env,
    AWS_ACCESS_KEY_ID: s3.S3_ACCESS_KEY,
    AWS_SECRET_ACCESS_KEY: s3.S3_SECRET_KEY,
    AWS_DEFAULT_REGION: 'us-east-1',
    AWS_CONFIG_FILE: path.join(home, 'config'),
    AWS_SHARED_CREDENTIALS_FILE: path.join(home, 'credentials'),
    AWS_EC2_METADATA_DISABLED: 'true',
  };
  const run = async (...args) =>
    (await promisify(execFile)(awsCli, ['--endpoint-url', s3.S3_ENDPOINT, ...args], { env, maxBuffer: 64 << 20 })).stdout;
  return {
    api: (...args) => run('s3api', ...args),
    s3: (...args) => run('s3', ...args),
    dispose: () => rmSync(home, { recursive: true, force: true }),
  };
}

/**
 * Each scenario builds on the one before: after a failure the rest are skipped, and the
 * window at the moment of the failure is kept as a picture by `onFailure`.
 */
export function scenarios(onFailure) {
  let broken = null;
  return function scenario(name, body) {
    test(name, async (t) => {
      if (broken) {
        t.skip(`needs "${broken}"`);
        return;
      }
      try {
        await body();
      } catch (error) {
        broken = name;
        await onFailure().catch(() => {});
        throw error;
      }
    });
  };
}

/** Calls a back-end command through the page API of the window, as the pages do. */
export async function invoke(driver, command, args) {
  const result = await driver.executeAsyncScript(
    `const [command, args, done] = arguments;
     window.kelShell.invoke(command, args).then((answer) => done({ answer }), (error) => done({ error: String(error) }));`,
    command,
    args,
  );
  if (result.error) throw new Error(`${command}: ${result.error}`);
  return result.answer;
}

/** Saves a profile for the test server, makes it the active one and reloads the page. */
export async function connectServer(driver, s3) {
  const profile = await invoke(driver, 'add_profile', {
    profile: {
      name: 'RGW test server',
      credential_type: {
        type: 'CustomEndpoint',
        endpoint_url: s3.S3_ENDPOINT,
        access_key_id: s3.S3_ACCESS_KEY,
        secret_access_key: s3.S3_SECRET_KEY,
      },
      region: 'us-east-1',
      path_style: true,
      is_default: true,
    },
  });
  await invoke(driver, 'set_active_profile', { id: profile.id });
  await driver.navigate().refresh();
  await driver.wait(async () => driver.executeScript('return typeof window.kelShell === "object"'), 20000);
}
