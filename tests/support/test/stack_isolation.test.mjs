// What another local user (uid 65534) gets of a stack that starts beside it, and what the stack
// leaves in the caller's home: each test starts a stack of its own (tests/stack/start.sh at a free
// port offset) and stops it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe } from 'node:test';

import { test } from './bounded.mjs';
import { promisify } from 'node:util';

import { anotherUserLack, skipForMissing } from './helpers.mjs';
import { asOtherUser, hold, spawnAsOtherUser, watchCommandLines } from './other_user.mjs';
import { displayHolders, freeDisplayNumber, freeOffset, stackDir, stackProcesses, startOwnStack, xauthCookies } from './own_stack.mjs';

const run = promisify(execFile);
const toolsDir = process.env.VORLUNE_TOOLS ?? path.join(os.homedir(), '.cache/vorlune-tools');
const livekitBin = process.env.VORLUNE_LIVEKIT_SERVER ?? path.join(toolsDir, 'bin/livekit-server');
const noLivekit = !existsSync(livekitBin) && `the LiveKit server is not installed (${livekitBin}; run scripts/setup.sh)`;

const scratch = [];
after(() => {
  for (const dir of scratch) rmSync(dir, { recursive: true, force: true });
});
const scratchDir = (name) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), `vorlune-${name}-`));
  scratch.push(dir);
  return dir;
};

// An X server of the other user's on display :n, listening on the abstract socket only, with its
// lock file deleted: nothing in /tmp shows that the number is taken. Null when it does not come up
// (the number was taken meanwhile: another server's lock file).
async function squatDisplay(n) {
  const server = spawnAsOtherUser('Xvfb', [`:${n}`, '-ac', '-nolisten', 'tcp', '-nolisten', 'unix', '-screen', '0', '640x480x24']);
  const exited = new Promise((resolve) => server.on('exit', () => resolve(true)));
  for (let i = 0; displayHolders(`:${n}`).length === 0; i++) {
    if (await Promise.race([exited, new Promise((r) => setTimeout(r, 100, false))])) return null;
    assert.ok(i < 100, `the other user's X server on :${n} did not come up within 10 s`);
  }
  const removed = await asOtherUser('rm', ['-f', `/tmp/.X${n}-lock`]);
  assert.equal(removed.status, 0, removed.stderr);
  assert.ok(!existsSync(`/tmp/.X${n}-lock`));
  return server;
}

// As the other user, the first number from :99 on that /tmp (lock file, socket file) shows free:
// the one a stack that looks only there would take.
async function squatFirstFreeInTmp() {
  for (let n = 99; n < 200; n++) {
    if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const server = await squatDisplay(n);
    if (server) return { n, server };
  }
  throw new Error('no display number from :99 to :199 free in /tmp');
}

describe('a stack beside another local user', { skip: skipForMissing(anotherUserLack() || noLivekit), timeout: 180_000 }, () => {
  test('another user watching every command line while a stack starts and stops sees none of its keys, secrets or display cookie', async () => {
    const watch = watchCommandLines();
    await watch.ready;
    let stack;
    let seen;
    let cookies;
    try {
      stack = await startOwnStack();
      assert.equal(stack.status, 0, stack.stderr);
      cookies = xauthCookies(stack.env.XAUTHORITY);
    } finally {
      await stack?.stop();
      seen = await watch.stop();
    }
    const { LIVEKIT_API_KEY, LIVEKIT_API_SECRET, VORLUNE_STANDIN_TEST_SECRET } = stack.env;
    assert.equal(cookies.length, 1);
    const [cookie] = cookies;
    assert.match(cookie, /^[0-9a-f]{32}$/);
    // The watch saw the stack's own processes come and go.
    assert.ok(seen.commandLines.some((line) => line.includes(`${stack.state}/nginx`)), `nginx's command line was seen (${seen.sweeps} sweeps)`);
    assert.ok(seen.commandLines.some((line) => line.includes('standin/main.mjs')), 'the stand-in\'s command line was seen');
    for (const [name, secret] of Object.entries({ LIVEKIT_API_KEY, LIVEKIT_API_SECRET, VORLUNE_STANDIN_TEST_SECRET, cookie })) {
      assert.deepEqual(seen.commandLines.filter((line) => line.includes(secret)), [], `${name} on a command line`);
    }
  });

  test('a display number another user holds on the abstract socket alone, its lock file deleted, stays that user\'s: the stack\'s display is its own Xvfb\'s and refuses that user', async () => {
    const squatters = [];
    let stack;
    try {
      // Both the number Xvfb would pick itself and the first one /tmp shows free.
      const lowest = freeDisplayNumber();
      squatters.push(await squatDisplay(lowest));
      assert.ok(squatters[0], `the other user's X server on :${lowest} came up`);
      const inTmp = await squatFirstFreeInTmp();
      squatters.push(inTmp.server);

      stack = await startOwnStack();
      assert.equal(stack.status, 0, stack.stderr);
      const { DISPLAY, XAUTHORITY } = stack.env;
      const xvfb = stackProcesses(stack.state).filter((p) => p.part === 'xvfb').map((p) => p.pid);
      assert.deepEqual(displayHolders(DISPLAY), xvfb, `${DISPLAY} is served by the stack's Xvfb`);
      const theirs = await asOtherUser('xdpyinfo', ['-display', DISPLAY]);
      assert.notEqual(theirs.status, 0, `the other user opened ${DISPLAY}`);
      assert.match(theirs.stderr, /Authorization required/);
      const wm = await asOtherUser('xprop', ['-display', DISPLAY, '-root', '_NET_SUPPORTING_WM_CHECK']);
      assert.notEqual(wm.status, 0, 'the other user reached the window manager');
      // The env's holder reaches the stack's window manager there.
      const mine = await run('xprop', ['-display', DISPLAY, '-root', '_NET_SUPPORTING_WM_CHECK'], { env: { ...process.env, XAUTHORITY } });
      assert.match(mine.stdout, /window id/);
      // The other user's servers still answer it: neither was taken over.
      for (const n of [lowest, inTmp.n]) assert.equal((await asOtherUser('xdpyinfo', ['-display', `:${n}`])).status, 0, `:${n} still the other user's`);
    } finally {
      await stack?.stop();
      for (const s of squatters) s?.kill('SIGKILL');
    }
  });

  test('a display not served by the stack\'s own Xvfb, or open to clients without the cookie, fails the start, saying which, and leaves nothing running', async () => {
    const n = freeDisplayNumber();
    const squatter = await squatDisplay(n);
    assert.ok(squatter, `the other user's X server on :${n} came up`);
    const fakes = scratchDir('fake-xvfb');
    const cases = [
      {
        what: 'reports the other user\'s display as its own',
        script: `#!/bin/sh\nwhile [ "$1" != -displayfd ]; do shift; done\neval "echo ${n} >&$2"\nexec sleep 60\n`,
        message: /the display :\d+ is served by a process other than this stack's Xvfb/,
      },
      { what: 'an Xvfb of its own that lets every client in', script: '#!/bin/sh\nexec Xvfb "$@" -ac\n', message: /the display :\d+ lets in clients without its cookie/ },
    ];
    try {
      for (const [i, { what, script, message }] of cases.entries()) {
        const fake = path.join(fakes, `xvfb-${i}.sh`);
        writeFileSync(fake, script, { mode: 0o755 });
        const stack = await startOwnStack({ VORLUNE_XVFB: fake });
        try {
          assert.notEqual(stack.status, 0, `${what}: the start succeeded`);
          assert.match(stack.stderr, message, what);
          assert.ok(!existsSync(path.join(stack.state, 'env')), `${what}: no env written`);
          assert.deepEqual(stackProcesses(stack.state), [], `${what}: nothing of the stack left`);
        } finally {
          await stack.stop();
        }
      }
    } finally {
      squatter.kill('SIGKILL');
    }
  });
});

const loopbackV6 = /^0{31}1 .* lo$/m.test(readFileSync('/proc/net/if_inet6', 'utf8'));

describe('a stack\'s ports and another local user', { skip: skipForMissing(anotherUserLack() || noLivekit), timeout: 420_000 }, () => {
  // They probed 127.0.0.1 over TCP alone: LiveKit's UDP port or nginx's [::1] one, held, failed
  // the start late, and the message named a holder that was not there.
  test('a port the stack binds, held by another user on any of its addresses and protocols, fails the start before any part starts, naming the port, how it is held and that user\'s process', async () => {
    const cases = [
      ['udp', '127.0.0.1', 7882, 'UDP'],
      ...(loopbackV6 ? [['tcp', '::1', 7443, 'TCP']] : []),
      ['tcp', '127.0.0.1', 8787, 'TCP'],
    ];
    for (const [proto, address, base, shown] of cases) {
      const offset = await freeOffset();
      const holder = await hold(proto, address, base + offset);
      const stack = await startOwnStack({}, { offset });
      try {
        assert.notEqual(stack.status, 0, `${proto} ${address}: the start succeeded`);
        assert.match(stack.stderr, new RegExp(`^stack: error: port ${base + offset} is already in use \\(${shown}, ${address.replace(/\./g, '\\.')}\\) by process ${holder.pid} \\(node\\) of another user \\(nobody\\)$`, 'm'));
        assert.deepEqual(readdirSync(path.join(stack.state, 'logs')), [], `${proto} ${address}: no part started`);
        assert.deepEqual(stackProcesses(stack.state), [], `${proto} ${address}: nothing of the stack left`);
      } finally {
        holder.kill('SIGKILL');
        await stack.stop();
      }
    }
  });

  test('the early port check of the run and the tests, run by a user who cannot see the holder\'s process, says whose it is', async () => {
    const dir = scratchDir('ports');
    chmodSync(dir, 0o755);
    const script = path.join(dir, 'stack_ports.sh');
    copyFileSync(path.join(stackDir, '../../scripts/stack_ports.sh'), script);
    chmodSync(script, 0o644);
    const offset = await freeOffset();
    const holder = await hold('udp', '127.0.0.1', 7882 + offset, { asThisUser: true });
    try {
      const seen = await asOtherUser('bash', ['-c', 'source "$1" && VORLUNE_STACK_PORT_OFFSET=$2 stack_port_taken', 'bash', script, String(offset)]);
      assert.equal(seen.status, 0, seen.stderr);
      assert.equal(seen.stdout, `port ${7882 + offset} of the local stack is in use (UDP, 127.0.0.1) by a process of another user (${os.userInfo().username}) that this user cannot see\n`);
    } finally {
      holder.kill('SIGKILL');
    }
  });

  // start.sh took the other user's answer to the stand-in's health check for its own, said "up",
  // and the stand-in's "address in use" went unreported.
  test('another user\'s process that takes the stand-in\'s port between the port check and the stand-in\'s start does not pass for it: the start fails, naming the stand-in\'s log, and leaves nothing running', async () => {
    const state = scratchDir('own-stack');
    const offset = await freeOffset();
    const starting = startOwnStack({}, { state, offset });
    // LiveKit starts once every port was checked, and before nginx and the stand-in.
    const deadline = Date.now() + 60_000;
    while (!existsSync(path.join(state, 'pids/livekit.pid'))) {
      assert.ok(Date.now() < deadline, 'LiveKit did not start within 60 s');
      await new Promise((r) => setTimeout(r, 10));
    }
    const holder = await hold('tcp', '127.0.0.1', 8787 + offset);
    const stack = await starting;
    try {
      assert.notEqual(stack.status, 0, `the start succeeded:\n${stack.stderr}`);
      assert.doesNotMatch(stack.stderr, /^stack: up/m);
      assert.match(stack.stderr, new RegExp(`^stack: error: standin exited during start-up \\(log: ${state}/logs/standin\\.log\\)$`, 'm'));
      assert.match(readFileSync(path.join(state, 'logs/standin.log'), 'utf8'), /EADDRINUSE/);
      assert.deepEqual(stackProcesses(state), [], 'nothing of the stack left');
    } finally {
      holder.kill('SIGKILL');
      await stack.stop();
    }
  });
});

describe('a stack and the caller\'s home', { skip: skipForMissing(noLivekit), timeout: 180_000 }, () => {
  test('a start and stop with an empty home and empty XDG folders leaves every one of them empty', async () => {
    const home = scratchDir('empty-home');
    const xdg = scratchDir('empty-xdg');
    const folders = { XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache', XDG_DATA_HOME: 'data', XDG_STATE_HOME: 'state', XDG_RUNTIME_DIR: 'runtime' };
    const settings = { HOME: home, VORLUNE_TOOLS: toolsDir };
    for (const [name, dir] of Object.entries(folders)) {
      settings[name] = path.join(xdg, dir);
      mkdirSync(settings[name], { mode: 0o700 });
    }
    const stack = await startOwnStack(settings);
    try {
      assert.equal(stack.status, 0, stack.stderr);
    } finally {
      const stopped = await stack.stop();
      assert.equal(stopped.status, 0, stopped.stderr);
    }
    const written = (dir) => readdirSync(dir, { recursive: true });
    assert.deepEqual(written(home), [], 'the home');
    for (const name of Object.keys(folders)) assert.deepEqual(written(settings[name]), [], name);
  });
});
