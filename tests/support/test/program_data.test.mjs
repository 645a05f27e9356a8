// Where the desktop program keeps data of its own: WebKit's cache and storage, one folder under the
// user's cache folder and one under their data folder, each named by the application id. A user
// who removes those two has removed all of it; besides them only Mesa's shader cache, which every
// OpenGL program of the user shares, may appear in the cache folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { homeEnv, userEnv } from '../browsers/home.mjs';
import { describe, test, until, within } from './bounded.mjs';
import { skipForMissing } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const appBin = path.join(build, 'src/app/vorlune');
const APP_ID = 'com.kestrafen.vorlune';

const missing = [!process.env.DISPLAY && 'DISPLAY', !existsSync(appBin) && `${appBin} (build first)`].filter(Boolean);
const skip = skipForMissing(missing.length && `needs ${missing.join(', ')}`);

// Every file and folder below `dir`, as paths relative to it.
function tree(dir, prefix = '') {
  return readdirSync(path.join(dir, prefix), { withFileTypes: true }).flatMap((entry) => {
    const rel = path.join(prefix, entry.name);
    return entry.isDirectory() ? [rel, ...tree(dir, rel)] : [rel];
  });
}

// Runs the program in `env` until its page has loaded and written WebKit's storage under `expected`
// (relative to the home), then ends it with SIGTERM.
async function runOnce(home, env, expected) {
  const child = spawn(appBin, [], { env: { ...env, WEBKIT_DISABLE_COMPOSITING_MODE: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-4000)));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    await until('a visible window of the program', () => execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(child.pid)], { encoding: 'utf8', timeout: 10_000 }).trim(), { timeoutMs: 60_000, seen: () => stderr || 'no window yet' });
    await until(`WebKit's storage in ${expected.join(' and ')}`, () => expected.every((rel) => existsSync(path.join(home, rel, 'storage')) || existsSync(path.join(home, rel, 'WebKitCache'))), { timeoutMs: 30_000, seen: () => tree(home).join(', ') || 'an empty home' });
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
  const end = await within('the program ending on SIGTERM', exited, 20_000, () => stderr);
  assert.equal(end.code, 0, `exit status (stderr: ${stderr})`);
}

describe("the program's own data", { skip }, () => {
  const cases = [
    ['with no XDG folders named, under ~/.cache and ~/.local/share', (home) => userEnv(home), ['.cache', '.local/share']],
    ['under the XDG cache and data folders the user names', (home) => homeEnv(home), ['.cache', '.local/share']],
    ['under XDG folders outside the usual places', (home) => ({ ...userEnv(home), XDG_CACHE_HOME: path.join(home, 'c'), XDG_DATA_HOME: path.join(home, 'd') }), ['c', 'd']],
  ];
  for (const [label, envFor, [cache, data]] of cases) {
    test(`the program keeps its data in <cache>/${APP_ID} and <data>/${APP_ID} only, ${label}`, { timeout: 120_000 }, async () => {
      const home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-program-data-'));
      try {
        const own = [path.join(cache, APP_ID), path.join(data, APP_ID)];
        await runOnce(home, envFor(home), own);
        // What the program may leave: its two folders, what is in them and the folders above them.
        const kept = [...own, path.join(cache, 'mesa_shader_cache')];
        const allowed = (rel) => kept.some((dir) => rel === dir || rel.startsWith(dir + path.sep) || dir.startsWith(rel + path.sep));
        assert.deepEqual(tree(home).filter((rel) => !allowed(rel)), [], 'nothing of the program outside its two folders');
        for (const dir of own) assert.ok(existsSync(path.join(home, dir)), `${dir} was made`);
      } finally {
        rmSync(home, { recursive: true, force: true });
      }
    });
  }
});
