// The S3 test server the end-to-end tests run against, and awscli pointed at it.
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { test } from 'node:test';

const envFile = process.env.KEL_S3_ENV;
if (!envFile) throw new Error('KEL_S3_ENV does not name the S3 test server\'s env file (run through ctest)');

/** S3_ENDPOINT, S3_ACCESS_KEY and S3_SECRET_KEY of the server. */
export const s3 = Object.fromEntries(
  readFileSync(envFile, 'utf8')
    .split('\n')
    .map((line) => line.match(/^(\w+)=(.*)$/))
    .filter(Boolean)
    .map((match) => [match[1], match[2].replace(/^'(.*)'$/, '$1')]),
);

// Debian's awscli; another one on PATH only when it is missing.
const awsCli = existsSync('/usr/bin/aws') ? '/usr/bin/aws' : 'aws';

/** awscli's s3api against the test server, with configuration files in `folder()` (a config file there). */
export function awsIn(folder) {
  return async (...args) => {
    const env = {
      ...process.env,
      AWS_ACCESS_KEY_ID: s3.S3_ACCESS_KEY,
      AWS_SECRET_ACCESS_KEY: s3.S3_SECRET_KEY,
      AWS_DEFAULT_REGION: 'us-east-1',
      AWS_CONFIG_FILE: path.join(folder(), 'config'),
      AWS_SHARED_CREDENTIALS_FILE: path.join(folder(), 'credentials'),
      AWS_EC2_METADATA_DISABLED: 'true',
    };
    const { stdout } = await promisify(execFile)(awsCli, ['--endpoint-url', s3.S3_ENDPOINT, 's3api', ...args], { env });
    return stdout;
  };
}

/**
 * Scenarios that build on each other: after a failure the rest are skipped, and the window
 * at the moment of the failure is kept as the picture `failedPicture`.
 */
export function scenarioChain(photograph, failedPicture) {
  let broken = null;
  return (name, body) =>
    test(name, async (t) => {
      if (broken) {
        t.skip(`needs "${broken}"`);
        return;
      }
      try {
        await body();
      } catch (error) {
        broken = name;
        await photograph(failedPicture).catch(() => {});
        throw error;
      }
    });
}
