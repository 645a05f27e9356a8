// start.sh and stop.sh themselves, on a second stack with shifted ports (so they can run beside
// the main one): what they write, that stop leaves nothing running, and that a part that does
// not come up fails the start and takes down what was started before it.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { skipForMissing, skipOrFail } from './helpers.mjs';

const run = promisify(execFile);
const stackDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../stack');
// Where lib.sh looks for it: VORLUNE_LIVEKIT_SERVER, else the tools folder (VORLUNE_TOOLS).
const livekitBin = process.env.VORLUNE_LIVEKIT_SERVER ?? path.join(process.env.VORLUNE_TOOLS ?? path.join(os.homedir(), '.cache/vorlune-tools'), 'bin/livekit-server');
const skip = skipForMissing(!existsSync(livekitBin) && `the LiveKit server is not installed (${livekitBin}; run scripts/setup.sh)`);

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// An offset whose five stack ports are all free.
async function freeOffset(not = []) {
  for (let offset = 21000; offset <= 23900; offset += 100) {
    if (not.includes(offset)) continue;
    const ports = [7880, 7881, 7882, 7443, 8787].map((p) => p + offset);
    if ((await Promise.all(ports.map(portFree))).every(Boolean)) return offset;
  }
  throw new Error('no free port offset');
}

function readEnv(file) {
  return Object.fromEntries(
    readFileSync(file, 'utf8')
      .trim()
      .split('\n')
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1).replace(/\\(.)/g, '$1')]),
  );
}

const pidsOf = (state) =>
  readdirSync(path.join(state, 'pids'))
    .filter((f) => f.endsWith('.pid'))
    .map((f) => Number(readFileSync(path.join(state, 'pids', f), 'utf8')));

// Processes that carry this stack's mark in their environment (every part and its children), or
// name its state dir on their command line (nginx writes its title over its environment).
function processesOf(state) {
  const mark = `VORLUNE_STACK_STATE=${state}`;
  const read = (file) => {
    try {
      return readFileSync(file, 'utf8');
    } catch {
      return '';
    }
  };
  return readdirSync('/proc')
    .filter((e) => /^\d+$/.test(e) && Number(e) !== process.pid)
    .filter((pid) => read(`/proc/${pid}/environ`).split('\0').includes(mark) || read(`/proc/${pid}/cmdline`).includes(`${state}/`));
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

const curlStatus = async (args) =>
  (await run('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '5', ...args]).catch((err) => err)).stdout;

// The TCP and UDP sockets the given processes listen on (ss, with their owners), as { local, users }.
async function listeningSockets(pids) {
  const { stdout } = await run('ss', ['-H', '-l', '-n', '-t', '-u', '-p']);
  const wanted = new Set(pids.map(String));
  return stdout
    .trim()
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((cols) => cols.length >= 6 && [...cols[6]?.matchAll(/pid=(\d+)/g) ?? []].some((m) => wanted.has(m[1])))
    .map((cols) => ({ local: cols[4], users: cols[6] }));
}

const childEnv = (extra) => {
  const env = { ...process.env, ...extra };
  // The main stack's settings must not leak into the second one.
  for (const name of ['VORLUNE_STACK_DISPLAY', 'LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'PULSE_SERVER']) if (!(name in extra)) delete env[name];
  return env;
};

describe('stack scripts', { skip, timeout: 180_000 }, () => {
  test('start writes the env of answering parts; stop ends every process group', async () => {
    const state = mkdtempSync(path.join(os.tmpdir(), 'vorlune-stack-'));
    const offset = await freeOffset();
    // Keys in the caller's environment are not taken: every run makes its own.
    await run(path.join(stackDir, 'start.sh'), [state], { env: childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), LIVEKIT_API_KEY: 'devkey', LIVEKIT_API_SECRET: 'secret' }) });
    const pgids = pidsOf(state);
    try {
      const env = readEnv(path.join(state, 'env'));
      for (const name of ['DISPLAY', 'PULSE_SERVER', 'VORLUNE_LIVEKIT_URL', 'VORLUNE_LIVEKIT_WS_URL', 'LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'VORLUNE_STANDIN_TEST_SECRET', 'VORLUNE_APP_URL', 'SSL_CERT_FILE', 'VORLUNE_TEST_CA', 'VORLUNE_STACK_STATE', 'VORLUNE_VIEWER', 'CHROMIUM', 'VORLUNE_CHROMIUM_FLAGS']) {
        assert.ok(env[name], `${name} in env`);
      }
      assert.equal(env.VORLUNE_LIVEKIT_URL, `wss://localhost:${7443 + offset}`);
      assert.equal(env.VORLUNE_APP_URL, `http://127.0.0.1:${8787 + offset}`);
      assert.notEqual(env.LIVEKIT_API_KEY, 'devkey');
      assert.ok(env.LIVEKIT_API_SECRET.length >= 32 && env.LIVEKIT_API_SECRET !== process.env.LIVEKIT_API_SECRET, 'a fresh secret');
      assert.ok(env.VORLUNE_STANDIN_TEST_SECRET.length >= 32);
      assert.equal(statSync(state).mode & 0o777, 0o700, 'the state folder is the user\'s alone');
      assert.equal(statSync(path.join(state, 'env')).mode & 0o777, 0o600);
      assert.equal(env.VORLUNE_STACK_STATE, state);
      assert.equal(env.VORLUNE_VIEWER, `node ${path.resolve(stackDir, '../support/viewer/cli.mjs')}`);
      assert.equal(await (await fetch(`http://127.0.0.1:${7880 + offset}/`)).text(), 'OK');
      // The stand-in signs with the keys the server was given: the server accepts its tokens.
      const { RoomServiceClient } = await import('livekit-server-sdk');
      await new RoomServiceClient(`http://127.0.0.1:${7880 + offset}`, env.LIVEKIT_API_KEY, env.LIVEKIT_API_SECRET).listRooms();
      const devPair = await new RoomServiceClient(`http://127.0.0.1:${7880 + offset}`, 'devkey', 'secret').listRooms().then(() => 'accepted', () => 'refused');
      assert.equal(devPair, 'refused', 'the well-known development pair signs nothing here');

      const app = env.VORLUNE_APP_URL;
      assert.equal((await fetch(`${app}/__test/requests`)).status, 403, 'test routes without the secret');
      assert.equal((await fetch(`${app}/__test/requests`, { headers: { 'x-vorlune-test-secret': env.VORLUNE_STANDIN_TEST_SECRET } })).status, 200);
      // DNS rebinding: another name that resolves here is refused by the stand-in and by nginx.
      const tls = `https://127.0.0.1:${7443 + offset}/`;
      assert.equal(await curlStatus(['-H', 'Host: attacker.example', `${app}/api/streams/x`]), '421');
      assert.equal(await curlStatus(['--cacert', env.VORLUNE_TEST_CA, '-H', 'Host: attacker.example', tls]), '000', 'nginx closes the connection');
      assert.equal(await curlStatus(['--cacert', env.VORLUNE_TEST_CA, `https://localhost:${7443 + offset}/`]), '200');
      // Every socket of the stack is bound to a loopback address (or is a unix socket).
      const open = await listeningSockets(processesOf(state));
      assert.ok(open.length >= 4, JSON.stringify(open));
      assert.deepEqual(open.filter((s) => !/^(127\.\d+\.\d+\.\d+|\[::1\]|\[::ffff:127\.\d+\.\d+\.\d+\]):\d+$/.test(s.local)), [], JSON.stringify(open));
      // A token in a join address stays out of nginx's log.
      await run('curl', ['-s', '--cacert', env.VORLUNE_TEST_CA, `https://localhost:${7443 + offset}/rtc/validate?access_token=not-in-the-log`]).catch(() => {});
      const nginxLog = readFileSync(path.join(state, 'logs', 'nginx-access.log'), 'utf8');
      assert.match(nginxLog, /\/rtc\/validate/);
      assert.ok(!nginxLog.includes('not-in-the-log'), nginxLog);
      assert.equal(pgids.length, 6, 'xvfb, openbox, pulse, livekit, nginx, stand-in');
      assert.ok(pgids.every(groupAlive));
      assert.ok(processesOf(state).length >= 6, 'the parts carry the stack mark');
    } finally {
      await run(path.join(stackDir, 'stop.sh'), [state]);
    }
    assert.deepEqual(pgids.filter(groupAlive), [], 'no process group left');
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
    assert.ok(!existsSync(path.join(state, 'env')), 'env removed');
    for (const port of [7880, 7443, 8787]) assert.ok(await portFree(port + offset), `port ${port + offset} free again`);
  });

  test('a part that does not come up fails the start, named, and stops what was started', async () => {
    const state = mkdtempSync(path.join(os.tmpdir(), 'vorlune-stack-'));
    const fake = path.join(state, 'fake-livekit');
    writeFileSync(fake, '#!/bin/sh\necho "fake server: giving up" >&2\nexit 3\n');
    chmodSync(fake, 0o755);
    const offset = await freeOffset();
    const failed = await run(path.join(stackDir, 'start.sh'), [state], { env: childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), VORLUNE_LIVEKIT_SERVER: fake }) }).catch((err) => err);
    assert.notEqual(failed.code ?? 0, 0);
    assert.match(failed.stderr, /livekit exited during start-up/);
    assert.match(failed.stderr, /fake server: giving up/, 'the end of its log is shown');
    assert.deepEqual(pidsOf(state), [], 'pid files gone');
    assert.ok(!existsSync(path.join(state, 'env')), 'no env written');
    // Xvfb, openbox and the sound server had been started before the server failed; none is left.
    for (const part of ['xvfb', 'openbox', 'pulse']) assert.ok(existsSync(path.join(state, 'logs', `${part}.log`)), `${part} was started`);
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
  });

  // On a desktop (VORLUNE_STACK_DISPLAY) the stack uses the user's sound server when it answers;
  // the env must still name it, or the suites that need a sound server find none.
  test('with a display of the caller\'s and its sound server answering, the env names the server that answered', async (t) => {
    if (!process.env.DISPLAY) return skipOrFail(t, 'needs an X display to hand the stack (DISPLAY is not set)');
    const desktop = mkdtempSync(path.join(os.tmpdir(), 'vorlune-desktop-'));
    mkdirSync(path.join(desktop, 'home'));
    mkdirSync(path.join(desktop, 'run'), { mode: 0o700 });
    const soundEnv = { ...childEnv({}), HOME: path.join(desktop, 'home'), XDG_RUNTIME_DIR: path.join(desktop, 'run') };
    const sound = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '-L', 'module-null-sink sink_name=desktop_sink', '-L', 'module-native-protocol-unix auth-anonymous=1'], { env: soundEnv, stdio: 'ignore' });
    const state = mkdtempSync(path.join(os.tmpdir(), 'vorlune-stack-'));
    try {
      const socket = path.join(desktop, 'run', 'pulse', 'native');
      for (let i = 0; !existsSync(socket); i++) {
        assert.ok(i < 100, 'the desktop sound server did not come up');
        await new Promise((r) => setTimeout(r, 100));
      }
      // libpulse finds it at $XDG_RUNTIME_DIR/pulse/native; the caller sets no PULSE_SERVER.
      const offset = await freeOffset();
      await run(path.join(stackDir, 'start.sh'), [state], { env: childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), VORLUNE_STACK_DISPLAY: process.env.DISPLAY, XDG_RUNTIME_DIR: path.join(desktop, 'run') }) });
      try {
        const env = readEnv(path.join(state, 'env'));
        assert.equal(env.PULSE_SERVER, `unix:${socket}`);
        assert.equal(env.DISPLAY, process.env.DISPLAY);
        assert.ok(!existsSync(path.join(state, 'logs', 'pulse.log')), 'no sound server of the stack\'s own');
        const { stdout } = await run('pactl', ['get-default-sink'], { env: { ...childEnv({}), PULSE_SERVER: env.PULSE_SERVER } });
        assert.equal(stdout.trim(), 'desktop_sink');
      } finally {
        await run(path.join(stackDir, 'stop.sh'), [state]);
      }
    } finally {
      sound.kill('SIGKILL');
    }
  });

  test('a display of the caller\'s that cannot be opened fails the start, naming it', async () => {
    const state = mkdtempSync(path.join(os.tmpdir(), 'vorlune-stack-'));
    const offset = await freeOffset();
    const failed = await run(path.join(stackDir, 'start.sh'), [state], { env: childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), VORLUNE_STACK_DISPLAY: ':987' }) }).catch((err) => err);
    assert.notEqual(failed.code ?? 0, 0);
    assert.match(failed.stderr, /the display :987 \(VORLUNE_STACK_DISPLAY\) cannot be opened/);
    assert.ok(!existsSync(path.join(state, 'env')), 'no env written');
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
  });
});
