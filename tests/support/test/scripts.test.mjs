// The scripts themselves. start.sh and stop.sh on a second stack with shifted ports (so they can
// run beside the main one): what they write, that stop leaves nothing running, and that a part that
// does not come up fails the start and takes down what was started before it. set-up and build in
// a checkout of their own with stand-ins for what they call. The run command against a real stack
// with a stand-in program: its stop, and the stack a killed run left behind.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, describe } from 'node:test';

import { test } from './bounded.mjs';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { FIREFOX, makeProfileWithFirefox } from '../browsers/firefox.mjs';
import { TEST_SECRET_HEADER } from '../standin/app.mjs';
import { startViewer } from '../viewer/lib.mjs';
import { attachSession, driverReady, freePort, privateNetworkLack } from './desktop_webdriver.mjs';
import { until, within } from './bounded.mjs';
import { anotherUserLack, readEnv, readOr, request, skipForMissing, skipOrFail, xClients } from './helpers.mjs';
import { startRegistry, writeProject } from './npm_registry.mjs';
import { asOtherUser, connectAsOtherUser, hold, spawnAsOtherUser } from './other_user.mjs';
import { inNetworkOf, inPrivateNetwork } from './private_network.mjs';
import { scratchDir } from './scratch.mjs';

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

const pidsOf = (state) =>
  readdirSync(path.join(state, 'pids'))
    .filter((f) => f.endsWith('.pid'))
    .map((f) => Number(readFileSync(path.join(state, 'pids', f), 'utf8')));

// Processes that carry this stack's mark in their environment (every part and its children), or
// name its state dir on their command line (nginx writes its title over its environment).
function processesOf(state) {
  const mark = `VORLUNE_STACK_STATE=${state}`;
  return readdirSync('/proc')
    .filter((e) => /^\d+$/.test(e) && Number(e) !== process.pid)
    .filter((pid) => readOr(`/proc/${pid}/environ`).split('\0').includes(mark) || readOr(`/proc/${pid}/cmdline`).includes(`${state}/`));
}

// Whether a process of the group has not exited. One that has stays a zombie until the init
// process reaps it, which on some machines takes seconds; it holds no port or file by then.
function groupAlive(pgid) {
  return readdirSync('/proc').some((pid) => {
    const stat = readOr(`/proc/${pid}/stat`);
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
    return stat !== '' && state !== 'Z' && Number(pgrp) === pgid;
  });
}

const pgrpOf = (pid) => {
  const stat = readOr(`/proc/${pid}/stat`);
  return stat === '' ? null : Number(stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[2]);
};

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
  // The main stack's settings must not leak into the second one, nor the real run's output folder
  // into a test command started here (it empties its results).
  for (const name of ['VORLUNE_STACK_DISPLAY', 'XAUTHORITY', 'LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'PULSE_SERVER', 'VORLUNE_TEST_OUTPUT']) if (!(name in extra)) delete env[name];
  return env;
};

// A desktop's session: a session bus of its own (at $XDG_RUNTIME_DIR/bus, as a systemd user
// session has it) and a PulseAudio on it that holds org.PulseAudio1, its socket at
// $XDG_RUNTIME_DIR/pulse/native and desktop_sink its only sink.
async function desktopSession(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vorlune-desktop-'));
  const home = path.join(dir, 'home');
  const runtime = path.join(dir, 'run');
  mkdirSync(home);
  mkdirSync(runtime, { mode: 0o700 });
  const bus = `unix:path=${path.join(runtime, 'bus')}`;
  const env = { ...childEnv({}), HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_RUNTIME_DIR: runtime, DBUS_SESSION_BUS_ADDRESS: bus };
  const daemons = [spawn('dbus-daemon', ['--session', `--address=${bus}`, '--nofork', '--nopidfile'], { env, stdio: 'ignore' })];
  t.after(() => {
    for (const daemon of daemons.reverse()) daemon.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  });
  const nameOwner = async () => {
    const reply = await run('dbus-send', [`--bus=${bus}`, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.PulseAudio1'], { env }).catch(() => ({ stdout: '' }));
    return Number(/uint32 (\d+)/.exec(reply.stdout)?.[1] ?? 0);
  };
  while (!existsSync(path.join(runtime, 'bus'))) await new Promise((r) => setTimeout(r, 50));
  const sound = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '-L', 'module-null-sink sink_name=desktop_sink', '-L', 'module-native-protocol-unix auth-anonymous=1'], { env, stdio: 'ignore' });
  daemons.push(sound);
  const socket = path.join(runtime, 'pulse', 'native');
  for (let i = 0; !existsSync(socket) || (await nameOwner()) !== sound.pid; i++) {
    assert.ok(i < 100, 'the desktop\'s sound server did not come up holding org.PulseAudio1');
    await new Promise((r) => setTimeout(r, 100));
  }
  return { env, bus, runtime, socket, soundPid: sound.pid, nameOwner };
}

// Whether the sound server of the env plays a fifth of a second of sound to its end (pacat
// drains its stream before it exits 0).
const plays = (env) =>
  run('sh', ['-c', 'head -c 38400 /dev/zero | pacat --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20'], { env, timeout: 20_000 }).then(() => true, () => false);

describe('stack scripts', { skip, timeout: 180_000 }, () => {
  test('start writes the env of answering parts; stop ends every process group', async (t) => {
    const state = scratchDir(t, 'stack');
    const offset = await freeOffset();
    // Keys in the caller's environment are not taken: every run makes its own.
    await run(path.join(stackDir, 'start.sh'), [state], { env: childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), LIVEKIT_API_KEY: 'devkey', LIVEKIT_API_SECRET: 'secret' }) });
    const pgids = pidsOf(state);
    try {
      const env = readEnv(path.join(state, 'env'));
      for (const name of ['DISPLAY', 'XAUTHORITY', 'PULSE_SERVER', 'VORLUNE_LIVEKIT_URL', 'VORLUNE_LIVEKIT_WS_URL', 'LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'VORLUNE_STANDIN_TEST_SECRET', 'VORLUNE_APP_URL', 'SSL_CERT_FILE', 'VORLUNE_TEST_CA', 'VORLUNE_STACK_STATE', 'VORLUNE_VIEWER', 'CHROMIUM', 'VORLUNE_CHROMIUM_FLAGS']) {
        assert.ok(env[name], `${name} in env`);
      }
      assert.equal(env.VORLUNE_LIVEKIT_URL, `wss://localhost:${7443 + offset}`);
      assert.equal(env.VORLUNE_APP_URL, `http://127.0.0.1:${8787 + offset}`);
      assert.notEqual(env.LIVEKIT_API_KEY, 'devkey');
      assert.ok(env.LIVEKIT_API_SECRET.length >= 32 && env.LIVEKIT_API_SECRET !== process.env.LIVEKIT_API_SECRET, 'a fresh secret');
      assert.ok(env.VORLUNE_STANDIN_TEST_SECRET.length >= 32);
      assert.equal(statSync(state).mode & 0o777, 0o700, 'the state folder is the user\'s alone');
      assert.equal(statSync(path.join(state, 'env')).mode & 0o777, 0o600);
      // The display's cookie: the state folder's, as the env says.
      assert.equal(env.XAUTHORITY, path.join(state, 'xauthority'));
      assert.equal(statSync(env.XAUTHORITY).mode & 0o777, 0o600);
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

  // Each start of LiveKit in place is one more look-up of its group for a stop that reads the
  // start order as it was written: one after the server's SIGTERM could find it exiting, its mark
  // gone with its memory, and call it another's.
  test('a stop with a viewer in a room ends LiveKit by its forced shutdown, kills nothing and says nothing: fresh, and after LiveKit restarted in place three times', async (t) => {
    for (const restarts of [0, 3]) {
      const state = scratchDir(t, 'stack');
      const offset = await freeOffset();
      await run(path.join(stackDir, 'start.sh'), [state], { env: childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset) }) });
      let viewer;
      let stop;
      let pgids;
      try {
        for (let i = 0; i < restarts; i++) await run(path.join(stackDir, 'livekit.sh'), ['restart', state]);
        pgids = pidsOf(state);
        const env = readEnv(path.join(state, 'env'));
        const room = `stop-${Date.now()}`;
        const headers = { 'content-type': 'application/json', [TEST_SECRET_HEADER]: env.VORLUNE_STANDIN_TEST_SECRET };
        const { token } = (await request(`${env.VORLUNE_APP_URL}/__test/token`, { method: 'POST', headers, body: JSON.stringify({ room }) })).data;
        viewer = await startViewer({ url: env.VORLUNE_LIVEKIT_WS_URL, token, pageUrl: `${env.VORLUNE_APP_URL}/__viewer/` });
        assert.deepEqual((await viewer.report()).errors, []);
        const { RoomServiceClient } = await import('livekit-server-sdk');
        const participants = await new RoomServiceClient(env.VORLUNE_LIVEKIT_WS_URL.replace('ws:', 'http:'), env.LIVEKIT_API_KEY, env.LIVEKIT_API_SECRET).listParticipants(room);
        assert.equal(participants.length, 1, `${restarts} restarts: the viewer is in the room`);
        const since = Date.now();
        stop = await run(path.join(stackDir, 'stop.sh'), [state]).catch((err) => err);
        t.diagnostic(`${restarts} restarts: stop took ${Date.now() - since} ms`);
      } finally {
        if (!stop) await run(path.join(stackDir, 'stop.sh'), [state]).catch(() => {});
        await viewer?.leave().catch(() => {});
      }
      assert.equal(stop.code ?? 0, 0, stop.stderr);
      assert.equal(stop.stderr, '', `${restarts} restarts: the stop said nothing`);
      // It drained on the first SIGTERM and closed the rooms on the second.
      assert.match(readFileSync(path.join(state, 'logs', 'livekit.log'), 'utf8'), /exit requested, shutting down.*"force": true/);
      assert.deepEqual(pgids.filter(groupAlive), [], `${restarts} restarts: no process group left`);
      assert.deepEqual(processesOf(state), [], `${restarts} restarts: no process of the stack left`);
    }
  });

  // As root, /proc shows every user's processes, and pids come round: a pid file that outlived its
  // part may name a group that another user's process has taken since, and anyone can put the
  // stack's mark in their environment or its state folder on their command line.
  test('a recorded process group that another user\'s process holds, marked as the stack\'s in its environment and on its command line, is left alone and named as not the stack\'s: by stop.sh and by livekit.sh stop', async (t) => {
    if (anotherUserLack()) return skipOrFail(t, anotherUserLack());
    for (const [script, part] of [['stop.sh', 'standin'], ['livekit.sh', 'livekit']]) {
      const state = mkdtempSync(path.join(os.tmpdir(), 'vorlune-stack-'));
      mkdirSync(path.join(state, 'pids'));
      writeFileSync(path.join(state, 'livekit.yaml'), '');
      const theirs = spawnAsOtherUser('env', [`VORLUNE_STACK_STATE=${state}`, 'perl', '-e', 'setpgrp(0, 0); sleep 120', `${state}/nginx/nginx.conf`]);
      try {
        await until(`the other user's process leading a group of its own`, () => pgrpOf(theirs.pid) === theirs.pid, 10_000, 50);
        assert.ok(readOr(`/proc/${theirs.pid}/environ`).split('\0').includes(`VORLUNE_STACK_STATE=${state}`), 'the mark in its environment');
        assert.ok(readOr(`/proc/${theirs.pid}/cmdline`).includes(`${state}/`), 'the state folder on its command line');
        writeFileSync(path.join(state, 'pids', `${part}.pid`), `${theirs.pid}\n`);
        writeFileSync(path.join(state, 'pids', 'order'), `${part}\n`);
        const done = await run(path.join(stackDir, script), script === 'stop.sh' ? [state] : ['stop', state]).then((r) => ({ code: 0, ...r }), (err) => err);
        assert.equal(done.code, 0, `${script}: ${done.stderr}`);
        assert.equal(done.stderr, `stack: ${part}: process group ${theirs.pid} is not this stack's; left alone\n`, script);
        assert.ok(isRunning(theirs.pid), `${script}: the other user's process runs on`);
      } finally {
        theirs.kill('SIGKILL');
        rmSync(state, { recursive: true, force: true });
      }
    }
  });

  // A part's /proc status changes under a reader as it runs and sleeps by turns ("R (running)" is
  // a byte shorter than "S (sleeping)"): read a line at a time, the Uid line could be missed, and
  // start.sh took a busy starting part (LiveKit, openbox) for dead.
  test('a part that spawn starts is alive to lib.sh at every look while it runs and sleeps by turns: 100 starts, 50 looks each', async (t) => {
    const state = scratchDir(t, 'stack');
    const script = `source "$1/lib.sh"; state_init "$2"; misses=0
      for i in $(seq 100); do
        spawn part perl -e 'select(undef, undef, undef, 0.0002) while 1'
        for j in $(seq 50); do alive part || { misses=$((misses + 1)); break; }; done
        kill -- "-$(cat "$state/pids/part.pid")"; wait
      done
      echo "$misses"`;
    const { stdout } = await run('bash', ['-c', script, 'bash', stackDir, state], { env: childEnv({}) });
    assert.equal(stdout.trim(), '0', 'starts in which a look found the running part dead');
  });

  test('a part that does not come up fails the start, named, stops what was started and leaves only the logs it names and the caller\'s files', async (t) => {
    const state = scratchDir(t, 'stack');
    const fake = path.join(mkdtempSync(path.join(os.tmpdir(), 'vorlune-fake-')), 'fake-livekit');
    writeFileSync(fake, '#!/bin/sh\necho "fake server: giving up" >&2\nexit 3\n');
    chmodSync(fake, 0o755);
    writeFileSync(path.join(state, 'callers-note'), 'the caller\'s\n');
    const offset = await freeOffset();
    const failed = await run(path.join(stackDir, 'start.sh'), [state], { env: childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), VORLUNE_LIVEKIT_SERVER: fake }) }).catch((err) => err);
    rmSync(path.dirname(fake), { recursive: true, force: true });
    assert.notEqual(failed.code ?? 0, 0);
    assert.match(failed.stderr, new RegExp(`livekit exited during start-up \\(log: ${state}/logs/livekit\\.log\\)`));
    assert.match(failed.stderr, /fake server: giving up/, 'the end of its log is shown');
    // No pid file, env, display cookie, key or config of a stack that is not there.
    assert.deepEqual(readdirSync(state).sort(), ['callers-note', 'logs']);
    // Xvfb, openbox and the sound server had been started before the server failed; none is left.
    for (const part of ['xvfb', 'openbox', 'pulse', 'livekit']) assert.ok(existsSync(path.join(state, 'logs', `${part}.log`)), `${part} was started`);
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
  });

  // PulseAudio takes org.PulseAudio1 on the session bus it finds and exits when that is taken;
  // libdbus finds the desktop's by DBUS_SESSION_BUS_ADDRESS, or else at $XDG_RUNTIME_DIR/bus.
  test('on a desktop whose PulseAudio holds org.PulseAudio1 on its session bus, the stack\'s own sound server comes up and plays and the desktop\'s keeps the name: the bus named by DBUS_SESSION_BUS_ADDRESS, or found at $XDG_RUNTIME_DIR/bus', async (t) => {
    const desktop = await desktopSession(t);
    const cases = [
      { by: 'DBUS_SESSION_BUS_ADDRESS', env: { DBUS_SESSION_BUS_ADDRESS: desktop.bus } },
      { by: '$XDG_RUNTIME_DIR/bus', env: { DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: desktop.runtime } },
    ];
    for (const { by, env: extra } of cases) {
      const state = scratchDir(t, 'stack');
      const env = childEnv({ VORLUNE_STACK_PORT_OFFSET: String(await freeOffset()), ...extra });
      for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
      const started = await run(path.join(stackDir, 'start.sh'), [state], { env }).catch((err) => err);
      try {
        assert.equal(started.code ?? 0, 0, `${by}: ${started.stderr}`);
        const stack = readEnv(path.join(state, 'env'));
        assert.equal(stack.PULSE_SERVER, `unix:${path.join(state, 'pulse/native')}`, by);
        const client = { ...env, PULSE_SERVER: stack.PULSE_SERVER, PULSE_COOKIE: stack.PULSE_COOKIE };
        assert.equal((await run('pactl', ['get-default-sink'], { env: client })).stdout.trim(), 'vorlune_null', by);
        assert.ok(await plays(client), `${by}: the stack's sound server plays`);
        assert.equal(await desktop.nameOwner(), desktop.soundPid, `${by}: the desktop's PulseAudio keeps org.PulseAudio1`);
      } finally {
        await run(path.join(stackDir, 'stop.sh'), [state]);
      }
    }
    assert.ok(await plays({ ...desktop.env, PULSE_SERVER: `unix:${desktop.socket}` }), 'the desktop\'s sound server plays on');
  });

  // On a desktop (VORLUNE_STACK_DISPLAY) the stack uses the user's sound server when it answers;
  // the env must still name it, or the suites that need a sound server find none.
  test('with a display of the caller\'s and its sound server answering, the env names the server that answered', async (t) => {
    if (!process.env.DISPLAY) return skipOrFail(t, 'needs an X display to hand the stack (DISPLAY is not set)');
    const desktop = await desktopSession(t);
    const state = scratchDir(t, 'stack');
    // libpulse finds it at $XDG_RUNTIME_DIR/pulse/native; the caller sets no PULSE_SERVER.
    const offset = await freeOffset();
    await run(path.join(stackDir, 'start.sh'), [state], { env: childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), VORLUNE_STACK_DISPLAY: process.env.DISPLAY, XAUTHORITY: process.env.XAUTHORITY, XDG_RUNTIME_DIR: desktop.runtime, DBUS_SESSION_BUS_ADDRESS: desktop.bus }) });
    try {
      const env = readEnv(path.join(state, 'env'));
      assert.equal(env.PULSE_SERVER, `unix:${desktop.socket}`);
      assert.equal(env.DISPLAY, process.env.DISPLAY);
      // The display's authority is the caller's (none: libX11 finds ~/.Xauthority, so none is written).
      assert.equal(env.XAUTHORITY, process.env.XAUTHORITY);
      assert.ok(!existsSync(path.join(state, 'logs', 'pulse.log')), 'no sound server of the stack\'s own');
      const { stdout } = await run('pactl', ['get-default-sink'], { env: { ...desktop.env, PULSE_SERVER: env.PULSE_SERVER } });
      assert.equal(stdout.trim(), 'desktop_sink');
    } finally {
      await run(path.join(stackDir, 'stop.sh'), [state]);
    }
  });

  test('a display of the caller\'s that cannot be opened fails the start, naming it', async (t) => {
    const state = scratchDir(t, 'stack');
    const offset = await freeOffset();
    const failed = await run(path.join(stackDir, 'start.sh'), [state], { env: childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), VORLUNE_STACK_DISPLAY: ':987' }) }).catch((err) => err);
    assert.notEqual(failed.code ?? 0, 0);
    assert.match(failed.stderr, /the display :987 \(VORLUNE_STACK_DISPLAY\) cannot be opened/);
    assert.ok(!existsSync(path.join(state, 'env')), 'no env written');
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
  });
});

// The checkouts below are made for one test each and removed when the file is done.
const checkouts = [];
after(() => {
  for (const dir of checkouts) rmSync(dir, { recursive: true, force: true });
});

// ---- set-up and build, in a checkout of their scripts alone with stand-ins first on PATH

const repoRoot = path.resolve(stackDir, '../..');
const onPath = (name) => process.env.PATH.split(':').map((dir) => path.join(dir, name)).find((file) => existsSync(file));

// Each stand-in records its call (with the folder it ran in) in calls.log, and fails with <status>
// when $FAIL is "<its name and first argument>:<status>".
const recorder = (name) => `echo "${name} $* [in \${PWD#$CHECKOUT}]" >> "$T/calls.log"
case $FAIL in "${name} $1:"*) exit "\${FAIL##*:}" ;; esac
`;
const standins = {
  // As the real one: the status of the packages it knows (installed or removed) and "no packages
  // found" and exit 1 for the others.
  'dpkg-query': `status=0
for p; do
  case $p in -*) continue ;; esac
  if grep -qx "\${p%%:*}" "$T/installed"; then echo "\${p%%:*}:install ok installed"
  elif grep -qx "\${p%%:*}" "$T/removed"; then echo "\${p%%:*}:deinstall ok config-files"
  else echo "dpkg-query: no packages found matching $p" >&2; status=1; fi
done
exit $status
`,
  'apt-get': `echo "apt-get $* [DEBIAN_FRONTEND=$DEBIAN_FRONTEND]" >> "$T/calls.log"
case $FAIL in "apt-get $1:"*) exit "\${FAIL##*:}" ;; esac
if [ "$1" = install ]; then for p; do case $p in -*|install) ;; *) echo "\${p%%:*}" >> "$T/installed" ;; esac; done; fi
`,
  sudo: `echo "sudo $*" >> "$T/calls.log"
exec "$@"
`,
  // Not root, so that set-up goes through sudo.
  id: `[ "$1" = -u ] && { echo 1000; exit; }
exec ${onPath('id')} "$@"
`,
  // Where the real one keeps its caches, settings and telemetry counters unless told otherwise,
  // it writes a file; clean takes the caches away. Every call's settings go to go.env; with
  // $GO_REAL set, what that real go makes of them (its own file's settings among them) goes to
  // go.effective.
  go: `${recorder('go')}env | grep -E '^(GO[A-Z]*|XDG_CONFIG_HOME)=' | sort | sed "s|^|$1: |" >> "$T/go.env"
[ -z "$GO_REAL" ] || "$GO_REAL" env GOPROXY GOPRIVATE GONOSUMDB GOFLAGS GOTOOLCHAIN | paste -sd'|' - | sed "s|^|$1: |" >> "$T/go.effective"
cache=\${GOCACHE:-$HOME/.cache/go-build} mods=\${GOMODCACHE:-\${GOPATH:-$HOME/go}/pkg/mod} config=\${XDG_CONFIG_HOME:-$HOME/.config}/go
case $1 in telemetry|help) [ -z "$GO_WITHOUT_TELEMETRY" ] || { echo "go $1: unknown command" >&2; exit 2; } ;; esac
case $1 in
  telemetry) mkdir -p "$config/telemetry" && echo "off" > "$config/telemetry/mode" ;;
  install) mkdir -p "$cache" "$mods" "$config/telemetry/local" && touch "$cache/built" "$mods/fetched" "$config/telemetry/local/counted"
    [ -n "$GO_MAKES_NOTHING" ] || { touch "$GOBIN/server"; chmod +x "$GOBIN/server"; } ;;
  clean) rm -rf "$cache" "$mods" ;;
esac
`,
  // Every call's npm settings go to npm.env; with $NPM_REAL set, that real npm does the work.
  // Otherwise it writes where the real one does unless told otherwise: its cache and every
  // command's log in ~/.npm, and there when it last asked the registry whether npm is current.
  npm: `${recorder('npm')}env | grep '^npm_config_' | sort | sed "s|^|$1: |" >> "$T/npm.env"
[ -z "$NPM_REAL" ] || exec "$NPM_REAL" "$@"
cache=\${npm_config_cache:-$HOME/.npm} logs=\${npm_config_logs_dir:-\${npm_config_cache:-$HOME/.npm}/_logs}
mkdir -p "$logs" && touch "$logs/debug-0.log"
[ "$npm_config_update_notifier" = false ] || touch "$cache/_update-notifier-last-checked"
case $1 in ci) mkdir -p node_modules "$cache/_cacache" ;; run) mkdir -p build && echo page > build/index.html ;; esac
`,
  // With $CMAKE_REAL set, that real cmake does the work.
  cmake: `${recorder('cmake')}[ -z "$CMAKE_REAL" ] || exec "$CMAKE_REAL" "$@"
`,
  openssl: `case $FAIL in "openssl $1:"*) exit "\${FAIL##*:}" ;; esac
exec ${onPath('openssl')} "$@"
`,
};

function scriptsCheckout() {
  const top = mkdtempSync(path.join(os.tmpdir(), 'vorlune-scripts-'));
  checkouts.push(top);
  const dir = path.join(top, 'checkout');
  const bin = path.join(top, 'bin');
  for (const sub of ['scripts/deps', 'tests/stack', 'web/node_modules', 'web/src', 'tests/support']) mkdirSync(path.join(dir, sub), { recursive: true });
  mkdirSync(bin);
  for (const file of ['scripts/setup.sh', 'scripts/build.sh', 'scripts/lib.sh', 'scripts/npm_settings.sh', 'tests/stack/tls.sh']) copyFileSync(path.join(repoRoot, file), path.join(dir, file));
  // The browsers' trust of the CA is the run command's business, not set-up's: a call is recorded.
  writeFileSync(path.join(dir, 'scripts/browser-trust.sh'), `#!/bin/sh\n${recorder('browser-trust')}`);
  chmodSync(path.join(dir, 'scripts/browser-trust.sh'), 0o755);
  writeFileSync(path.join(dir, 'scripts/deps/apt-packages.txt'), 'pkg-a pkg-b:amd64 # a comment\npkg-c\npkg-d\n');
  writeFileSync(path.join(dir, 'scripts/deps/livekit-server.version'), 'v1.2.3\n');
  for (const sub of ['web', 'tests/support']) writeFileSync(path.join(dir, sub, 'package-lock.json'), '{}\n');
  writeFileSync(path.join(dir, 'web/package.json'), '{}\n');
  writeFileSync(path.join(dir, 'web/src/page.ts'), 'export {};\n');
  writeFileSync(path.join(top, 'installed'), 'pkg-a\npkg-d\n');
  writeFileSync(path.join(top, 'removed'), 'pkg-c\n');
  for (const [name, body] of Object.entries(standins)) {
    writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}`);
    chmodSync(path.join(bin, name), 0o755);
  }
  const calls = () => (existsSync(path.join(top, 'calls.log')) ? readFileSync(path.join(top, 'calls.log'), 'utf8').trim().split('\n') : []);
  // `wrap`: a command the script runs under (its path appended), such as a network of its own.
  const script = (name, extra = {}, { wrap = [] } = {}) => {
    const env = { ...process.env };
    // The caller's build settings (scripts/test.sh exports its build folder) are not the checkout's.
    for (const name of ['DEBIAN_FRONTEND', 'VORLUNE_BUILD_DIR', 'VORLUNE_WEB_OUT']) delete env[name];
    // Nor are the npm settings of the caller (test.sh's, or the npm that runs this suite).
    for (const name of Object.keys(env)) if (/^npm_config_/i.test(name)) delete env[name];
    Object.assign(env, { PATH: `${bin}:${process.env.PATH}`, T: top, CHECKOUT: dir, VORLUNE_TOOLS: path.join(top, 'tools'), FAIL: '', GO_MAKES_NOTHING: '', GO_REAL: '', NPM_REAL: '', ...extra });
    for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
    const [file, ...args] = [...wrap, path.join(dir, 'scripts', name)];
    return run(file, args, { env, maxBuffer: 16 << 20 }).then(
      ({ stdout, stderr }) => ({ code: 0, stdout, stderr }),
      (err) => ({ code: err.code, stdout: err.stdout, stderr: err.stderr }),
    );
  };
  return { top, dir, calls, script };
}

const lastLine = (text) => text.trim().split('\n').at(-1);

describe('set-up and build', { timeout: 60_000 }, () => {
  test('set-up installs exactly the packages dpkg-query does not report installed, goes on, a second run does no work, and it leaves the browsers\' trust alone', async () => {
    const checkout = scriptsCheckout();
    const first = await checkout.script('setup.sh');
    assert.equal(first.code, 0, first.stderr);
    assert.deepEqual(checkout.calls(), [
      'sudo apt-get update -qq',
      'apt-get update -qq [DEBIAN_FRONTEND=]',
      'sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends pkg-b:amd64 pkg-c',
      'apt-get install -y -qq --no-install-recommends pkg-b:amd64 pkg-c [DEBIAN_FRONTEND=noninteractive]',
      'go telemetry off [in ]',
      'go install -mod=mod -modcacherw github.com/livekit/livekit-server/cmd/server@v1.2.3 [in ]',
      'go clean -cache -modcache [in ]',
      'npm ci --offline --loglevel=error [in /web]',
      'npm ci --offline --loglevel=error [in /tests/support]',
    ]);
    assert.match(first.stdout, /^setup: installing 2 Debian packages: pkg-b:amd64 pkg-c$/m);
    assert.equal(lastLine(first.stdout), 'setup: done');
    assert.ok(existsSync(path.join(checkout.top, 'tools/bin/livekit-server')));
    assert.ok(existsSync(path.join(checkout.top, 'tools/tls/ca.crt')), 'the test CA made');
    assert.deepEqual(['tools', 'tools/tls'].map((dir) => statSync(path.join(checkout.top, dir)).mode & 0o777), [0o700, 0o700], 'the tools folder is this user\'s alone');

    const second = await checkout.script('setup.sh');
    assert.equal(second.code, 0, second.stderr);
    assert.equal(second.stdout, 'setup: done\n');
    assert.equal(checkout.calls().length, 9, 'nothing installed, built or fetched again');
  });

  test('set-up and the build in an empty home leave it empty: go\'s caches and telemetry and npm\'s cache and logs stay in the tools folder, every npm asks nothing it does not need, go looks for the user\'s settings where it would, telemetry is off before go counts anything, and the caches go once the server is built', async () => {
    const checkout = scriptsCheckout();
    const home = path.join(checkout.top, 'home');
    mkdirSync(home);
    const unset = Object.fromEntries(['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'GOPATH', 'GOCACHE', 'GOMODCACHE', 'GOFLAGS', 'GOENV'].map((n) => [n, undefined]));
    const result = await checkout.script('setup.sh', { HOME: home, ...unset });
    assert.equal(result.code, 0, result.stderr);
    const built = await checkout.script('build.sh', { HOME: home, ...unset });
    assert.equal(built.code, 0, built.stderr);
    assert.deepEqual(readdirSync(home), [], 'nothing in the home');
    const tools = path.join(checkout.top, 'tools');
    const seen = readFileSync(path.join(checkout.top, 'go.env'), 'utf8').trim().split('\n');
    const settings = (call) => Object.fromEntries(seen.filter((l) => l.startsWith(`${call}: `)).map((l) => l.slice(call.length + 2).split(/=(.*)/s).slice(0, 2)));
    for (const call of ['telemetry', 'install', 'clean']) {
      const env = settings(call);
      assert.deepEqual(pick(env, ['GOPATH', 'GOMODCACHE', 'GOCACHE', 'XDG_CONFIG_HOME', 'GOBIN', 'GOENV', 'GOFLAGS']), {
        GOPATH: path.join(tools, 'go'),
        GOMODCACHE: path.join(tools, 'go/pkg/mod'),
        GOCACHE: path.join(tools, 'go/cache'),
        XDG_CONFIG_HOME: path.join(tools, 'go/config'),
        GOBIN: path.join(tools, 'bin'),
        GOENV: path.join(home, '.config/go/env'),
        GOFLAGS: undefined,
      }, call);
    }
    assert.ok(checkout.calls().includes('go install -mod=mod -modcacherw github.com/livekit/livekit-server/cmd/server@v1.2.3 [in ]'), 'a module cache that rm -rf can remove');
    assert.deepEqual(checkout.calls().filter((c) => c.startsWith('go ')).map((c) => c.split(' ')[1]), ['telemetry', 'install', 'clean'], 'telemetry off first, the caches cleaned last');
    assert.equal(readFileSync(path.join(tools, 'go/config/go/telemetry/mode'), 'utf8').trim(), 'off');
    assert.ok(!existsSync(path.join(tools, 'go/cache')) && !existsSync(path.join(tools, 'go/pkg/mod')), 'go\'s caches gone');
    assert.ok(existsSync(path.join(tools, 'npm/_cacache')), 'npm\'s cache in the tools folder');
    assert.ok(existsSync(path.join(tools, 'npm/_logs/debug-0.log')), 'npm\'s logs in the tools folder');
    const npmCalls = checkout.calls().filter((c) => c.startsWith('npm '));
    assert.deepEqual(npmCalls.map((c) => c.split(' ').slice(0, 2).join(' ')), ['npm ci', 'npm ci', 'npm run']);
    const npmSeen = readFileSync(path.join(checkout.top, 'npm.env'), 'utf8').trim().split('\n');
    for (const call of ['ci', 'run']) {
      const env = Object.fromEntries(npmSeen.filter((l) => l.startsWith(`${call}: `)).map((l) => l.slice(call.length + 2).split(/=(.*)/s).slice(0, 2)));
      assert.deepEqual(env, {
        npm_config_audit: 'false',
        npm_config_cache: path.join(tools, 'npm'),
        npm_config_fund: 'false',
        npm_config_logs_dir: path.join(tools, 'npm/_logs'),
        npm_config_update_notifier: 'false',
      }, `npm ${call}`);
    }
  });

  // As `go env -w` writes them, in the file the real go reads by its own rules; GOFLAGS also as
  // the user's environment sets it. The real go says what it makes of what set-up hands it.
  test('the user\'s own go settings (go env -w: GOPROXY, GOPRIVATE, GONOSUMDB, GOFLAGS, GOTOOLCHAIN) reach every go that set-up runs, beside its own flags, while the caches stay in the tools folder: in ~/.config/go/env, $XDG_CONFIG_HOME/go/env, $GOENV; GOFLAGS in the environment', async (t) => {
    const realGo = onPath('go');
    if (!realGo) return skipOrFail(t, 'go is not installed (set-up needs it to build the LiveKit server)');
    const settings = { GOPROXY: 'https://proxy.example.test', GOPRIVATE: 'example.test/private', GONOSUMDB: 'example.test/nosum', GOFLAGS: '-buildvcs=false', GOTOOLCHAIN: 'path' };
    const fileText = Object.entries(settings).map(([k, v]) => `${k}=${v}\n`).join('');
    const cases = [
      { where: '~/.config/go/env', file: (home) => path.join(home, '.config/go/env'), env: () => ({}) },
      { where: '$XDG_CONFIG_HOME/go/env', file: (home) => path.join(home, 'xdg/go/env'), env: (home) => ({ XDG_CONFIG_HOME: path.join(home, 'xdg') }) },
      { where: '$GOENV', file: (home) => path.join(home, 'elsewhere/go.env'), env: (home) => ({ GOENV: path.join(home, 'elsewhere/go.env') }) },
      { where: 'GOFLAGS in the environment', file: (home) => path.join(home, '.config/go/env'), text: fileText.replace(/^GOFLAGS=.*\n/m, ''), env: () => ({ GOFLAGS: settings.GOFLAGS }) },
    ];
    for (const { where, file, text, env } of cases) {
      const checkout = scriptsCheckout();
      const home = path.join(checkout.top, 'home');
      mkdirSync(path.dirname(file(home)), { recursive: true });
      writeFileSync(file(home), text ?? fileText);
      const unset = Object.fromEntries(['XDG_CONFIG_HOME', 'GOPATH', 'GOCACHE', 'GOMODCACHE', 'GOFLAGS', 'GOENV', 'GOPROXY', 'GOPRIVATE', 'GONOSUMDB', 'GOTOOLCHAIN'].map((n) => [n, undefined]));
      const result = await checkout.script('setup.sh', { HOME: home, GO_REAL: realGo, ...unset, ...env(home) });
      assert.equal(result.code, 0, `${where}: ${result.stderr}`);
      const effective = readFileSync(path.join(checkout.top, 'go.effective'), 'utf8').trim().split('\n');
      for (const call of ['telemetry', 'install', 'clean']) {
        const seen = effective.find((l) => l.startsWith(`${call}: `))?.slice(call.length + 2);
        assert.equal(seen, Object.values(settings).join('|'), `${where}: ${call} (GOPROXY|GOPRIVATE|GONOSUMDB|GOFLAGS|GOTOOLCHAIN)`);
      }
      const tools = path.join(checkout.top, 'tools');
      const install = readFileSync(path.join(checkout.top, 'go.env'), 'utf8').split('\n').filter((l) => l.startsWith('install: '));
      assert.deepEqual(install.filter((l) => /^install: (GOPATH|GOCACHE|GOMODCACHE)=/.test(l)), [`install: GOCACHE=${tools}/go/cache`, `install: GOMODCACHE=${tools}/go/pkg/mod`, `install: GOPATH=${tools}/go`], where);
      assert.ok(checkout.calls().includes('go install -mod=mod -modcacherw github.com/livekit/livekit-server/cmd/server@v1.2.3 [in ]'), `${where}: set-up's own flags beside the user's`);
    }
  });

  test('a go clean that fails leaves no version stamp: the next set-up builds and cleans again, then stamps', async () => {
    const checkout = scriptsCheckout();
    const stamp = path.join(checkout.top, 'tools/livekit-server.version');
    const failed = await checkout.script('setup.sh', { FAIL: 'go clean:1' });
    assert.equal(failed.code, 1, failed.stderr);
    assert.ok(!existsSync(stamp), 'no stamp after the failed clean');
    const again = await checkout.script('setup.sh');
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(checkout.calls().filter((c) => c.startsWith('go clean')).length, 2, 'cleaned again');
    assert.equal(readFileSync(stamp, 'utf8').trim(), 'v1.2.3');
    assert.ok(!existsSync(path.join(checkout.top, 'tools/go/cache')) && !existsSync(path.join(checkout.top, 'tools/go/pkg/mod')), 'go\'s caches gone');
    const third = await checkout.script('setup.sh');
    assert.equal(third.stdout, 'setup: done\n', 'and then nothing to do');
  });

  test('a go without a telemetry command (before 1.23, which counts nothing) builds the server all the same', async () => {
    const checkout = scriptsCheckout();
    const result = await checkout.script('setup.sh', { GO_WITHOUT_TELEMETRY: '1' });
    assert.equal(result.code, 0, result.stderr);
    assert.ok(existsSync(path.join(checkout.top, 'tools/bin/livekit-server')));
    assert.doesNotMatch(result.stderr, /unknown command/);
  });

  test('a set-up step that fails ends set-up with one line naming it and its exit status', async () => {
    const cases = [
      { env: { FAIL: 'apt-get update:100' }, line: 'setup: apt-get update failed (exit 100)', code: 100 },
      { env: { FAIL: 'apt-get install:100' }, line: 'setup: apt-get install failed (exit 100)', code: 100 },
      { env: { FAIL: 'go telemetry:1' }, line: 'setup: go telemetry off failed (exit 1)', code: 1 },
      { env: { FAIL: 'go install:1' }, line: 'setup: go install of livekit-server v1.2.3 failed (exit 1)', code: 1 },
      { env: { FAIL: 'go clean:1' }, line: 'setup: go clean of its caches failed (exit 1)', code: 1 },
      { env: { FAIL: 'npm ci:217' }, line: 'setup: npm ci in web failed (exit 217)', code: 217 },
      { env: { FAIL: 'openssl req:3' }, line: 'setup: the test CA (tests/stack/tls.sh) failed (exit 3)', code: 3 },
      // A command outside the named steps names its line: go left no server to move.
      { env: { GO_MAKES_NOTHING: '1' }, line: /^setup: failed \(exit 1\) at line \d+: mv /, code: 1 },
    ];
    for (const { env, line, code } of cases) {
      const result = await scriptsCheckout().script('setup.sh', env);
      assert.equal(result.code, code, `${JSON.stringify(env)}: ${result.stderr}`);
      if (typeof line === 'string') assert.equal(lastLine(result.stderr), line);
      else assert.match(lastLine(result.stderr), line);
      assert.doesNotMatch(result.stdout, /setup: done/, 'set-up stopped there');
    }
  });

  test('a build step that fails ends the build with one line naming it and its exit status, and no later step runs', async () => {
    const cases = [
      { fail: '', line: undefined, code: 0, ran: ['npm run', 'cmake -S', 'cmake --build'] },
      { fail: 'npm run:2', line: 'build: web build (npm run build in web) failed (exit 2)', code: 2, ran: ['npm run'] },
      // The build folder is named as the build uses it: made absolute, inside the checkout.
      { fail: 'cmake -S:1', line: 'build: configure (cmake -S . -B <checkout>/build) failed (exit 1)', code: 1, ran: ['npm run', 'cmake -S'] },
      { fail: 'cmake --build:1', line: 'build: native build (cmake --build <checkout>/build) failed (exit 1)', code: 1, ran: ['npm run', 'cmake -S', 'cmake --build'] },
    ];
    for (const { fail, line, code, ran } of cases) {
      const checkout = scriptsCheckout();
      const result = await checkout.script('build.sh', { FAIL: fail });
      assert.equal(result.code, code, `${fail}: ${result.stderr}`);
      if (line) assert.equal(lastLine(result.stderr), line.replace('<checkout>', path.join(checkout.top, 'checkout')));
      assert.deepEqual(checkout.calls().map((c) => c.split(' ').slice(0, 2).join(' ')), ran, fail);
    }
  });
});

describe('the native build', { timeout: 180_000 }, () => {
  // A native side of two C files found by a glob that cmake re-checks at every build, as ours.
  test('the native build prints its steps and the compiler\'s errors; a build with nothing to do prints nothing', async (t) => {
    const missing = ['cmake', 'ninja', 'cc'].filter((tool) => !onPath(tool));
    if (missing.length) return skipOrFail(t, `needs ${missing.join(', ')}`);
    const checkout = scriptsCheckout();
    mkdirSync(path.join(checkout.dir, 'src'));
    writeFileSync(path.join(checkout.dir, 'CMakeLists.txt'), 'cmake_minimum_required(VERSION 3.20)\nproject(tiny C)\nfile(GLOB sources CONFIGURE_DEPENDS src/*.c)\nadd_executable(tiny ${sources})\n');
    writeFileSync(path.join(checkout.dir, 'src/main.c'), 'int helper(void);\nint main(void) { return helper(); }\n');
    writeFileSync(path.join(checkout.dir, 'src/helper.c'), 'int helper(void) { return 0; }\n');
    const build = () => checkout.script('build.sh', { CMAKE_REAL: onPath('cmake') });

    const first = await build();
    assert.equal(first.code, 0, first.stderr);
    const steps = first.stdout.trim().split('\n').slice(1);
    assert.equal(first.stdout.split('\n')[0], 'build: web interface (npm run build in web)');
    assert.ok(steps.some((l) => /^\[\d+\/\d+\] Building C object .*main\.c\.o$/.test(l)) && steps.some((l) => /^\[\d+\/\d+\] Linking C executable tiny$/.test(l)), `the steps shown: ${first.stdout}`);
    assert.deepEqual(steps.filter((l) => /Re-checking globbed|no work to do/.test(l)), [], 'nothing of the glob check');
    assert.ok(existsSync(path.join(checkout.dir, 'build/tiny')), 'built');

    const again = await build();
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual({ stdout: again.stdout, stderr: again.stderr }, { stdout: '', stderr: '' }, 'nothing to do, nothing said');

    writeFileSync(path.join(checkout.dir, 'src/helper.c'), 'int helper(void) { return undeclared_name; }\n');
    const broken = await build();
    assert.equal(broken.code, 1, broken.stderr);
    assert.match(broken.stdout, /src\/helper\.c:1:\d+: error: .*undeclared_name/, 'the compiler\'s error, with its file');
    assert.equal(lastLine(broken.stderr), `build: native build (cmake --build ${path.join(checkout.dir, 'build')}) failed (exit 1)`);
  });
});

// ---- set-up's npm and the web build for real: npm against a registry stand-in on loopback, in
// networks of their own; Vite on the web sources

const ALPHA = { name: 'alpha', version: '1.0.0', dependencies: { beta: '^1.0.0' } };
const BETA = { name: 'beta', version: '1.0.0' };
const installed = (dir, name) => JSON.parse(readFileSync(path.join(dir, 'node_modules', name, 'package.json'), 'utf8')).version;

// A scripts checkout whose set-up runs the real npm for web and tests/support, each a project of
// `wanted` locked at `locked` (every package of its tree), in a home whose ~/.npmrc names the
// registry, as a user's own settings would.
function npmCheckout(registry, { wanted = { alpha: '1.0.0' }, locked = [ALPHA, BETA] } = {}) {
  const checkout = scriptsCheckout();
  const home = path.join(checkout.top, 'home');
  mkdirSync(home);
  const projects = ['web', 'tests/support'].map((sub) => path.join(checkout.dir, sub));
  const lock = (w, l) => projects.forEach((dir) => writeProject(dir, registry, w, l));
  lock(wanted, locked);
  const npmrc = (lines) => writeFileSync(path.join(home, '.npmrc'), `${lines.join('\n')}\n`);
  // Set-up installs again where a lock file's stamp is gone.
  const unstamp = () => projects.forEach((dir) => rmSync(path.join(dir, 'node_modules/.lock-stamp'), { force: true }));
  const setup = (options) => checkout.script('setup.sh', { HOME: home, NPM_REAL: onPath('npm'), XDG_CONFIG_HOME: undefined, XDG_CACHE_HOME: undefined }, options);
  return { ...checkout, home, projects, lock, npmrc, unstamp, setup };
}

// Runs a script in a network namespace of its own with loopback and, for `resolver`, a
// resolv.conf: "refusing", 127.0.0.1 where nothing listens (every look-up fails at once);
// "deaf", an address beyond a default route whose packets a peer without an address drops (every
// look-up waits out the resolver's time-out).
function ownNetwork(resolver) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vorlune-net-'));
  checkouts.push(dir);
  const resolv = path.join(dir, 'resolv.conf');
  writeFileSync(resolv, resolver === 'refusing' ? 'nameserver 127.0.0.1\n' : 'nameserver 10.98.0.53\n');
  const route = 'ip link add d0 type veth peer name d1 && ip link set d1 up && ip addr add 10.99.0.1/24 dev d0 && ip link set d0 up'
    + ' && ip neigh add 10.99.0.254 lladdr 02:00:00:00:00:fe dev d0 nud permanent && ip route add default via 10.99.0.254 && ';
  const script = `ip link set lo up && ${resolver === 'deaf' ? route : ''}mount --bind "$0" /etc/resolv.conf && exec "$@"`;
  return ['unshare', '--net', '--mount', '--', 'sh', '-c', script, resolv];
}

const npmLack = () => {
  const missing = ['npm', 'unshare', 'ip', 'mount', 'getent'].filter((tool) => !onPath(tool));
  if (process.getuid() !== 0) missing.push('root (for networks of its own)');
  return missing.length > 0 && `needs ${missing.join(', ')}`;
};

describe('set-up\'s npm against a registry', { skip: skipForMissing(npmLack()), timeout: 240_000 }, () => {
  const registries = [];
  after(() => Promise.all(registries.map((r) => r.close())));
  const registry = async (packages) => {
    const started = await startRegistry(packages);
    registries.push(started);
    return started;
  };

  test('online, set-up fetches what npm\'s cache lacks and nothing more: every package into an empty cache, nothing with all of them there, then just a package it lacks, or a version newer than its copy of the metadata; the user\'s registry is used, and the home keeps only the user\'s .npmrc', async () => {
    const reg = await registry([ALPHA, BETA]);
    const checkout = npmCheckout(reg);
    checkout.npmrc([`registry=http://127.0.0.1:${reg.port}/`]);
    const all = [];
    const asked = () => {
      const since = reg.requests.splice(0);
      all.push(...since);
      return since.sort();
    };

    const first = await checkout.setup();
    assert.equal(first.code, 0, first.stderr);
    for (const dir of checkout.projects) assert.deepEqual([installed(dir, 'alpha'), installed(dir, 'beta')], ['1.0.0', '1.0.0'], dir);
    assert.deepEqual(asked(), ['/alpha', '/alpha/-/alpha-1.0.0.tgz', '/beta', '/beta/-/beta-1.0.0.tgz'], 'each package once: the second project from the cache');
    assert.deepEqual(first.stdout.split('\n').filter((l) => l.includes('npm\'s ca')), ['setup: npm\'s cache lacks packages for web: fetching them']);

    checkout.unstamp();
    const again = await checkout.setup();
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(asked(), [], 'every package in the cache: the registry is asked nothing');
    assert.doesNotMatch(again.stdout, /npm's ca/);

    // What the registry has newly published, the lock file that wants it, what set-up says and
    // what the registry then sends (once: the second project takes it from the cache).
    const cases = [
      {
        what: 'a version newer than the cached metadata',
        publish: { name: 'beta', version: '1.1.0' },
        wanted: { alpha: '1.0.0' },
        locked: [ALPHA, { name: 'beta', version: '1.1.0' }],
        said: 'setup: npm\'s cached metadata for web lacks a version its lock file wants: asking the registry afresh',
        // The rest is asked about, and not modified.
        sent: ['/beta', '/beta/-/beta-1.1.0.tgz'],
      },
      {
        what: 'a package the cache lacks',
        publish: { name: 'gamma', version: '1.0.0' },
        wanted: { alpha: '1.0.0', gamma: '1.0.0' },
        locked: [ALPHA, { name: 'beta', version: '1.1.0' }, { name: 'gamma', version: '1.0.0' }],
        said: 'setup: npm\'s cache lacks packages for web: fetching them',
        asked: ['/gamma', '/gamma/-/gamma-1.0.0.tgz'],
        sent: ['/gamma', '/gamma/-/gamma-1.0.0.tgz'],
      },
    ];
    for (const { what, publish, wanted, locked, said, asked: expected, sent } of cases) {
      reg.publish(publish);
      checkout.lock(wanted, locked);
      reg.sent.length = 0;
      const result = await checkout.setup();
      assert.equal(result.code, 0, `${what}: ${result.stderr}`);
      for (const dir of checkout.projects) assert.equal(installed(dir, publish.name), publish.version, `${what}: ${dir}`);
      assert.deepEqual(result.stdout.split('\n').filter((l) => l.includes('npm\'s ca')), [said], what);
      const seen = asked();
      if (expected) assert.deepEqual(seen, expected, `${what}: asked for`);
      assert.deepEqual(reg.sent.sort(), sent, `${what}: sent`);
    }
    // Packuments and tarballs alone: no audit, no question whether npm is current.
    assert.deepEqual(all.filter((p) => !/^\/[a-z]+(\/-\/[a-z]+-[\d.]+\.tgz)?$/.test(p)), [], 'asked for anything else');
    assert.deepEqual(readdirSync(checkout.home), ['.npmrc'], 'nothing in the home but the user\'s settings');
  });

  test('an error of npm\'s other than a package missing from its cache (a lock file it cannot read) fails set-up with npm\'s own message and the step\'s line, the registry asked nothing', async () => {
    const reg = await registry([ALPHA, BETA]);
    const checkout = npmCheckout(reg);
    checkout.npmrc([`registry=http://127.0.0.1:${reg.port}/`]);
    writeFileSync(path.join(checkout.projects[0], 'package-lock.json'), '{"lockfileVersion": 3,\n');
    const result = await checkout.setup();
    assert.notEqual(result.code, 0, result.stderr);
    assert.match(result.stderr, /^npm error code EUSAGE$/m);
    assert.equal(lastLine(result.stderr), `setup: npm ci in web failed (exit ${result.code})`);
    assert.doesNotMatch(result.stdout, /npm's ca/);
    assert.deepEqual(reg.requests, []);
  });

  test('with npm\'s cache holding every package, set-up offline installs in seconds, asking nothing: name look-ups failing at once, and left unanswered', async (t) => {
    const reg = await registry([ALPHA, BETA]);
    const checkout = npmCheckout(reg);
    // A registry by a name no resolver knows: filled through the stand-in as a proxy, online.
    const registryLine = `registry=http://registry.vorlune-test.example:${reg.port}/`;
    checkout.npmrc([registryLine, `proxy=http://127.0.0.1:${reg.port}/`]);
    const filled = await checkout.setup();
    assert.equal(filled.code, 0, filled.stderr);
    assert.ok(reg.requests.includes('/alpha/-/alpha-1.0.0.tgz'), 'the cache filled through the proxy');
    checkout.npmrc([registryLine]);

    for (const resolver of ['refusing', 'deaf']) {
      const wrap = ownNetwork(resolver);
      // The network is as named: a look-up there fails, at once or after the resolver's time-out.
      const lookupStarted = Date.now();
      const lookup = await run(wrap[0], [...wrap.slice(1), 'env', 'RES_OPTIONS=timeout:1 attempts:1', 'getent', 'hosts', 'registry.vorlune-test.example']).then(() => 'answered', () => 'failed');
      const lookupMs = Date.now() - lookupStarted;
      assert.equal(lookup, 'failed', resolver);
      if (resolver === 'deaf') assert.ok(lookupMs >= 1000, `a look-up waits out its time-out: ${lookupMs} ms`);

      checkout.unstamp();
      for (const dir of checkout.projects) rmSync(path.join(dir, 'node_modules'), { recursive: true, force: true });
      const started = Date.now();
      const result = await checkout.setup({ wrap });
      const seconds = (Date.now() - started) / 1000;
      t.diagnostic(`set-up offline, look-ups ${resolver === 'refusing' ? 'failing at once' : 'unanswered'}: ${seconds.toFixed(1)} s`);
      assert.equal(result.code, 0, `${resolver}: ${result.stderr}`);
      for (const dir of checkout.projects) assert.equal(installed(dir, 'beta'), '1.0.0', `${resolver}: ${dir}`);
      assert.doesNotMatch(result.stdout, /npm's ca/, resolver);
      // A guard against a hang only: npm asking the registry first took minutes here.
      assert.ok(seconds < 90, `${resolver}: set-up took ${seconds} s`);
    }
    assert.deepEqual(readdirSync(checkout.home), ['.npmrc'], 'nothing in the home but the user\'s settings');
  });
});

// The web sources of this repository in the checkout, with the installed packages (linked, so that
// the build's own stamp stays in the checkout).
function withWebSources(checkout) {
  const web = path.join(checkout.dir, 'web');
  rmSync(web, { recursive: true, force: true });
  cpSync(path.join(repoRoot, 'web'), web, { recursive: true, filter: (src) => !['node_modules', 'build', '.svelte-kit'].includes(path.relative(path.join(repoRoot, 'web'), src)) });
  mkdirSync(path.join(web, 'node_modules'));
  for (const entry of readdirSync(path.join(repoRoot, 'web/node_modules'))) {
    if (entry.startsWith('.') && entry !== '.bin') continue;
    symlinkSync(path.join(repoRoot, 'web/node_modules', entry), path.join(web, 'node_modules', entry));
  }
  return web;
}

describe('the web build', { timeout: 240_000 }, () => {
  test('the build prints its steps alone; a broken web source fails it, shown with its file, and nothing after it runs; the home stays empty', async (t) => {
    if (!existsSync(path.join(repoRoot, 'web/node_modules/.bin/vite'))) return skipOrFail(t, 'the web packages are not installed (run scripts/setup.sh)');
    const checkout = scriptsCheckout();
    const web = withWebSources(checkout);
    const home = path.join(checkout.top, 'home');
    mkdirSync(home);
    const build = () => checkout.script('build.sh', { HOME: home, NPM_REAL: onPath('npm'), XDG_CONFIG_HOME: undefined, XDG_CACHE_HOME: undefined });

    const clean = await build();
    assert.equal(clean.code, 0, clean.stderr);
    assert.deepEqual(clean.stdout.trim().split('\n'), ['build: web interface (npm run build in web)'], 'what the build printed');
    assert.equal(clean.stderr, '', 'what the build printed on stderr');
    assert.ok(existsSync(path.join(web, 'build/index.html')), 'the site written');
    assert.deepEqual(checkout.calls().map((c) => c.split(' ').slice(0, 2).join(' ')), ['npm run', 'cmake -S', 'cmake --build']);

    mkdirSync(path.join(web, 'src/routes/broken'));
    writeFileSync(path.join(web, 'src/routes/broken/+page.svelte'), '<p>{#if}</p>\n');
    const broken = await build();
    assert.equal(broken.code, 1, broken.stderr);
    assert.match(broken.stderr, /src\/routes\/broken\/\+page\.svelte/, 'the broken file named');
    assert.equal(lastLine(broken.stderr), 'build: web build (npm run build in web) failed (exit 1)');
    assert.equal(checkout.calls().filter((c) => c.startsWith('cmake')).length, 2, 'no native step after it');
    assert.deepEqual(readdirSync(home), [], 'nothing in the home');
  });
});

// ---- the run command, in a checkout whose set-up and build do nothing and whose program is a
// stand-in, against a real stack on shifted ports

// The program's stand-in records the signals it has ignored at its start and its environment; "real" hands over to the real program; "stay"
// records whether it can open its display, keeps it up until SIGINT, SIGTERM or SIGHUP and then
// takes 1.5 s to finish (as the program ending a live stream). It notes the signal and whether the
// stack's web service still answered when it finished (the end notice needs it). "hang" notes the
// signal too, and then never finishes (a program stuck in its exit).
const appStandin = `#!/bin/sh
grep '^SigIgn:' /proc/$$/status > "$RUN_TEST_OUT/app.sigign"
env > "$RUN_TEST_OUT/app.env"
echo $$ > "$RUN_TEST_OUT/app.pid"
[ "$RUN_TEST_APP" != real ] || exec "$RUN_TEST_REAL_APP"
case $RUN_TEST_APP in stay|hang) ;; *) exit 0 ;; esac
xdpyinfo >/dev/null 2>"$RUN_TEST_OUT/app.display" && echo opened >>"$RUN_TEST_OUT/app.display"
finish() {
  echo "$1" > "$RUN_TEST_OUT/app.signal"
  trap '' INT TERM HUP
  [ "$RUN_TEST_APP" != hang ] || while :; do sleep 0.1; done
  sleep 1.5
  curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$RUN_TEST_APP_URL/__test/health" > "$RUN_TEST_OUT/app.stack-at-finish"
  touch "$RUN_TEST_OUT/app.finished"
  exit 0
}
trap 'finish INT' INT
trap 'finish TERM' TERM
trap 'finish HUP' HUP
touch "$RUN_TEST_OUT/app.up"
while :; do sleep 0.1; done
`;
// A LiveKit server that leaves a process deaf to SIGTERM behind it: a part that does not end in time.
const deafLivekit = `#!/bin/sh
trap : TERM
"$RUN_TEST_LIVEKIT" "$@"
while :; do sleep 1; done
`;

function runCheckout() {
  // A short name: the run's PulseAudio socket, deep in the checkout, must fit a socket's address
  // under test.sh's own temporary folder too.
  const top = mkdtempSync(path.join(os.tmpdir(), 'vorlune-run-'));
  checkouts.push(top);
  const dir = path.join(top, 'checkout');
  for (const sub of ['scripts', 'tests', 'build/src/app', 'out', 'runtime']) mkdirSync(path.join(dir, sub), { recursive: true });
  chmodSync(path.join(dir, 'runtime'), 0o700);
  for (const file of ['scripts/run.sh', 'scripts/stack_ports.sh', 'scripts/run_state.sh', 'scripts/process_tree.sh']) copyFileSync(path.join(repoRoot, file), path.join(dir, file));
  const files = {
    'scripts/setup.sh': '#!/bin/sh\necho "setup: done"\n',
    'scripts/build.sh': '#!/bin/sh\n',
    'scripts/browser-trust.sh': '#!/bin/sh\necho "$*" >> "$RUN_TEST_OUT/browser-trust.calls"\necho "browser-trust: (stand-in) did $1"\n',
    'build/src/app/vorlune': appStandin,
    'deaf-livekit': deafLivekit,
  };
  for (const [file, body] of Object.entries(files)) writeFileSync(path.join(dir, file), body);
  for (const file of ['scripts/run.sh', ...Object.keys(files)]) chmodSync(path.join(dir, file), 0o755);
  for (const sub of ['tests/stack', 'tests/support', 'web']) symlinkSync(path.join(repoRoot, sub), path.join(dir, sub));
  return { dir, out: path.join(dir, 'out'), runtime: path.join(dir, 'runtime') };
}

// A checkout for scripts/test.sh whose steps are stand-ins that note in calls.log that they ran.
function testCheckout() {
  const top = mkdtempSync(path.join(os.tmpdir(), 'vorlune-test-command-'));
  checkouts.push(top);
  const dir = path.join(top, 'checkout');
  for (const sub of ['scripts', 'tests/stack', 'tests/support/bench', 'web']) mkdirSync(path.join(dir, sub), { recursive: true });
  for (const file of ['scripts/test.sh', 'scripts/stack_ports.sh', 'scripts/npm_settings.sh', 'scripts/run_state.sh', 'scripts/process_tree.sh']) copyFileSync(path.join(repoRoot, file), path.join(dir, file));
  for (const step of ['scripts/setup.sh', 'scripts/build.sh', 'tests/stack/start.sh', 'tests/stack/stop.sh']) {
    writeFileSync(path.join(dir, step), `#!/bin/sh\necho ${step} >> "${top}/calls.log"\n`);
    chmodSync(path.join(dir, step), 0o755);
  }
  for (const file of ['web/package.json', 'tests/support/package.json', 'tests/support/bench/native_stream.bench.mjs', 'tests/allowed_skips.txt']) writeFileSync(path.join(dir, file), '{}\n');
  return { dir, calls: () => readOr(path.join(top, 'calls.log')) };
}

// run.sh in a network of its own starts its Xvfb there, where no display number is taken (X's
// abstract sockets are per network): that Xvfb would replace, and at its end remove, the socket
// file of the display of the same number out here, which the other suites' programs use. So such a
// run gets a /tmp/.X11-unix of its own too. (Another user's Xvfb cannot replace root's file: the
// folder is sticky.)
function withOwnDisplaySockets(wrap) {
  if (process.getuid() !== 0) return wrap;
  return ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c', 'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"', 'sh', ...wrap];
}

// Starts scripts/run.sh of the checkout in a process group of its own, as a terminal does;
// through `wrap` (a command that ends by exec'ing its first argument, run.sh) where given.
function startRun(checkout, offset, extra = {}, wrap = []) {
  const env = childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), XDG_RUNTIME_DIR: checkout.runtime, RUN_TEST_OUT: checkout.out, RUN_TEST_APP: 'exit', RUN_TEST_LIVEKIT: livekitBin,
    // The stack's address and state for the program's stand-ins, which get none of its settings.
    RUN_TEST_APP_URL: `http://127.0.0.1:${8787 + offset}`, RUN_TEST_STATE: stateOf(checkout), ...extra });
  if (!('DISPLAY' in extra)) delete env.DISPLAY;
  const script = path.join(checkout.dir, 'scripts/run.sh');
  const [file, ...args] = [...wrap.slice(0, 1), ...wrap.slice(1).flatMap((a) => (a === '{run.sh}' ? [script] : [a]))];
  const child = spawn(file ?? script, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, output })));
  // run.sh itself gone, whatever still holds its output open.
  const gone = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, gone, output: () => output };
}

async function waitForFile(file, ms, run) {
  const deadline = Date.now() + ms;
  while (!existsSync(file)) {
    assert.ok(Date.now() < deadline, `${file} within ${ms} ms; run.sh said:\n${run.output()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const realProgram = path.join(process.env.VORLUNE_BUILD_DIR ?? path.join(repoRoot, 'build'), 'src/app/vorlune');
// The run's state folder: one per checkout in the runtime folder, named by its path's hash.
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const loopbackV6 = /^0{31}1 .* lo$/m.test(readFileSync('/proc/net/if_inet6', 'utf8'));
const stateOf = (checkout) => path.join(checkout.runtime, 'vorlune-run', createHash('sha256').update(`${realpathSync(checkout.dir)}\n`).digest('hex').slice(0, 16));

// The processes below `pid` (children, their children…), as { pid, comm }.
function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    const stat = readOr(`/proc/${entry}/stat`);
    if (!stat) continue;
    const [, ppid] = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
    parents.set(Number(entry), { ppid: Number(ppid), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
  }
  const below = (p) => [...parents].filter(([, v]) => v.ppid === p).flatMap(([child, v]) => [{ pid: child, comm: v.comm }, ...below(child)]);
  return below(pid);
}

// Whether the process has a handler for the signal (its SigCgt mask), as the program once it is up.
const catches = (pid, signal) => {
  const mask = /^SigCgt:\s*([0-9a-f]+)$/m.exec(readOr(`/proc/${pid}/status`))?.[1];
  return mask !== undefined && (BigInt(`0x${mask}`) >> BigInt(os.constants.signals[signal] - 1)) % 2n === 1n;
};

// Of SIGINT, SIGTERM, SIGHUP and SIGPIPE, those the stand-in program had ignored at its start.
const ignoredAtStart = (out) => {
  const mask = BigInt(`0x${/^SigIgn:\s*([0-9a-f]+)$/m.exec(readOr(path.join(out, 'app.sigign')))?.[1] ?? 'x'}`);
  return ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGPIPE'].filter((signal) => (mask >> BigInt(os.constants.signals[signal] - 1)) % 2n === 1n);
};

// What a process's stdout and stderr are (their /proc links: a pipe's or socket's inode).
const outputOf = (pid) => [1, 2].map((fd) => readlinkSync(`/proc/${pid}/fd/${fd}`));
// The processes besides this one that hold any of those open.
function holders(links) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((e) => /^\d+$/.test(e) && Number(e) !== process.pid)) {
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    const holds = fds.some((fd) => {
      try {
        return links.includes(readlinkSync(`/proc/${pid}/fd/${fd}`));
      } catch {
        return false;
      }
    });
    if (holds) found.push({ pid: Number(pid), comm: readOr(`/proc/${pid}/comm`).trim() });
  }
  return found;
}

// Whether the process runs (a zombie has ended: the init process may take a while to reap it).
const isRunning = (pid) => {
  const stat = readOr(`/proc/${pid}/stat`);
  return stat !== '' && stat.slice(stat.lastIndexOf(') ') + 2)[0] !== 'Z';
};

// What bash says of its own: a job it reports ("line 203:  8217 Killed  sleep 1 …"), an error
// of a command: "<script>: line <n>: …". An ordinary end of the run shows none of it.
const shellSaid = /^.*: line \d+: .*$/m;

async function outputMatches(run1, pattern, ms) {
  const deadline = Date.now() + ms;
  while (!pattern.test(run1.output())) {
    assert.ok(Date.now() < deadline, `run.sh to say ${pattern} within ${ms} ms; it said:\n${run1.output()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const pick = (env, names) => Object.fromEntries(names.map((n) => [n, env[n]]));
const stackSecrets = ['LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'VORLUNE_STANDIN_TEST_SECRET'];
const programSettings = ['DISPLAY', 'XAUTHORITY', 'PULSE_SERVER', 'SSL_CERT_FILE'];

// The run settings for the real program (the stand-in hands over to it), in a home of its own.
function realProgramSettings(checkout) {
  const home = path.join(checkout.dir, 'home');
  const folders = { HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache'), XDG_DATA_HOME: path.join(home, 'data') };
  for (const dir of Object.values(folders)) mkdirSync(dir, { recursive: true });
  // The tools stay where they are, whatever HOME says.
  const tools = process.env.VORLUNE_TOOLS ?? path.join(os.homedir(), '.cache/vorlune-tools');
  return { RUN_TEST_APP: 'real', RUN_TEST_REAL_APP: realProgram, VORLUNE_TOOLS: tools, ...folders };
}

// The real program's pid under the run, once it is up: its web process started and its Ctrl-C
// handler in place (so that a stop is its own).
async function realProgramUp(running) {
  const deadline = Date.now() + 90_000;
  for (;;) {
    const seen = descendants(running.child.pid);
    const up = seen.find((p) => p.comm === 'vorlune' && catches(p.pid, 'SIGINT'));
    if (up && seen.some((p) => p.comm.startsWith('WebKitWebProces'))) return up.pid;
    assert.ok(Date.now() < deadline, `the program up with a WebKit web process within 90 s; seen ${JSON.stringify(seen)}; run.sh said:\n${running.output()}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The stand-in program, should a run have left it behind.
function killStandin(checkout) {
  const pid = Number(readOr(path.join(checkout.out, 'app.pid')));
  if (pid) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
}

// What a run killed by the test leaves should the test fail: the program and the stack.
async function endKilledRun(checkout) {
  killStandin(checkout);
  if (existsSync(stateOf(checkout))) await run(path.join(stackDir, 'stop.sh'), [stateOf(checkout)]).catch(() => {});
}

// A run a failed test left behind: run.sh and the program killed, then the stack stopped.
async function endRun(checkout, running) {
  if (running.child.exitCode !== null || running.child.signalCode !== null) return;
  try {
    process.kill(-running.child.pid, 'SIGKILL');
  } catch {}
  killStandin(checkout);
  await running.gone;
  await run(path.join(stackDir, 'stop.sh'), [stateOf(checkout)]).catch(() => {});
}

describe('the run command: how it ends', { skip, timeout: 600_000 }, () => {
  // The real program, its page starting a stream whose join LiveKit never answers: its exit waits
  // (2 s). The second Ctrl-C lands inside that wait, the third in the stack's stop, which a deaf
  // part holds for 2 s.
  test('Ctrl-C twice: the program finishes ending its stream, every part of the stack stops (a deaf one killed), the run state is removed and the shell reports no job', async (t) => {
    if (!existsSync(realProgram)) return skipOrFail(t, `${realProgram} is not built`);
    if (!onPath('WebKitWebDriver')) return skipOrFail(t, 'WebKitWebDriver is not installed (Debian webkit2gtk-driver)');
    const checkout = runCheckout();
    writeFileSync(path.join(checkout.dir, 'build/src/app/vorlune'), `#!/bin/sh\nexec node "${path.join(repoRoot, 'tests/support/test/streaming_program.mjs')}"\n`);
    const offset = await freeOffset();
    const run1 = startRun(checkout, offset, { RUN_TEST_REAL_PROGRAM: realProgram, VORLUNE_LIVEKIT_SERVER: path.join(checkout.dir, 'deaf-livekit') });
    await waitForFile(path.join(checkout.out, 'app.up'), 120_000, run1);
    const slug = readFileSync(path.join(checkout.out, 'app.up'), 'utf8').trim();
    const env = readEnv(path.join(checkout.out, 'app.env'));
    const state = stateOf(checkout);
    assert.ok(existsSync(path.join(state, 'env')), 'in the user\'s runtime folder');
    assert.equal(statSync(state).mode & 0o777, 0o700);
    assert.ok(processesOf(state).length >= 6, 'the stack runs');
    assert.match(run1.output(), new RegExp(`^run: display ${env.DISPLAY} \\(an Xvfb`, 'm'));
    assert.match(run1.output(), new RegExp(`^run: the stack's logs: ${state}/logs$`, 'm'));
    assert.match(run1.output(), new RegExp(`^run: to watch, open the studio's link \\(http://127\\.0\\.0\\.1:${8787 + offset}/s/<slug>\\) in Chromium; Firefox ESR plays a browser publisher's stream, not this program's \\(H\\.264\\)$`, 'm'));

    // As a terminal sends Ctrl-C: to its foreground group, run.sh and the program alike.
    const ctrlC = () => {
      try {
        process.kill(-run1.child.pid, 'SIGINT');
      } catch {}
    };
    ctrlC();
    await new Promise((r) => setTimeout(r, 500));
    ctrlC();
    await new Promise((r) => setTimeout(r, 2000));
    ctrlC();
    const { code, output } = await run1.exited;
    assert.equal(readOr(path.join(checkout.out, 'app.join-at-ctrl-c')).trim(), 'waiting', 'the room join still waited on LiveKit when the first Ctrl-C came');
    assert.equal(readOr(path.join(checkout.out, 'app.status')).trim(), 'exit 0', `the program ended by itself, not by the second Ctrl-C; run.sh said:\n${output}`);
    assert.equal(code, 0, output);
    const requests = JSON.parse(readFileSync(path.join(checkout.out, 'app.requests'), 'utf8'));
    const paths = requests.map((r) => `${r.method} ${r.path} ${r.status}`);
    assert.deepEqual(paths.filter((p) => p.startsWith(`POST /api/streams/${slug}/`)), [`POST /api/streams/${slug}/host-token 200`, `POST /api/streams/${slug}/end 200`], JSON.stringify(paths));
    assert.match(output, /^run: stopping the stack$/m);
    assert.match(output, /^stack: livekit did not stop within 2 s of SIGTERM; killing it$/m);
    assert.match(output, /^run: stack stopped in \d+\.\d s$/m);
    assert.doesNotMatch(output, shellSaid, 'the shell reports nothing');
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
    for (const port of [7880, 7443, 8787]) assert.ok(await portFree(port + offset), `port ${port + offset} free again`);
    assert.ok(!existsSync(state), 'the run state removed');
  });

  // As a service manager, `kill <pid>` or a closing terminal's shell sends them: to run.sh alone.
  for (const signal of ['SIGTERM', 'SIGHUP', 'SIGINT']) {
    test(`${signal} to the run command alone is passed on: the program, started with SIGINT, SIGTERM, SIGHUP and SIGPIPE at their default actions, finishes before the stack stops, nothing holds run.sh's output once it has ended, and the shell reports no job`, async (t) => {
      const checkout = runCheckout();
      t.after(() => killStandin(checkout));
      const run1 = startRun(checkout, await freeOffset(), { RUN_TEST_APP: 'stay' });
      await waitForFile(path.join(checkout.out, 'app.up'), 60_000, run1);
      assert.deepEqual(ignoredAtStart(checkout.out), [], 'none ignored at the program\'s start');
      const state = stateOf(checkout);
      const ends = outputOf(run1.child.pid);
      run1.child.kill(signal);
      await run1.gone;
      // What run.sh started to bound its wait for the program is gone with it: a reader of its
      // output (`scripts/run.sh | tee log`) sees the end when run.sh ends.
      assert.deepEqual(holders(ends), [], `run.sh's output is held by none; run.sh said:\n${run1.output()}`);
      assert.equal(readOr(path.join(checkout.out, 'app.signal')).trim(), signal.slice(3), `the program got ${signal}; run.sh said:\n${run1.output()}`);
      assert.ok(existsSync(path.join(checkout.out, 'app.finished')), 'the program was let finish before run.sh ended');
      const { code, output } = await run1.exited;
      assert.equal(code, 0, output);
      assert.equal(readOr(path.join(checkout.out, 'app.stack-at-finish')), '200', 'the stack still ran when the program finished');
      assert.match(output, /^run: stack stopped in \d+\.\d s$/m);
      assert.doesNotMatch(output, /ended during the run/, 'the stack\'s stop at the end is not taken for parts that ended');
      assert.doesNotMatch(output, shellSaid, 'the shell reports nothing');
      assert.deepEqual(processesOf(state), [], 'no process of the stack left');
      assert.ok(!existsSync(state), 'the run state removed');
    });
  }

  // Ctrl-C reaches run.sh and the program (one process group); the others reach run.sh alone. A
  // second Ctrl-C during the wait cuts nothing short and stretches nothing.
  // Then more: one Ctrl-C 3 s later, or Ctrl-C held down (as fast as they can be sent, for 1 s).
  const hangCases = [
    { how: 'Ctrl-C', signal: 'SIGINT', group: true, again: 'once' },
    { how: 'Ctrl-C held down', signal: 'SIGINT', group: true, again: 'held' },
    { how: 'SIGINT to run.sh alone', signal: 'SIGINT', group: false },
    { how: 'SIGTERM to run.sh alone', signal: 'SIGTERM', group: false },
  ];
  test('a program that hangs in its exit is killed 10 s after the signal, run.sh says so (the shell reports no job), and the stack stops: ' + hangCases.map((c) => c.how).join(', '), async (t) => {
    for (const { how, signal, group, again } of hangCases) {
      const checkout = runCheckout();
      t.after(() => killStandin(checkout));
      const run1 = startRun(checkout, await freeOffset(), { RUN_TEST_APP: 'hang' });
      t.after(() => endRun(checkout, run1));
      await waitForFile(path.join(checkout.out, 'app.up'), 60_000, run1);
      const state = stateOf(checkout);
      const program = Number(readFileSync(path.join(checkout.out, 'app.pid'), 'utf8'));
      const since = Date.now();
      process.kill(group ? -run1.child.pid : run1.child.pid, signal);
      if (again === 'once') {
        await new Promise((r) => setTimeout(r, 3000));
        process.kill(-run1.child.pid, signal);
      } else if (again === 'held') {
        await new Promise((r) => setTimeout(r, 500));
        for (const end = Date.now() + 1000; Date.now() < end; ) process.kill(-run1.child.pid, signal);
      }
      // Bounded against a hang only: the stack's stop after the kill takes what the machine gives it.
      const { code, output } = await within(`run.sh to end after ${how}`, run1.exited, 60_000, () => `run.sh said:\n${run1.output()}`);
      const took = Date.now() - since;
      t.diagnostic(`${how}: run.sh ended ${took} ms after the signal`);
      assert.equal(readOr(path.join(checkout.out, 'app.signal')).trim(), signal.slice(3), `${how}: the program got ${signal}; run.sh said:\n${output}`);
      assert.match(output, new RegExp(`^run: the program did not end within 10 s of ${signal}; killing it$`, 'm'), how);
      assert.ok(took >= 10_000, `${how}: ended ${took} ms after the signal, not before the 10 s were up`);
      assert.throws(() => process.kill(program, 0), { code: 'ESRCH' }, `${how}: the program is gone`);
      assert.match(output, /^run: stack stopped in \d+\.\d s$/m, how);
      assert.doesNotMatch(output, shellSaid, `${how}: the shell reports nothing`);
      assert.deepEqual(processesOf(state), [], `${how}: no process of the stack left`);
      assert.ok(!existsSync(state), `${how}: the run state removed`);
      assert.notEqual(code, 0, `${how}: a killed program fails the run`);
    }
  });

});

// A signal before the program exists, and a run killed outright (nothing passed on).
describe('the run command: a signal before the program, a killed run', { skip, timeout: 600_000 }, () => {
  // run.sh pauses between setting its traps and starting the program (VORLUNE_RUN_TEST_START_PAUSE):
  // a signal then is handled before the program exists, and passed on once it does.
  test('a signal just before the program starts ends the run: the program starts with SIGINT, SIGTERM and SIGHUP at their default actions whatever run.sh has made of them, a SIGHUP ignored when run.sh started (nohup) excepted', async (t) => {
    const checkout = runCheckout();
    t.after(() => killStandin(checkout));
    const run1 = startRun(checkout, await freeOffset(), { RUN_TEST_APP: 'stay', VORLUNE_RUN_TEST_START_PAUSE: '3' });
    t.after(() => endRun(checkout, run1));
    // Bounded against a hang only: the stack's start takes what the machine gives it.
    await outputMatches(run1, /^run: no window to close on that display/m, 120_000);
    const state = stateOf(checkout);
    run1.child.kill('SIGTERM');
    const { output } = await within('run.sh to end after a SIGTERM just before the program started', run1.exited, 30_000, () => `run.sh said:\n${run1.output()}`);
    assert.doesNotMatch(output, /did not end within/, 'the signal passed on ended the program');
    const program = Number(readOr(path.join(checkout.out, 'app.pid')));
    if (program) assert.ok(!isRunning(program), 'the program is gone');
    assert.match(output, /^run: stack stopped in \d+\.\d s$/m);
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
    assert.ok(!existsSync(state), 'the run state removed');

    const underNohup = runCheckout();
    t.after(() => killStandin(underNohup));
    const run2 = startRun(underNohup, await freeOffset(), { RUN_TEST_APP: 'stay' }, ['nohup', '{run.sh}']);
    t.after(() => endRun(underNohup, run2));
    await waitForFile(path.join(underNohup.out, 'app.up'), 60_000, run2);
    assert.deepEqual(ignoredAtStart(underNohup.out), ['SIGHUP'], 'under nohup');
    run2.child.kill('SIGTERM');
    const ended = await within('run.sh under nohup to end after SIGTERM', run2.exited, 30_000, () => `run.sh said:\n${run2.output()}`);
    assert.equal(ended.code, 0, ended.output);
    assert.equal(readOr(path.join(underNohup.out, 'app.signal')).trim(), 'TERM');
  });

  // As the OOM killer or a supervisor's last resort sends it: to run.sh alone, which passes nothing on.
  test('SIGKILL to the run command: the program gets SIGTERM and finishes while the stack still runs; the next run stops a program stuck in its exit, then the stack, saying so', async (t) => {
    const cases = [
      { app: 'stay', left: false },
      { app: 'hang', left: true },
    ];
    for (const { app, left } of cases) {
      const checkout = runCheckout();
      t.after(() => killStandin(checkout));
      const offset = await freeOffset();
      const killed = startRun(checkout, offset, { RUN_TEST_APP: app });
      t.after(() => endKilledRun(checkout));
      await waitForFile(path.join(checkout.out, 'app.up'), 60_000, killed);
      const program = Number(readFileSync(path.join(checkout.out, 'app.pid'), 'utf8'));
      const state = stateOf(checkout);
      killed.child.kill('SIGKILL');
      await killed.gone;
      await waitForFile(path.join(checkout.out, 'app.signal'), 10_000, killed);
      assert.equal(readOr(path.join(checkout.out, 'app.signal')).trim(), 'TERM', `${app}: the program got SIGTERM once run.sh was gone`);
      if (!left) {
        await waitForFile(path.join(checkout.out, 'app.finished'), 10_000, killed);
        assert.equal(readOr(path.join(checkout.out, 'app.stack-at-finish')), '200', `${app}: the stack still ran when the program finished`);
      } else {
        assert.ok(isRunning(program), `${app}: stuck in its exit, it runs on`);
      }
      assert.ok(processesOf(state).length >= 6, `${app}: the killed run left its stack running`);

      const next = await within(`${app}: the next run`, startRun(checkout, offset).exited, 60_000, () => '');
      assert.equal(next.code, 0, next.output);
      const stopsProgram = new RegExp(`^run: stopping the program that an earlier run left running \\(pid ${program}\\)$`, 'm');
      const stopsStack = /^run: stopping the stack that an earlier run left behind /m;
      assert.match(next.output, stopsStack, app);
      if (left) {
        assert.match(next.output, stopsProgram, app);
        assert.match(next.output, /^run: the program did not end within 10 s of SIGTERM; killing it$/m, app);
        assert.ok(next.output.search(stopsProgram) < next.output.search(stopsStack), `${app}: the program stopped before the stack`);
      } else {
        assert.doesNotMatch(next.output, /program that an earlier run left/, app);
      }
      assert.ok(!isRunning(program), `${app}: the program is gone`);
      assert.deepEqual(processesOf(state), [], `${app}: no process of either stack left`);
      assert.ok(!existsSync(state), `${app}: the run state removed`);
    }
  });

  // A pid the killed run recorded may belong to another process by the next run.
  test('the next run leaves alone a process that has the recorded pid but is not the program: another start time, another boot', async (t) => {
    const other = spawn('sleep', ['120'], { stdio: 'ignore' });
    t.after(() => other.kill('SIGKILL'));
    const stat = readOr(`/proc/${other.pid}/stat`);
    const started = stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[19];
    const boot = readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim();
    for (const [how, record] of [
      ['another start time', `${other.pid} ${Number(started) + 1} ${boot}`],
      ['another boot', `${other.pid} ${started} 00000000-0000-0000-0000-000000000000`],
    ]) {
      const checkout = runCheckout();
      const state = stateOf(checkout);
      mkdirSync(state, { recursive: true, mode: 0o700 });
      writeFileSync(path.join(state, 'program'), `${record}\n`);
      const next = await startRun(checkout, await freeOffset()).exited;
      assert.equal(next.code, 0, next.output);
      assert.doesNotMatch(next.output, /program that an earlier run left/, how);
      assert.ok(isRunning(other.pid), `${how}: the process runs on`);
    }
  });

});

describe('the run command', { skip, timeout: 240_000 }, () => {
  test('the next run of a checkout stops the stack that its killed run left behind; a run of another checkout leaves it alone', async () => {
    const mine = runCheckout();
    const offset = await freeOffset();
    const killed = startRun(mine, offset, { RUN_TEST_APP: 'stay' });
    await waitForFile(path.join(mine.out, 'app.up'), 60_000, killed);
    const state = stateOf(mine);

    // While it runs, another run of the same checkout stops at once and touches nothing.
    const concurrent = await startRun(mine, offset).exited;
    assert.notEqual(concurrent.code, 0);
    assert.match(concurrent.output, /run: error: another scripts\/run\.sh of this checkout is running/);
    assert.ok(processesOf(state).length >= 6, 'the running stack stays');

    process.kill(-killed.child.pid, 'SIGKILL');
    await killed.exited;
    const left = processesOf(state);
    assert.ok(left.length >= 6, 'the killed run left its stack running');

    const other = runCheckout();
    const otherRun = await startRun(other, await freeOffset([offset])).exited;
    assert.equal(otherRun.code, 0, otherRun.output);
    assert.doesNotMatch(otherRun.output, /left behind/);
    assert.deepEqual(left.filter((pid) => !processesOf(state).includes(pid)), [], 'another checkout\'s run left it running');

    const next = await startRun(mine, offset).exited;
    assert.equal(next.code, 0, next.output);
    assert.match(next.output, new RegExp(`^run: stopping the stack that an earlier run left behind \\(${state}\\)$`, 'm'));
    assert.match(next.output, /^stack: up:/m, 'and starts its own on the same ports');
    assert.deepEqual(processesOf(state), [], 'no process of either stack left');
    for (const port of [7880, 7443, 8787]) assert.ok(await portFree(port + offset), `port ${port + offset} free again`);
    assert.ok(!existsSync(state), 'the run state removed');
  });

  // Both use the stack's fixed ports: the one that comes second stops before its set-up and build
  // (which would rebuild what the first one runs), naming the port.
  test('while a run holds the stack\'s ports, the test command and a run of another checkout fail at once, naming the port, before their set-up', async (t) => {
    const checkout = runCheckout();
    const offset = await freeOffset();
    const running = startRun(checkout, offset, { RUN_TEST_APP: 'stay' });
    t.after(() => endRun(checkout, running));
    await waitForFile(path.join(checkout.out, 'app.up'), 60_000, running);

    const tests = testCheckout();
    const env = { ...childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset) }), VORLUNE_BUILD_DIR: path.join(tests.dir, 'build') };
    const testRun = await run(path.join(tests.dir, 'scripts/test.sh'), [], { env }).then(() => ({ code: 0, stderr: '' }), (err) => err);
    assert.equal(testRun.code, 1, testRun.stderr);
    const state = escaped(stateOf(checkout));
    const holder = `by process \\d+ \\(livekit-server\\) of this user, a part of the local stack in ${state} \\(tests/stack/stop\\.sh ${state} stops it\\)`;
    assert.match(testRun.stderr, new RegExp(`^test\\.sh: error: port ${7880 + offset} of the local stack is in use \\(TCP, 127\\.0\\.0\\.1\\) ${holder}: the tests use the run command's ports, so the two run one at a time$`, 'm'));
    assert.equal(tests.calls(), '', 'no step of the tests ran');

    const other = await startRun(runCheckout(), offset).exited;
    assert.notEqual(other.code, 0, other.output);
    assert.match(other.output, new RegExp(`^run: error: port ${7880 + offset} of the local stack is in use \\(TCP, 127\\.0\\.0\\.1\\) ${holder}: the run and the tests use the same ports, one at a time$`, 'm'));
    assert.doesNotMatch(other.output, /^setup: /m, 'no set-up');

    running.child.kill('SIGTERM');
    const { code, output } = await running.exited;
    assert.equal(code, 0, `the run holding the ports went on undisturbed; it said:\n${output}`);
  });

  // They probed 127.0.0.1 over TCP alone, and named as the holder a run or a stack that was not there.
  test('a port of the stack held by another user, on any address or protocol the stack binds, stops the test command and the run before their set-up, naming that user\'s process', { skip: skipForMissing(anotherUserLack()) }, async () => {
    const cases = [
      ['udp', '127.0.0.1', 7882, 'UDP', ['test', 'run']],
      ...(loopbackV6 ? [['tcp', '::1', 7443, 'TCP', ['test']]] : []),
      ['tcp', '127.0.0.1', 8787, 'TCP', ['test', 'run']],
    ];
    for (const [proto, address, base, shown, commands] of cases) {
      const offset = await freeOffset();
      const port = base + offset;
      const holder = await hold(proto, address, port);
      const said = `port ${port} of the local stack is in use \\(${shown}, ${escaped(address)}\\) by process ${holder.pid} \\(node\\) of another user \\(nobody\\)`;
      try {
        if (commands.includes('test')) {
          const tests = testCheckout();
          const env = { ...childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset) }), VORLUNE_BUILD_DIR: path.join(tests.dir, 'build') };
          const testRun = await run(path.join(tests.dir, 'scripts/test.sh'), [], { env }).then(() => ({ code: 0, stderr: '' }), (err) => err);
          assert.equal(testRun.code, 1, testRun.stderr);
          assert.match(testRun.stderr, new RegExp(`^test\\.sh: error: ${said}: the tests use the run command's ports, so the two run one at a time$`, 'm'));
          assert.equal(tests.calls(), '', `${proto} ${address}: no step of the tests ran`);
        }
        if (commands.includes('run')) {
          const other = await startRun(runCheckout(), offset).exited;
          assert.notEqual(other.code, 0, other.output);
          assert.match(other.output, new RegExp(`^run: error: ${said}: the run and the tests use the same ports, one at a time$`, 'm'));
          assert.doesNotMatch(other.output, /^setup: /m, `${proto} ${address}: no set-up`);
        }
      } finally {
        holder.kill('SIGKILL');
      }
    }
  });

  // A run killed at the wrong moment (or whose stack would not stop) leaves its state folder whole:
  // the stack's key and secret, the display's cookie, the CA bundle, nginx's and PulseAudio's
  // folders. The next run or test command, refused at the port check, left all of that there.
  test('a run or test command refused at the port check leaves nothing of an earlier run\'s state folder but its logs: no key and secret, display cookie, CA bundle, nginx or PulseAudio folder', async () => {
    for (const command of ['run', 'test']) {
      const checkout = runCheckout();
      for (const file of ['scripts/test.sh', 'scripts/npm_settings.sh']) copyFileSync(path.join(repoRoot, file), path.join(checkout.dir, file));
      writeFileSync(path.join(checkout.dir, 'tests/allowed_skips.txt'), '');
      const state = stateOf(checkout);
      const left = {
        'livekit.yaml': 'keys:\n  APIearlier: an-earlier-runs-secret\n', xauthority: 'cookie', 'xvfb-auth': 'cookie', 'ca-bundle.crt': 'bundle',
        ports: 'livekit_port=7880\n', 'nginx/nginx.conf': 'conf', 'pulse/cookie': 'cookie', 'home/livekit/.config/x': '', 'logs/livekit.log': 'the earlier run\'s log\n',
      };
      for (const [file, text] of Object.entries(left)) {
        mkdirSync(path.dirname(path.join(state, file)), { recursive: true, mode: 0o700 });
        writeFileSync(path.join(state, file), text, { mode: 0o600 });
      }
      const offset = await freeOffset();
      const holder = await hold('tcp', '127.0.0.1', 7881 + offset, { asThisUser: true });
      try {
        let output;
        if (command === 'run') {
          ({ output } = await within('run.sh', startRun(checkout, offset).exited, 60_000, () => ''));
        } else {
          const env = { ...childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset) }), XDG_RUNTIME_DIR: checkout.runtime, VORLUNE_BUILD_DIR: path.join(checkout.dir, 'no-build') };
          output = (await run(path.join(checkout.dir, 'scripts/test.sh'), [], { env }).then(() => ({ stderr: 'it passed' }), (err) => err)).stderr;
        }
        assert.match(output, new RegExp(`port ${7881 + offset} of the local stack is in use`), `${command}: refused at the port check; it said:\n${output}`);
        const kept = existsSync(state) ? readdirSync(state).filter((name) => !['logs', 'run.lock', 'checkout'].includes(name)) : [];
        assert.deepEqual(kept, [], `${command}: what stays of the earlier run`);
      } finally {
        holder.kill('SIGKILL');
      }
    }
  });

  // run.sh said the program ran on without the stand-in while another user's process answered on
  // its port, and got the next stream's owner secret.
  test('once the stand-in has ended, another user\'s process that answers on its port is named once, with what that means for a stream started now', { skip: skipForMissing(anotherUserLack()) }, async (t) => {
    const checkout = runCheckout();
    t.after(() => killStandin(checkout));
    const offset = await freeOffset();
    const running = startRun(checkout, offset, { RUN_TEST_APP: 'stay' });
    t.after(() => endRun(checkout, running));
    await waitForFile(path.join(checkout.out, 'app.up'), 60_000, running);
    const state = stateOf(checkout);
    const standin = Number(readFileSync(path.join(state, 'pids/standin.pid'), 'utf8'));
    process.kill(-standin, 'SIGKILL');
    // The moment the port is free.
    let holder;
    for (const deadline = Date.now() + 5000; !holder; ) {
      holder = await hold('tcp', '127.0.0.1', 8787 + offset).catch((err) => {
        if (Date.now() > deadline) throw err;
        return null;
      });
    }
    const said = new RegExp(`^run: another process now answers on the web service's port ${8787 + offset}: process ${holder.pid} \\(node\\) of another user \\(nobody\\)\\. The program's requests to the web service go to it: a stream created or started now gives it the stream's owner secret, and it can put the stream, with this screen and its sound, into a room of its own\\. Start no stream; end the run, and find out who holds the port$`, 'm');
    await outputMatches(running, said, 10_000);
    await new Promise((r) => setTimeout(r, 2500));
    running.child.kill('SIGTERM');
    const { code, output } = await within('run.sh to end after SIGTERM', running.exited, 30_000, () => `run.sh said:\n${running.output()}`);
    assert.equal(code, 0, output);
    assert.equal(output.split('\n').filter((line) => said.test(line)).length, 1, output);
    assert.match(output, /^run: the stack's web service \(the stand-in\) ended during the run; its log: /m);
    holder.kill('SIGKILL');
  });

  // The stand-in gone, the program would go on without a web service: its end notice fails.
  test('a part of the stack that ends during the run is named once, with its log, while the program runs on; the run ends as usual and keeps the logs', async (t) => {
    const checkout = runCheckout();
    t.after(() => killStandin(checkout));
    const running = startRun(checkout, await freeOffset(), { RUN_TEST_APP: 'stay' });
    t.after(() => endRun(checkout, running));
    await waitForFile(path.join(checkout.out, 'app.up'), 60_000, running);
    const state = stateOf(checkout);
    const standin = Number(readFileSync(path.join(state, 'pids/standin.pid'), 'utf8'));
    process.kill(-standin, 'SIGKILL');
    const said = `run: the stack's web service (the stand-in) ended during the run; its log: ${state}/logs/standin.log`;
    await outputMatches(running, new RegExp(`^${said.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'), 10_000);
    assert.match(running.output(), /^run: the program runs on without it, and what needs it fails; ending the run and starting it again brings the whole stack back$/m);
    // A few more rounds of the watch: it says so once.
    await new Promise((r) => setTimeout(r, 2500));
    assert.ok(isRunning(Number(readFileSync(path.join(checkout.out, 'app.pid'), 'utf8'))), 'the program runs on');
    assert.ok(!existsSync(path.join(checkout.out, 'app.signal')), 'and got no signal');

    running.child.kill('SIGTERM');
    const { code, output } = await within('run.sh to end after SIGTERM', running.exited, 30_000, () => `run.sh said:\n${running.output()}`);
    assert.equal(code, 0, output);
    assert.equal(output.split('\n').filter((line) => line === said).length, 1, output);
    assert.doesNotMatch(output, /^run: the stack's (?!web service).* ended during the run/m, 'no other part ended');
    assert.match(output, /^run: stack stopped in \d+\.\d s$/m);
    assert.match(output, new RegExp(`^run: the stack's logs are kept in ${state}/logs \\(the next scripts/run\\.sh removes them\\)$`, 'm'));
    assert.deepEqual(readdirSync(state), ['logs']);
    assert.ok(existsSync(path.join(state, 'logs/standin.log')), 'the log it named is there');
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
  });

  // A run killed outright leaves its stack, which nobody holds any more: the test command stops it
  // as the next run would, but never the stack of a run that lives.
  test('the test command leaves the stack of a live run of its checkout alone, failing at its port check; once that run is killed it stops the stack left behind, saying so, keeps none of its keys, cookie or configs, and goes on', async (t) => {
    const checkout = runCheckout();
    writeFileSync(path.join(checkout.dir, 'tests/allowed_skips.txt'), '');
    for (const file of ['scripts/test.sh', 'scripts/npm_settings.sh']) copyFileSync(path.join(repoRoot, file), path.join(checkout.dir, file));
    t.after(() => killStandin(checkout));
    const offset = await freeOffset();
    const state = stateOf(checkout);
    const running = startRun(checkout, offset, { RUN_TEST_APP: 'stay' });
    t.after(() => endKilledRun(checkout));
    await waitForFile(path.join(checkout.out, 'app.up'), 60_000, running);
    const env = { ...childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset) }), XDG_RUNTIME_DIR: checkout.runtime, VORLUNE_BUILD_DIR: path.join(checkout.dir, 'no-build') };
    delete env.DISPLAY;
    const testCommand = () => within('scripts/test.sh', run(path.join(checkout.dir, 'scripts/test.sh'), [], { env }).then((r) => ({ code: 0, ...r }), (err) => err), 60_000);

    const beside = await testCommand();
    assert.equal(beside.code, 1, beside.stderr);
    assert.match(beside.stderr, new RegExp(`^test\\.sh: error: port ${7880 + offset} of the local stack is in use `, 'm'));
    assert.doesNotMatch(beside.stderr, /stopping/);
    assert.ok(processesOf(state).length >= 6, 'the live run\'s stack runs on');

    running.child.kill('SIGKILL');
    await running.gone;
    await waitForFile(path.join(checkout.out, 'app.finished'), 10_000, running);
    assert.ok(processesOf(state).length >= 6, 'the killed run left its stack running');

    const after = await testCommand();
    assert.match(after.stderr, new RegExp(`^test\\.sh: stopping the stack that an earlier scripts/run\\.sh left behind \\(${state}\\)$`, 'm'));
    assert.doesNotMatch(after.stderr, /is in use/);
    // Past its port check, on to its set-up and build (stand-ins here), it ends for want of a build.
    assert.match(after.stdout, /^setup: done$/m);
    assert.match(after.stderr, /^test\.sh: error: no native build in /m);
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
    for (const port of [7880, 7443, 8787]) assert.ok(await portFree(port + offset), `port ${port + offset} free again`);
    assert.deepEqual(readdirSync(state).filter((name) => !['logs', 'run.lock', 'checkout'].includes(name)), [], 'of the killed run\'s state, only its logs stay');

    const next = await within('the next run', startRun(checkout, offset).exited, 60_000, () => '');
    assert.equal(next.code, 0, next.output);
    assert.doesNotMatch(next.output, /left (behind|running)/, 'nothing left for the next run to stop');
    assert.ok(!existsSync(state), 'the run state removed');
  });

  // What that step does in a home is browser_trust.test.mjs's part.
  test('the run has browser-trust.sh add the browsers\' trust unless it was removed, and shows what it said', async () => {
    const checkout = runCheckout();
    const done = await startRun(checkout, await freeOffset()).exited;
    assert.equal(done.code, 0, done.output);
    assert.equal(readFileSync(path.join(checkout.out, 'browser-trust.calls'), 'utf8'), 'install-unless-removed\n');
    assert.match(done.output, /^browser-trust: \(stand-in\) did install-unless-removed$/m);
  });

  test('the program gets the stack\'s display with its cookie, sound server and CA bundle and the caller\'s session, none of the stack\'s keys; another user cannot open the run\'s display', async () => {
    const checkout = runCheckout();
    const session = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus', LANG: 'pt_BR.UTF-8', XDG_CURRENT_DESKTOP: 'Test', VORLUNE_WEBVIEW_CONSOLE: '1' };
    // Settings of another stack left in the caller's environment do not pass either.
    const leftover = { LIVEKIT_API_SECRET: 'an-earlier-stacks-secret', VORLUNE_STANDIN_TEST_SECRET: 'an-earlier-stacks-test-secret' };
    const running = startRun(checkout, await freeOffset(), { RUN_TEST_APP: 'stay', ...session, ...leftover });
    try {
      await waitForFile(path.join(checkout.out, 'app.up'), 60_000, running);
      const stack = readEnv(path.join(stateOf(checkout), 'env'));
      const text = readFileSync(path.join(checkout.out, 'app.env'), 'utf8');
      const program = readEnv(path.join(checkout.out, 'app.env'));
      assert.deepEqual(stackSecrets.filter((name) => name in program), [], 'no key of the stack by name');
      assert.deepEqual(stackSecrets.filter((name) => text.includes(stack[name])), [], 'nor by value');
      assert.deepEqual(Object.values(leftover).filter((value) => text.includes(value)), [], 'nor the caller\'s');
      assert.ok(!('VORLUNE_STACK_STATE' in program), 'not marked as a part of the stack');
      assert.equal(stack.XAUTHORITY, path.join(stateOf(checkout), 'xauthority'));
      assert.deepEqual(pick(program, programSettings), pick(stack, programSettings));
      assert.deepEqual(pick(program, Object.keys(session)), session);
      assert.match(readFileSync(path.join(checkout.out, 'app.display'), 'utf8'), /^opened$/m, 'the program opens its display');
      if (!anotherUserLack()) {
        const other = await xClients(stack.DISPLAY, stack.XAUTHORITY, 'another user');
        assert.match(other.info.stderr, /Authorization required[^]*unable to open display/);
        assert.equal(other.picture.shot, false, 'no picture of the program\'s screen');
      }
    } finally {
      try {
        process.kill(-running.child.pid, 'SIGINT');
      } catch {}
    }
    const { code, output } = await running.exited;
    assert.equal(code, 0, output);
  });

  test('under the run command neither the real program nor its WebKit processes hold a key of the stack', async (t) => {
    if (!existsSync(realProgram)) return skipOrFail(t, `the program is not built (${realProgram}; run scripts/build.sh)`);
    const checkout = runCheckout();
    const running = startRun(checkout, await freeOffset(), realProgramSettings(checkout));
    let seen;
    let app;
    try {
      await realProgramUp(running);
      const stack = readEnv(path.join(stateOf(checkout), 'env'));
      seen = descendants(running.child.pid).filter((p) => p.comm === 'vorlune' || p.comm.startsWith('WebKit'));
      for (const { pid, comm } of seen) {
        const environ = readOr(`/proc/${pid}/environ`).split('\0');
        assert.ok(environ.length > 1, `${comm} (${pid}): its environment is readable`);
        assert.deepEqual(environ.filter((e) => stackSecrets.some((name) => e.startsWith(`${name}=`) || e.includes(stack[name]))), [], `${comm} (${pid})`);
      }
      app = seen.find((p) => p.comm === 'vorlune').pid;
      const main = readOr(`/proc/${app}/environ`).split('\0');
      assert.deepEqual(programSettings.map((name) => main.find((e) => e.startsWith(`${name}=`))), programSettings.map((name) => `${name}=${stack[name]}`));
      t.diagnostic(`checked ${seen.map((p) => p.comm).join(', ')}`);
    } finally {
      // To the program alone: its WebKit processes are its own to end (one still starting that
      // gets the signal takes the program down with it).
      try {
        if (app) process.kill(app, 'SIGINT');
        else process.kill(-running.child.pid, 'SIGKILL');
      } catch {}
    }
    const { code, output } = await running.exited;
    assert.equal(code, 0, output);
  });

  // As a supervisor sends it: to run.sh alone, which passes it on to the program only.
  test('SIGINT to the run command alone ends the real program by its own exit, then the stack stops', async (t) => {
    if (!existsSync(realProgram)) return skipOrFail(t, `the program is not built (${realProgram}; run scripts/build.sh)`);
    const checkout = runCheckout();
    const running = startRun(checkout, await freeOffset(), realProgramSettings(checkout));
    t.after(() => endRun(checkout, running));
    const app = await realProgramUp(running);
    const state = stateOf(checkout);
    running.child.kill('SIGINT');
    const { code, output } = await within('run.sh to end after SIGINT', running.exited, 30_000, () => `run.sh said:\n${running.output()}`);
    assert.equal(code, 0, `the program's own exit status; run.sh said:\n${output}`);
    assert.doesNotMatch(output, /did not end within/);
    assert.throws(() => process.kill(app, 0), { code: 'ESRCH' }, 'the program is gone');
    assert.match(output, /^run: stack stopped in \d+\.\d s$/m);
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
    assert.ok(!existsSync(state), 'the run state removed');
  });

  // The OOM killer or a supervisor's last resort: SIGKILL to run.sh alone. The real program, run.sh's
  // own child, is driven through its inspector server by a driver of the test's (not its parent).
  // Whoever reaches either drives the program (and a driver starts any command as its "browser"):
  // the run, and so the stack, the program and the driver, is in a network of its own, which the
  // test reaches through unix sockets in a folder of its user's alone.
  test('SIGKILL to the run command while the real program streams: the program ends its stream by itself (end notice sent, the room left) and the next run stops the stack left behind; the program\'s inspector and the test\'s driver take no connection of another user\'s', async (t) => {
    if (!existsSync(realProgram)) return skipOrFail(t, `the program is not built (${realProgram}; run scripts/build.sh)`);
    if (!onPath('WebKitWebDriver')) return skipOrFail(t, 'WebKitWebDriver is not installed (Debian webkit2gtk-driver)');
    if (privateNetworkLack()) return skipOrFail(t, `needs ${privateNetworkLack()}`);
    const checkout = runCheckout();
    const offset = await freeOffset();
    // Ports free out here too: another user's connection there is refused, not another listener's.
    const [inspectorPort, driverPort] = [await freePort(), await freePort()];
    const inspector = `127.0.0.1:${inspectorPort}`;
    const automation = { VORLUNE_WEBDRIVER: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1', WEBKIT_INSPECTOR_SERVER: inspector };
    const killed = startRun(checkout, offset, { ...realProgramSettings(checkout), ...automation }, withOwnDisplaySockets(inPrivateNetwork('{run.sh}')));
    t.after(() => endKilledRun(checkout));
    const app = await realProgramUp(killed);
    const state = stateOf(checkout);
    const stack = readEnv(path.join(state, 'env'));
    // Entered while run.sh, whose network it is, still runs; the relay and the driver keep it.
    const inside = (command, args, options) => {
      const [file, ...rest] = inNetworkOf(killed.child.pid, command, args);
      return spawn(file, rest, options);
    };
    const sockets = mkdtempSync(path.join(os.tmpdir(), 'vorlune-run-reach-'));
    t.after(() => rmSync(sockets, { recursive: true, force: true }));
    const reach = { driver: driverPort, standin: 8787 + offset, livekit: 7880 + offset };
    const socketOf = Object.fromEntries(Object.keys(reach).map((name) => [name, path.join(sockets, name)]));
    const relays = Object.entries(reach).map(([name, port]) => ({ socket: socketOf[name], host: '127.0.0.1', port }));
    const relay = inside(process.execPath, [path.join(path.dirname(fileURLToPath(import.meta.url)), 'unix_relay.mjs'), JSON.stringify({ relays })], { stdio: ['pipe', 'pipe', 'inherit'] });
    const relayGone = new Promise((resolve) => relay.once('exit', resolve).once('error', resolve));
    t.after(async () => {
      relay.kill('SIGKILL');
      await relayGone;
    });
    await within('the relays into the run\'s network', new Promise((resolve, reject) => {
      relay.stdout.once('data', resolve);
      relay.once('exit', (code) => reject(new Error(`the relay ended (exit ${code})`))).once('error', reject);
    }), 15_000, () => '');
    const driver = inside('WebKitWebDriver', [`--port=${driverPort}`, `--target=${inspector}`], { detached: true, stdio: 'ignore' });
    const driverGone = new Promise((resolve) => driver.once('exit', resolve).once('error', resolve));
    t.after(async () => {
      try {
        process.kill(-driver.pid, 'SIGKILL');
      } catch {}
      await driverGone;
    });
    const at = { base: `http://127.0.0.1:${driverPort}`, socketPath: socketOf.driver };
    await driverReady(at);
    const session = await attachSession(at);
    await until('the bridge on the page', () => session.execute('return !!window.__VORLUNE_SHELL__'), 30_000, 100);
    const service = async (method, pathname, body) =>
      (await request(stack.VORLUNE_APP_URL + pathname, { method, headers: { [TEST_SECRET_HEADER]: stack.VORLUNE_STANDIN_TEST_SECRET, ...(body ? { 'content-type': 'application/json' } : {}) }, body: body ? JSON.stringify(body) : undefined, timeoutMs: 10_000, socketPath: socketOf.standin })).data;
    const stream = await service('POST', '/api/streams', { mode: 'work', audioRequested: true });
    const args = { slug: stream.slug, owner_secret: stream.ownerSecret, app_url: stack.VORLUNE_APP_URL, livekit_url: stack.VORLUNE_LIVEKIT_URL, fps: 30, degradation: 'maintain-resolution', window_id: null, max_bitrate_bps: 2_000_000 };
    await session.execute("window.__VORLUNE_SHELL__.invoke('start_stream', { args: arguments[0] });", [args]);
    // LiveKit's room service (what RoomServiceClient sends, over the relay): how many of the room's
    // participants publish a track (an empty list is left out of the answer; no room, no one). Any
    // other answer is an error, which the wait names.
    const { AccessToken } = await import('livekit-server-sdk');
    const publishing = async () => {
      const token = new AccessToken(stack.LIVEKIT_API_KEY, stack.LIVEKIT_API_SECRET, { ttl: '10m' });
      token.addGrant({ roomAdmin: true, room: stream.slug });
      const { status, text, data } = await request(`http://127.0.0.1:${reach.livekit}/twirp/livekit.RoomService/ListParticipants`, { method: 'POST', headers: { authorization: `Bearer ${await token.toJwt()}`, 'content-type': 'application/json' }, body: JSON.stringify({ room: stream.slug }), timeoutMs: 10_000, socketPath: socketOf.livekit });
      if (data?.code === 'not_found') return 0;
      if (status !== 200) throw new Error(`ListParticipants: ${status} ${text}`);
      return (data.participants ?? []).filter((p) => (p.tracks ?? []).length > 0).length;
    };
    await until('the program publishing in its room', async () => (await publishing()) > 0, 40_000, 250);

    if (!anotherUserLack()) {
      const reached = await connectAsOtherUser([inspector, `127.0.0.1:${driverPort}`, socketOf.driver]);
      assert.deepEqual(reached, { [inspector]: 'ECONNREFUSED', [`127.0.0.1:${driverPort}`]: 'ECONNREFUSED', [socketOf.driver]: 'EACCES' }, 'the other user reaches neither the inspector nor the driver');
      const entered = await asOtherUser('nsenter', [`--net=/proc/${app}/ns/net`, 'true']);
      assert.notEqual(entered.status, 0, 'the other user cannot enter the run\'s network');
    }

    killed.child.kill('SIGKILL');
    await killed.gone;
    const ends = async () => (await service('GET', '/__test/requests')).filter((r) => r.method === 'POST' && r.path === `/api/streams/${stream.slug}/end`).map((r) => r.status);
    await until('the program ended', async () => !isRunning(app), 20_000, 100);
    assert.deepEqual(await ends(), [200], 'its end notice sent once, answered');
    await until('its room without a publisher', async () => (await publishing()) === 0, 20_000, 250);
    assert.ok(processesOf(state).length >= 6, 'the killed run left its stack running');

    const next = await within('the next run', startRun(checkout, offset).exited, 60_000, () => '');
    assert.equal(next.code, 0, next.output);
    assert.match(next.output, new RegExp(`^run: stopping the stack that an earlier run left behind \\(${state}\\)$`, 'm'));
    assert.doesNotMatch(next.output, /program that an earlier run left/, 'the program had ended');
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
    assert.ok(!existsSync(state), 'the run state removed');
  });

  // Without a display of the caller's the window shows on no screen: the run names what stops it.
  // The program's stand-in ends by itself here, as when its window is closed.
  test('the run says what stops it (closing the window on a display of the caller\'s; Ctrl-C or a signal to run.sh on an Xvfb of its own) and that a viewer on this machine is to watch muted, and an end by the program itself has the shell report no job', async (t) => {
    const window = 'run: closing the window (or Ctrl-C) stops the stack';
    const muted = 'run: a viewer on this machine with its sound on hears the stream\'s sound with the screen\'s sound in it: sharing the whole screen sends everything this machine plays, that viewer too, which feeds back; watch it muted here (or share a window)';
    const cases = [
      { on: 'an Xvfb of its own', extra: {}, line: /^run: no window to close on that display: Ctrl-C, or SIGINT, SIGTERM or SIGHUP to scripts\/run\.sh \(pid (\d+)\), ends the program and then stops the stack$/m },
      { on: 'the caller\'s display', extra: { DISPLAY: process.env.DISPLAY, XAUTHORITY: process.env.XAUTHORITY }, line: new RegExp(`^${window.replace(/[()]/g, '\\$&')}$`, 'm') },
    ];
    for (const { on, extra, line } of cases) {
      if (on === 'the caller\'s display' && !process.env.DISPLAY) return skipOrFail(t, 'needs an X display to hand the run (DISPLAY is not set)');
      const running = startRun(runCheckout(), await freeOffset(), extra);
      const { code, output } = await running.exited;
      assert.equal(code, 0, `${on}: ${output}`);
      const said = line.exec(output);
      assert.ok(said, `${on}: run.sh said:\n${output}`);
      if (said[1]) assert.equal(Number(said[1]), running.child.pid, `${on}: the pid is run.sh's`);
      if (on !== 'the caller\'s display') assert.ok(!output.includes(window), `${on}: no window to close`);
      const lines = output.split('\n');
      assert.equal(lines.filter((l) => l === muted).length, 1, `${on}: said once; run.sh said:\n${output}`);
      assert.equal(lines.indexOf(muted), lines.findIndex((l) => l.startsWith('run: to watch, open the studio\'s link')) + 1, `${on}: beside how to watch`);
      assert.doesNotMatch(output, shellSaid, `${on}: the shell reports nothing`);
    }
  });

  // Network namespaces of the run's own: loopback alone (a laptop with its network off), and one
  // interface besides it with an IPv4 address and no route at all, which is enough for Chromium.
  test('with no interface besides loopback that has an IPv4 address, the run says once at its start that the studio\'s link will not play on this machine, why and what to do, and goes on; an address without a route is enough to say nothing', async (t) => {
    const missing = ['unshare', 'ip'].filter((tool) => !onPath(tool));
    if (missing.length) return skipOrFail(t, `needs ${missing.join(' and ')}`);
    const warning = 'run: warning: no network interface besides loopback has an IPv4 address (is the network off?), and without one a browser makes no peer connection to the local media server: the studio\'s link will not play on this machine; connect to a network (an IPv4 address on any interface will do, with or without a route) and start the run again';
    const cases = [
      { machine: 'loopback alone', network: 'ip link set lo up', warned: true },
      { machine: 'an IPv4 address on a veth without a route', network: 'ip link set lo up && ip link add va type veth peer name vb && ip addr add 10.231.6.1/32 dev va noprefixroute && ip link set va up && ip link set vb up && ! ip -4 route show table main | grep -q .', warned: false },
    ];
    for (const { machine, network, warned } of cases) {
      const checkout = runCheckout();
      const running = startRun(checkout, await freeOffset(), {}, withOwnDisplaySockets(['unshare', '--net', '--', 'sh', '-c', `${network} && exec "$0"`, '{run.sh}']));
      t.after(() => endRun(checkout, running));
      const { code, output } = await within(`run.sh on ${machine} to end`, running.exited, 120_000, () => `run.sh said:\n${running.output()}`);
      assert.equal(code, 0, `${machine}: the run goes on; run.sh said:\n${output}`);
      const lines = output.split('\n');
      assert.equal(lines.filter((l) => l === warning).length, warned ? 1 : 0, `${machine}: run.sh said:\n${output}`);
      if (warned) assert.ok(lines.indexOf(warning) < lines.indexOf('setup: done'), `${machine}: said at the start, before the set-up`);
      assert.match(output, /^run: stack stopped in \d+\.\d s$/m, machine);
    }
  });

  // As a terminal's Ctrl-C reaches `scripts/run.sh 2>&1 | tee log`: run.sh, the program and tee,
  // which ends at once; run.sh's next line then goes to a pipe nobody reads.
  test('Ctrl-C to `run.sh 2>&1 | tee log`: tee ends at once, and still the program finishes while the stack runs, and then the whole stack stops and the run state is removed', async (t) => {
    const checkout = runCheckout();
    t.after(() => killStandin(checkout));
    const log = path.join(checkout.out, 'tee.log');
    const running = startRun(checkout, await freeOffset(), { RUN_TEST_APP: 'stay' }, ['bash', '-c', '"$0" 2>&1 | tee "$1"', '{run.sh}', log]);
    t.after(() => endRun(checkout, running));
    t.after(() => endKilledRun(checkout));
    await waitForFile(path.join(checkout.out, 'app.up'), 60_000, running);
    const state = stateOf(checkout);
    assert.match(readFileSync(log, 'utf8'), /^run: to watch, open the studio's link/m, 'tee wrote what run.sh said');
    assert.deepEqual(ignoredAtStart(checkout.out), [], 'none ignored at the program\'s start');
    process.kill(-running.child.pid, 'SIGINT');
    await within('the pipeline to end after Ctrl-C', running.exited, 60_000, () => `tee's log:\n${readOr(log)}`);
    assert.equal(readOr(path.join(checkout.out, 'app.signal')).trim(), 'INT', `the program got SIGINT; tee's log:\n${readOr(log)}`);
    assert.ok(existsSync(path.join(checkout.out, 'app.finished')), 'the program was let finish');
    assert.equal(readOr(path.join(checkout.out, 'app.stack-at-finish')), '200', 'the stack still ran when the program finished');
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');
    assert.ok(!existsSync(state), 'the run state removed');
  });

  // The profile is read-only in a mount namespace of the run's own (root writes through modes).
  test('a Firefox profile the trust step cannot change does not stop the run: it names the profile and why, the run goes on saying so, and Chromium trusts the CA (in the database Chromium reads for a new user)', async (t) => {
    if (process.getuid() !== 0) return skipOrFail(t, 'a read-only bind mount of the profile needs root');
    if (!existsSync(FIREFOX)) return skipOrFail(t, `${FIREFOX} is not installed (Debian firefox-esr)`);
    if (!onPath('certutil')) return skipOrFail(t, 'certutil is not installed (Debian libnss3-tools)');
    const checkout = runCheckout();
    copyFileSync(path.join(repoRoot, 'scripts/browser-trust.sh'), path.join(checkout.dir, 'scripts/browser-trust.sh'));
    const home = path.join(checkout.dir, 'home');
    mkdirSync(home);
    const homeEnv = { ...process.env, HOME: home };
    delete homeEnv.XDG_CONFIG_HOME;
    const { profile } = await makeProfileWithFirefox(home, { env: homeEnv });
    const tools = process.env.VORLUNE_TOOLS ?? path.join(os.homedir(), '.cache/vorlune-tools');
    const readOnly = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$0"', '{run.sh}', profile];
    const { code, output } = await startRun(checkout, await freeOffset(), { HOME: home, VORLUNE_TOOLS: tools }, readOnly).exited;
    assert.equal(code, 0, output);
    const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    assert.match(output, new RegExp(`^browser-trust: error: .*${escaped(profile)}`, 'm'), 'the profile named');
    assert.match(output, /^run: warning: scripts\/browser-trust\.sh could not change every browser \(exit 1; which and why: above\); the run goes on, but watching the studio's link in such a browser may fail$/m);
    assert.ok(existsSync(path.join(checkout.out, 'app.env')), `the program ran; run.sh said:\n${output}`);
    assert.match(output, /^run: stack stopped in \d+\.\d s$/m);
    await run('certutil', ['-L', '-d', `sql:${path.join(home, '.local/share/pki/nssdb')}`, '-n', 'Vorlune local CA']);
    assert.ok(!existsSync(path.join(profile, 'user.js')), 'the read-only profile is as it was');
  });

  test('env -u DISPLAY scripts/run.sh on a desktop whose PulseAudio holds org.PulseAudio1 on the session bus runs on the stack\'s own sound server, and the program gets the desktop\'s bus', async (t) => {
    const desktop = await desktopSession(t);
    const checkout = runCheckout();
    const running = startRun(checkout, await freeOffset(), { RUN_TEST_APP: 'stay', DBUS_SESSION_BUS_ADDRESS: desktop.bus });
    try {
      await waitForFile(path.join(checkout.out, 'app.up'), 60_000, running);
      const program = readEnv(path.join(checkout.out, 'app.env'));
      assert.equal(program.PULSE_SERVER, `unix:${path.join(stateOf(checkout), 'pulse/native')}`);
      assert.equal(program.DBUS_SESSION_BUS_ADDRESS, desktop.bus, 'the session is the caller\'s');
      assert.ok(await plays({ ...desktop.env, PULSE_SERVER: program.PULSE_SERVER, PULSE_COOKIE: path.join(stateOf(checkout), 'pulse/cookie') }), 'the stack\'s sound server plays');
      assert.equal(await desktop.nameOwner(), desktop.soundPid, 'the desktop\'s PulseAudio keeps org.PulseAudio1');
    } finally {
      running.child.kill('SIGTERM');
    }
    const { code, output } = await running.exited;
    assert.equal(code, 0, output);
    assert.match(output, /^run: stack stopped in \d+\.\d s$/m);
  });

  // The failed start's message names the logs; nothing else stays (the next run starts afresh).
  test('a start that fails leaves only the logs it names: no lock, pid file, display cookie or key; the next run starts afresh and leaves nothing', async () => {
    const checkout = runCheckout();
    const fake = path.join(checkout.dir, 'failing-livekit');
    writeFileSync(fake, '#!/bin/sh\necho "fake server: giving up" >&2\nexit 3\n');
    chmodSync(fake, 0o755);
    const offset = await freeOffset();
    const state = stateOf(checkout);
    const failed = await startRun(checkout, offset, { VORLUNE_LIVEKIT_SERVER: fake }).exited;
    assert.notEqual(failed.code, 0, failed.output);
    assert.match(failed.output, new RegExp(`^stack: error: livekit exited during start-up \\(log: ${state}/logs/livekit\\.log\\)$`, 'm'));
    assert.match(failed.output, new RegExp(`^run: the stack's logs are kept in ${state}/logs \\(the next scripts/run\\.sh removes them\\)$`, 'm'));
    assert.deepEqual(readdirSync(state), ['logs']);
    assert.ok(existsSync(path.join(state, 'logs/livekit.log')) && existsSync(path.join(state, 'logs/pulse.log')));
    assert.deepEqual(processesOf(state), [], 'no process of the stack left');

    const next = await startRun(checkout, offset).exited;
    assert.equal(next.code, 0, next.output);
    assert.doesNotMatch(next.output, /left behind/, 'nothing of the failed start to stop');
    assert.ok(!existsSync(state), 'the run state removed');
  });

  test('a DISPLAY with no server behind it fails the run, naming DISPLAY and how to run on a display of the stack\'s own', async () => {
    const checkout = runCheckout();
    const { code, output } = await startRun(checkout, await freeOffset(), { DISPLAY: ':987' }).exited;
    assert.notEqual(code, 0);
    assert.match(output, /^run: error: the display :987 \(DISPLAY\) cannot be opened; to run on an X display of the stack's own \(an Xvfb\), unset it: env -u DISPLAY scripts\/run\.sh$/m);
    assert.doesNotMatch(output, /VORLUNE_STACK_DISPLAY/);
    assert.doesNotMatch(output, /^stack: /m, 'no stack started');
    assert.ok(!existsSync(stateOf(checkout)), 'the run state removed');
  });
});
