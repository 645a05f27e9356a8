// The desktop program, run as a user runs it, opens no socket that others can connect to: not its
// window toolkit, not its web engine's processes. Another local user could otherwise hold such a
// socket's connections open against it until it runs out of descriptors and time. (The stream's
// own sockets, while live, are checked with the stream driver in native_stream.test.mjs.)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { userEnv } from '../browsers/home.mjs';
import { describe, test, until, within } from './bounded.mjs';
import { readOr, skipForMissing } from './helpers.mjs';
import { listeningSockets, processTree } from './listening.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const appBin = path.join(build, 'src/app/vorlune');

const missing = [!process.env.DISPLAY && 'DISPLAY', !existsSync(appBin) && `${appBin} (build first)`].filter(Boolean);
const skip = skipForMissing(missing.length && `needs ${missing.join(', ')}`);

describe('the desktop program\'s sockets', { skip }, () => {
  test('with its window up and its page loaded, neither the program nor its web engine\'s processes listen on any socket', { timeout: 120_000 }, async () => {
    const home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-program-sockets-'));
    const child = spawn(appBin, [], { env: { ...userEnv(home), WEBKIT_DISABLE_COMPOSITING_MODE: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-4000)));
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    try {
      await until('a visible window of the program', () => execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(child.pid)], { encoding: 'utf8', timeout: 10_000 }).trim(), { timeoutMs: 60_000, seen: () => stderr || 'no window yet' });
      // The page has run once WebKit has written its storage; by then the engine's processes run.
      await until('the page loaded (WebKit\'s storage written)', () => existsSync(path.join(home, '.local/share/com.kestrafen.vorlune/storage')), { timeoutMs: 30_000 });
      const processes = processTree(child.pid).map((p) => readOr(`/proc/${p}/comm`).trim());
      assert.ok(processes.some((c) => /^WebKitWebProc/.test(c)) && processes.some((c) => /^WebKitNetwork/.test(c)), `the web engine's processes run: ${processes}`);
      assert.deepEqual(listeningSockets(child.pid), []);
    } finally {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
    const end = await within('the program ending on SIGTERM', exited, 20_000, () => stderr);
    rmSync(home, { recursive: true, force: true });
    assert.equal(end.code, 0, `exit status (stderr: ${stderr})`);
  });
});
