// What tests leave in the temporary folder: a passing test nothing, a failing one its scratch
// folder, named in its output. Each case runs tests in a node:test runner of its own whose
// TMPDIR is a fresh folder, and looks at what is left in it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { CHROMIUM } from '../browsers/chromium.mjs';
import { skipForMissing } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.join(here, 'fixtures/temp_makers.mjs');

const tmps = [];
after(() => tmps.forEach((dir) => rmSync(dir, { recursive: true, force: true })));

// `files` (paths under tests/support) run by node --test with a TMPDIR of their own, only the tests
// matching `pattern` where given: { code, stdout, tmp, left (what is in tmp afterwards) }.
// Its name is short: the runner's TMPDIR may be a folder of the test command's run already, and
// a Chromium's socket under a home in there must stay within a socket path's 107 bytes.
function runWithOwnTmp(files, pattern) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 't-'));
  tmps.push(tmp);
  // A runner of its own, not a part of this one.
  const env = { ...process.env, TMPDIR: tmp };
  delete env.NODE_TEST_CONTEXT;
  const args = ['--test', '--test-reporter=tap', '--test-force-exit', ...(pattern ? [`--test-name-pattern=${pattern}`] : []), ...files];
  return new Promise((resolve) => {
    execFile(process.execPath, args, { cwd: path.join(here, '..'), env, timeout: 150_000 }, (err, stdout) =>
      resolve({ code: err ? (err.code ?? err.signal) : 0, stdout, tmp, left: readdirSync(tmp) }),
    );
  });
}

describe('what a passing run leaves in its TMPDIR', { timeout: 300_000 }, () => {
  test('the stand-in suite (in-process stand-ins and their web builds) leaves nothing', async () => {
    const { code, stdout, left } = await runWithOwnTmp(['test/standin.test.mjs']);
    assert.equal(code, 0, stdout);
    assert.deepEqual(left, []);
  });

  const programs = [
    { name: 'a Chromium that opened a page', lack: !existsSync(CHROMIUM) && `${CHROMIUM} (Debian's chromium)` },
    { name: 'a sound client looking for a server', lack: false },
  ];
  for (const { name, lack } of programs) {
    test(`${name}, in a home of its own, leaves nothing`, { skip: skipForMissing(lack) }, async () => {
      const { code, stdout, left } = await runWithOwnTmp([fixture], `^${name}$`);
      assert.equal(code, 0, stdout);
      assert.match(stdout, new RegExp(`^ok \\d+ - ${name}$`, 'm'), 'it ran');
      assert.deepEqual(left, []);
    });
  }
});

describe('a test\'s scratch folder', () => {
  test('goes when its test passed', async () => {
    const { code, stdout, left } = await runWithOwnTmp([fixture], '^a passing test with a scratch folder$');
    assert.equal(code, 0, stdout);
    assert.deepEqual(left, []);
  });

  test('is kept when its test failed, with what it holds, and the output names it', async () => {
    const { code, stdout, tmp, left } = await runWithOwnTmp([fixture], '^a failing test with a scratch folder$');
    assert.notEqual(code, 0, stdout);
    assert.equal(left.length, 1, String(left));
    const kept = path.join(tmp, left[0]);
    assert.match(left[0], /^vorlune-failing-/);
    assert.equal(readFileSync(path.join(kept, 'what-failed'), 'utf8'), 'the explanation\n');
    assert.match(stdout, new RegExp(`^# kept for a look: ${kept.replace(/[.]/g, '\\.')}$`, 'm'));
  });
});
