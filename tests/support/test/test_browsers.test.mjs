// The browsers the tests start, each started the tests' way in a network namespace of its own
// whose resolver is the name recorder: none looks up a name beyond loopback (where no DNS server
// answers, each such lookup holds a start up for the resolver's whole time-out), and none writes
// into the home of the process that started it.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { FIREFOX } from '../browsers/firefox.mjs';
import { after, describe, test } from './bounded.mjs';
import { skipForMissing } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const starter = path.join(here, 'start_test_browser.mjs');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const CONTROL = 'control.vorlune-test.example';

const onPath = (name) => {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
function lack() {
  const missing = [];
  if (process.getuid() !== 0) missing.push('root (for a network namespace of its own)');
  for (const tool of ['unshare', 'mount', 'ip']) if (!onPath(tool)) missing.push(tool);
  for (const browser of [CHROMIUM, FIREFOX]) if (!existsSync(browser)) missing.push(browser);
  return missing.length > 0 && `needs ${missing.join(', ')}`;
}
const skip = skipForMissing(lack());
const headedSkip = skip || skipForMissing(!process.env.DISPLAY && 'needs DISPLAY (the stack\'s X display)');

const temps = [];
const temp = (name) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), `vorlune-${name}-`));
  temps.push(dir);
  return dir;
};
after(() => temps.forEach((d) => rmSync(d, { recursive: true, force: true })));

// Runs the starter for `kind` with `home` as HOME (and no XDG folder named) in a new network
// namespace with loopback only, where /etc/resolv.conf names 127.0.0.1: the recorder's address.
function startInOwnNetwork(kind, home) {
  const resolv = path.join(temp('resolv'), 'resolv.conf');
  writeFileSync(resolv, 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n');
  const env = { ...process.env, HOME: home };
  for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'VORLUNE_APP_URL']) delete env[name];
  const script = 'ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$@"';
  return new Promise((resolve, reject) => {
    execFile('unshare', ['--net', '--mount', '--', 'sh', '-c', script, resolv, process.execPath, starter, kind, CONTROL, '10'], { env, cwd: home, timeout: 150_000 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`${kind}: ${err.message}\n${stderr.slice(-3000)}`));
      resolve(JSON.parse(stdout.trim().split('\n').at(-1)));
    });
  });
}

describe('the test browsers, started the tests\' way', { skip }, () => {
  const kinds = [
    { kind: 'the viewer library\'s Chromium' },
    { kind: 'a test\'s Chromium' },
    { kind: 'the capturing Chromium (headed)', skip: headedSkip },
    { kind: 'a test\'s Firefox (headless)' },
    { kind: 'a test\'s Firefox (headed)', skip: headedSkip },
    { kind: 'Firefox making its profile' },
  ];
  for (const { kind, skip: kindSkip } of kinds) {
    test(`${kind} looks up no name beyond loopback and leaves the caller's home empty`, { skip: kindSkip, timeout: 180_000 }, async () => {
      const home = temp('empty-home');
      const { names } = await startInOwnNetwork(kind, home);
      assert.ok(names.includes(CONTROL), `the recorder heard this namespace's lookups: ${JSON.stringify(names)}`);
      assert.deepEqual(names.filter((n) => n !== CONTROL), [], 'names looked up');
      assert.deepEqual(readdirSync(home), [], 'what was left in the home');
    });
  }
});
