// The running local stack (tests/stack/start.sh): each part answers where the env says, the
// stand-in asks the real LiveKit server about publishers, and the browser viewer sees what the
// browser publisher sends (size, frame rate, frame counter, tone) through the TLS terminator.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { describe } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { RoomServiceClient, TrackType } from 'livekit-server-sdk';

import { launchChromium } from '../browsers/chromium.mjs';
import { privatePageServer, startSyntheticPublisher, startViewer } from '../viewer/lib.mjs';
import { test } from './bounded.mjs';
import { anotherUserLack, bearer, call, skipForMissing, skipOrFail, stackEnv, xClients } from './helpers.mjs';
import { processAccess } from './other_user.mjs';
import { stackProcesses } from './own_stack.mjs';
import { scratchDir } from './scratch.mjs';

const run = promisify(execFile);
const { env, skip: lack } = stackEnv();
const skip = skipForMissing(lack);
const stackDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../stack');

function httpsGet(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

async function testToken(room, publish) {
  return (await call(env.VORLUNE_APP_URL, 'POST', '/__test/token', { json: { room, publish } })).data.token;
}

// The command-line viewer takes its token from its environment, never from its command line.
const withToken = (token) => ({ env: { ...process.env, VORLUNE_VIEWER_TOKEN: token } });

const increasing = (values) => values.every((v, i) => i === 0 || v > values[i - 1]);

// curl's status code for `url` (000: no answer). The address goes in on stdin, as curl's config,
// since a join address carries its token and every local user can read a command line.
function curlStatus(args, url) {
  return new Promise((resolve, reject) => {
    const curl = spawn('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '3', '--cacert', env.VORLUNE_TEST_CA, ...args, '--config', '-'], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    curl.stdout.on('data', (d) => (out += d));
    curl.on('error', reject);
    curl.on('close', () => resolve(out));
    curl.stdin.end(`url = "${url}"\n`);
  });
}

describe('local stack', { skip }, () => {
  test('every part answers where the env says', async () => {
    const x = await run('xdpyinfo', ['-display', env.DISPLAY]);
    assert.match(x.stdout, /dimensions:\s+2560x1440 pixels/);
    const wm = await run('xprop', ['-display', env.DISPLAY, '-root', '_NET_SUPPORTING_WM_CHECK']);
    assert.match(wm.stdout, /window id/);
    // In a home of its own: pactl makes a cookie in the home it runs in.
    const home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-pactl-'));
    const pulse = await run('pactl', ['info'], { env: { ...process.env, PULSE_SERVER: env.PULSE_SERVER, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } }).finally(() => rmSync(home, { recursive: true, force: true }));
    assert.match(pulse.stdout, /Default Sink: vorlune_null/);

    const ca = readFileSync(env.VORLUNE_TEST_CA);
    for (const url of [`${env.VORLUNE_LIVEKIT_URL.replace('wss:', 'https:')}/`, 'https://127.0.0.1:7443/']) {
      assert.deepEqual(await httpsGet(url, ca), { status: 200, body: 'OK' }, url);
    }
    const direct = await fetch(env.VORLUNE_LIVEKIT_WS_URL.replace('ws:', 'http:'));
    assert.equal(await direct.text(), 'OK');
    const bundle = readFileSync(env.SSL_CERT_FILE, 'utf8');
    assert.ok(bundle.includes(readFileSync(env.VORLUNE_TEST_CA, 'utf8').trim()), 'SSL_CERT_FILE holds the test CA');
    assert.ok((bundle.match(/BEGIN CERTIFICATE/g) ?? []).length > 1, 'and the system CAs');
    assert.equal((await call(env.VORLUNE_APP_URL, 'GET', '/__test/health')).status, 200);
  });

  test('another local user can neither open the stack\'s display, take its picture, reach its pointer nor read its cookie; the env\'s holder can', async (t) => {
    if (!existsSync(path.join(env.VORLUNE_STACK_STATE, 'pids', 'xvfb.pid'))) return skipOrFail(t, 'the stack uses a display of the caller\'s, not an Xvfb of its own');
    if (anotherUserLack()) return skipOrFail(t, anotherUserLack());
    assert.equal(env.XAUTHORITY, path.join(env.VORLUNE_STACK_STATE, 'xauthority'));
    assert.equal(statSync(env.XAUTHORITY).mode & 0o777, 0o600);
    const mine = await xClients(env.DISPLAY, env.XAUTHORITY, 'this user');
    assert.deepEqual([mine.info.status, mine.picture.status, mine.picture.shot, mine.pointer.status, mine.cookie.status], [0, 0, true, 0, 0], JSON.stringify(mine));
    const other = await xClients(env.DISPLAY, env.XAUTHORITY, 'another user');
    assert.notEqual(other.info.status, 0, 'xdpyinfo');
    // Refused by the server for want of the cookie: the socket itself is open to all.
    assert.match(other.info.stderr, /Authorization required[^]*unable to open display/);
    assert.notEqual(other.picture.status, 0, 'import');
    assert.equal(other.picture.shot, false, 'no picture of the screen');
    assert.match(other.picture.stderr, /Authorization required[^]*unable to open X server/);
    assert.notEqual(other.pointer.status, 0, 'xdotool');
    assert.match(other.pointer.stderr, /Authorization required[^]*Can't open display/);
    assert.match(other.cookie.stderr, /Permission denied/);
  });

  test('another local user can neither read the memory of any process of the stack nor list or take its descriptors; each runs as this user, who can', async (t) => {
    if (anotherUserLack()) return skipOrFail(t, anotherUserLack());
    const processes = stackProcesses(env.VORLUNE_STACK_STATE);
    const parts = new Set(processes.map((p) => p.part));
    for (const part of ['livekit', 'nginx', 'standin']) assert.ok(parts.has(part), `${part} runs: ${[...parts]}`);
    assert.ok(processes.filter((p) => p.part === 'nginx').length >= 2, 'nginx\'s master and its worker');
    const pids = processes.map((p) => p.pid);
    const theirs = await processAccess(pids, 'the other user');
    const mine = await processAccess(pids, 'this user');
    for (const { pid, part } of processes) {
      assert.deepEqual(theirs.get(pid), { mem: 'denied', fds: 'denied', taken: 0 }, `${part} (pid ${pid}) to the other user`);
      const uid = Number(/^Uid:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
      assert.equal(uid, process.getuid(), `${part} (pid ${pid}) runs as this user`);
      const own = mine.get(pid);
      assert.deepEqual([own.mem, own.fds > 0, own.taken > 0], ['read', true, true], `${part} (pid ${pid}) to this user: ${JSON.stringify(own)}`);
    }
  });

  test('through the TLS terminator a request for another host name is dropped and one from a page of another origin refused; loopback pages and clients without an origin get through', async () => {
    const ca = readFileSync(env.VORLUNE_TEST_CA);
    const tlsPort = new URL(env.VORLUNE_LIVEKIT_URL).port || '443';
    const appOrigin = new URL(env.VORLUNE_APP_URL).origin;
    const ask = ({ method = 'GET', path: target = '/', headers = {} }) =>
      new Promise((resolve) => {
        const req = https.request({ host: '127.0.0.1', port: tlsPort, servername: 'localhost', method, path: target, ca, headers: { host: `localhost:${tlsPort}`, ...headers } }, (res) => {
          res.resume();
          res.on('end', () => resolve({ status: res.statusCode, allowed: res.headers['access-control-allow-origin'] ?? null }));
        });
        req.on('error', () => resolve({ status: 0, allowed: null }));
        req.setTimeout(5000, () => req.destroy());
        req.end();
      });
    const preflight = (origin) => ({ method: 'OPTIONS', path: '/twirp/livekit.RoomService/ListRooms', headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'authorization' } });
    const upgrade = (origin) => ({ path: '/rtc?access_token=x', headers: { origin, connection: 'Upgrade', upgrade: 'websocket', 'sec-websocket-version': '13', 'sec-websocket-key': 'dGhlIHNhbXBsZSBub25jZQ==' } });
    const refused = { status: 403, allowed: null };
    const cases = [
      ['another host name', { headers: { host: `evil.example:${tlsPort}` } }, { status: 0, allowed: null }],
      ['a host name that only starts like ours', { headers: { host: `localhost.evil.example:${tlsPort}` } }, { status: 0, allowed: null }],
      ['a foreign origin', { headers: { origin: 'https://evil.example' } }, refused],
      ['a foreign origin\'s CORS preflight', preflight('https://evil.example'), refused],
      ['a foreign origin\'s WebSocket join', upgrade('https://evil.example'), refused],
      ['an opaque origin (sandboxed frame, file page)', { headers: { origin: 'null' } }, refused],
      ['an origin that only starts like a loopback one', { headers: { origin: 'http://127.0.0.1.evil.example:8787' } }, refused],
      ['a loopback origin with a foreign tail', { headers: { origin: 'http://localhost:8787.evil.example' } }, refused],
      ['the stand-in\'s pages', { headers: { origin: appOrigin } }, { status: 200, allowed: appOrigin }],
      ['the stand-in\'s pages by name', { headers: { origin: appOrigin.replace('127.0.0.1', 'localhost') } }, { status: 200, allowed: appOrigin.replace('127.0.0.1', 'localhost') }],
      ['a page of the terminator\'s own origin', { headers: { origin: `https://localhost:${tlsPort}` } }, { status: 200, allowed: `https://localhost:${tlsPort}` }],
      ['a test\'s page on another loopback port', { headers: { origin: 'http://[::1]:5173' } }, { status: 200, allowed: 'http://[::1]:5173' }],
      ['a loopback page\'s CORS preflight', preflight(appOrigin), { status: 204, allowed: appOrigin }],
      ['a client that sends no origin', {}, { status: 200, allowed: null }],
    ];
    for (const [what, request, expected] of cases) assert.deepEqual(await ask(request), expected, what);
  });

  test('the viewer page joins through the TLS terminator from the stand-in and from another loopback origin, not from a foreign origin', { timeout: 120_000 }, async () => {
    const logs = path.join(env.VORLUNE_STACK_STATE, 'logs', 'nginx-access.log');
    const logged = statSync(logs).size;
    const pageServer = await privatePageServer();
    const port = new URL(pageServer.url).port;
    const browser = await launchChromium({ args: ['--host-resolver-rules=MAP evil.example 127.0.0.1'] });
    const room = `origins-${Date.now()}`;
    const joins = {};
    try {
      for (const origin of [env.VORLUNE_APP_URL, `http://localhost:${port}`, `http://evil.example:${port}`]) {
        const page = await browser.newPage();
        await page.goto(`${origin}/__viewer/`);
        await page.waitForFunction(() => window.vorluneReady === true, null, { timeout: 20_000 });
        const joined = await page.evaluate((o) => window.vorlune.join(o), { url: env.VORLUNE_LIVEKIT_URL, token: await testToken(room, false) });
        joins[origin] = { joined, errors: (await page.evaluate(() => window.vorlune.report())).errors.length > 0 };
        await page.evaluate(() => window.vorlune.leave());
        await page.close();
      }
    } finally {
      await browser.close();
      pageServer.close();
    }
    assert.deepEqual(joins, {
      [env.VORLUNE_APP_URL]: { joined: true, errors: false },
      [`http://localhost:${port}`]: { joined: true, errors: false },
      [`http://evil.example:${port}`]: { joined: false, errors: true },
    });
    // Refused by nginx, not by LiveKit: its join never reached the server.
    assert.match(readFileSync(logs).subarray(logged).toString('utf8'), /"GET \/rtc[^"]*" 403 \d+ upstream - -/);
  });

  test('viewer sees the browser publisher of a stream; a second host is refused while it is there', { timeout: 120_000 }, async () => {
    const app = env.VORLUNE_APP_URL;
    const { slug, ownerSecret } = (await call(app, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } })).data;
    const host = await call(app, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) });
    assert.equal(host.status, 200);

    const publisher = await startSyntheticPublisher({ url: env.VORLUNE_LIVEKIT_URL, token: host.data.token, width: 960, height: 540, fps: 30, toneHz: 660 });
    let viewer;
    try {
      await publisher.waitFor((r) => r.publish.framesSent > 0 || r.errors.length > 0, 30_000);
      assert.deepEqual((await publisher.report()).errors, []);

      const again = await call(app, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) });
      assert.equal(again.status, 409, 'a publisher is in the room');

      const viewerToken = (await call(app, 'POST', `/api/streams/${slug}/viewer-token`)).data.token;
      viewer = await startViewer({ url: env.VORLUNE_LIVEKIT_URL, token: viewerToken, readCounter: true });
      const seen = await viewer.waitFor((r) => r.errors.length > 0 || (r.video?.frames >= 90 && r.audio?.readings >= 10), 60_000);
      assert.deepEqual(seen.errors, []);
      assert.deepEqual([seen.video.width, seen.video.height], [960, 540]);
      assert.ok(seen.video.fps > 0, `frames still arriving: fps ${seen.video.fps}`);
      assert.deepEqual(seen.tracks.filter((t) => t.event === 'subscribed').map((t) => `${t.source}/${t.kind}/${t.name}`).sort(), [
        'screen_share/video/screen',
        'screen_share_audio/audio/screen_audio',
      ]);
      const values = seen.counters.map((c) => c.value);
      assert.ok(values.length >= seen.video.frames * 0.9, `${values.length} counters in ${seen.video.frames} frames`);
      assert.ok(increasing(values), 'counter values only go up');
      assert.ok(seen.counters.every((c) => Math.abs(c.receivedAtMs - Date.now()) < 120_000), 'receive times are Unix ms');
      assert.ok(Math.abs(seen.audio.dominantHz - 660) < 5, `tone ${seen.audio.dominantHz} Hz`);
      assert.ok(seen.audio.rms > 0.1, `rms ${seen.audio.rms}`);
    } finally {
      await viewer?.leave();
      await publisher.leave();
    }
    // Once the publisher has left, the host may come back.
    let status;
    for (let i = 0; i < 50 && status !== 200; i++) {
      status = (await call(app, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) })).status;
      if (status !== 200) await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(status, 200);
  });

  // The stack handed out 127.0.0.1:3478, where nothing of it listened: another user who bound it
  // got every client's binding requests (when a stream starts, its ICE ports) and could answer them.
  test('another user holding UDP 127.0.0.1:3478 gets no binding request of a publisher or a viewer of the stack: the STUN server it hands out is its own', { timeout: 120_000, skip: skipForMissing(anotherUserLack()) }, async () => {
    const listener = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', 'env', '-i', 'PATH=/usr/bin:/bin', process.execPath, '-e', `
      const socket = require('node:dgram').createSocket('udp4');
      socket.on('message', (m, from) => process.stdout.write(JSON.stringify({ from: from.address + ':' + from.port, bytes: m.length, stun: m.length >= 20 && m.readUInt32BE(4) === 0x2112a442 }) + '\\n'));
      socket.bind(3478, '127.0.0.1', () => process.stdout.write('held\\n'));
    `], { stdio: ['ignore', 'pipe', 'pipe'] });
    let heard = '';
    let failed = '';
    listener.stdout.on('data', (d) => (heard += d));
    listener.stderr.on('data', (d) => (failed += d));
    const app = env.VORLUNE_APP_URL;
    let publisher;
    let viewer;
    try {
      for (const deadline = Date.now() + 10_000; !heard.startsWith('held'); await new Promise((r) => setTimeout(r, 50))) {
        assert.ok(Date.now() < deadline && listener.exitCode === null, `the other user's socket on 127.0.0.1:3478: ${failed}`);
      }
      const { slug, ownerSecret } = (await call(app, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: false } })).data;
      const host = await call(app, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) });
      publisher = await startSyntheticPublisher({ url: env.VORLUNE_LIVEKIT_URL, token: host.data.token, width: 320, height: 180, fps: 15, toneHz: 0 });
      await publisher.waitFor((r) => r.publish.framesSent > 0 || r.errors.length > 0, 30_000);
      viewer = await startViewer({ url: env.VORLUNE_LIVEKIT_URL, token: (await call(app, 'POST', `/api/streams/${slug}/viewer-token`)).data.token });
      const seen = await viewer.waitFor((r) => r.errors.length > 0 || r.video?.frames >= 30, 60_000);
      assert.deepEqual(seen.errors, []);
      // A STUN client retransmits for seconds before it gives a server up.
      await new Promise((r) => setTimeout(r, 3000));
    } finally {
      await viewer?.leave();
      await publisher?.leave();
      listener.kill('SIGKILL');
    }
    assert.deepEqual(heard.split('\n').slice(1).filter(Boolean), [], 'datagrams the other user got');
  });

  test('command-line viewer and publisher, on the direct ws address, with clock counters', { timeout: 120_000 }, async () => {
    const room = `cli-${Date.now()}`;
    const [cmd, ...args] = env.VORLUNE_VIEWER.split(' ');
    const publishing = run(cmd, [...args, '--url', env.VORLUNE_LIVEKIT_WS_URL, '--seconds', '30', '--publish-synthetic', '640x360@20', '--counter', 'clock', '--codec', 'vp8', '--tone-hz', '0'], withToken(await testToken(room, true)));
    // The viewer joins once the publisher's video is in the room (a browser's start on a busy
    // machine takes a while), and watches while it is there.
    const rooms = new RoomServiceClient(env.VORLUNE_LIVEKIT_WS_URL.replace(/^ws/, 'http'), env.LIVEKIT_API_KEY, env.LIVEKIT_API_SECRET);
    const deadline = Date.now() + 60_000;
    let tracks = [];
    let last = 'not asked yet';
    while (!tracks.some((t) => t.type === TrackType.VIDEO)) {
      assert.ok(Date.now() < deadline, `the publisher's video in room ${room} within 60 s; last: ${last}`);
      await new Promise((r) => setTimeout(r, 250));
      try {
        tracks = (await rooms.listParticipants(room)).flatMap((p) => p.tracks ?? []);
        last = `tracks ${JSON.stringify(tracks.map((t) => t.type))}`;
      } catch (e) {
        last = e.message; // the room exists once the publisher has joined
      }
    }
    const viewing = await run(cmd, [...args, '--url', env.VORLUNE_LIVEKIT_WS_URL, '--seconds', '5', '--read-counter', '--identity', 'v1'], withToken(await testToken(room, false)));
    const published = JSON.parse((await publishing).stdout);
    const lines = viewing.stdout.trim().split('\n');
    assert.equal(lines.length, 1, 'one JSON line');
    const seen = JSON.parse(lines[0]);
    assert.deepEqual(Object.keys(seen).sort(), ['audio', 'counters', 'cpuSeconds', 'errors', 'identity', 'tracks', 'video']);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual([seen.video.width, seen.video.height], [640, 360]);
    assert.equal(seen.audio, null, 'no sound track published');
    assert.ok(seen.counters.length > 20);
    // Clock counters: the latency is the receive time minus the value.
    const latencies = seen.counters.map((c) => c.receivedAtMs - c.value - Math.floor(c.receivedAtMs / 2 ** 32) * 2 ** 32);
    // Two browsers on one machine: their wall clocks agree to a few ms.
    assert.ok(latencies.every((ms) => ms > -50 && ms < 2000), `latencies ${latencies.slice(0, 10)}`);
    assert.deepEqual(published.errors, []);
    assert.ok(published.publish.framesSent > 100, `framesSent ${published.publish.framesSent}`);
    assert.deepEqual([published.publish.width, published.publish.height], [640, 360]);
  });

  test('a page of another loopback origin creates a stream and gets a host token (real CORS preflights)', { timeout: 60_000 }, async () => {
    const pageServer = await privatePageServer();
    const browser = await launchChromium();
    try {
      const page = await browser.newPage();
      await page.goto(pageServer.url);
      const result = await page.evaluate(async (app) => {
        const created = await fetch(`${app}/api/streams`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ mode: 'work', audioRequested: true }) });
        const stream = await created.json();
        const host = await fetch(`${app}/api/streams/${encodeURIComponent(stream.slug)}/host-token`, { method: 'POST', headers: { authorization: `Bearer ${stream.ownerSecret}` } });
        const end = await fetch(`${app}/api/streams/${stream.slug}/end`, { method: 'POST', keepalive: true, headers: { authorization: `Bearer ${stream.ownerSecret}` } });
        return { created: created.status, host: host.status, token: typeof (await host.json()).token, end: end.status, slug: stream.slug };
      }, env.VORLUNE_APP_URL);
      assert.deepEqual({ ...result, slug: undefined }, { created: 201, host: 200, token: 'string', end: 200, slug: undefined });
      const log = (await call(env.VORLUNE_APP_URL, 'GET', '/__test/requests')).data.filter((r) => r.path.startsWith('/api/streams') && r.headers.origin === new URL(pageServer.url).origin);
      assert.ok(log.some((r) => r.method === 'OPTIONS' && r.status === 204), 'the browser sent preflights');
    } finally {
      await browser.close();
      pageServer.close();
    }
  });

  test('a join that cannot succeed is reported, not hung', { timeout: 60_000 }, async () => {
    const [cmd, ...args] = env.VORLUNE_VIEWER.split(' ');
    const bad = await run(cmd, [...args, '--url', env.VORLUNE_LIVEKIT_URL, '--seconds', '1'], withToken('not-a-token')).catch((err) => err);
    assert.equal(bad.code, 1);
    assert.match(JSON.parse(bad.stdout).errors.join('\n'), /^connect:/m);
  });

  test('livekit.sh restarts the server in place; a second start.sh on the same ports fails and leaves nothing running', { timeout: 120_000 }, async (t) => {
    await run(path.join(stackDir, 'livekit.sh'), ['restart', env.VORLUNE_STACK_STATE]);
    assert.equal(await (await fetch(env.VORLUNE_LIVEKIT_WS_URL.replace('ws:', 'http:'))).text(), 'OK');
    const room = `restart-${Date.now()}`;
    const viewer = await startViewer({ url: env.VORLUNE_LIVEKIT_URL, token: await testToken(room, false) });
    assert.deepEqual((await viewer.leave()).errors, [], 'joins after the restart');

    const other = scratchDir(t, 'stack');
    const second = await run(path.join(stackDir, 'start.sh'), [other]).catch((err) => err);
    assert.notEqual(second.code ?? 0, 0);
    assert.match(second.stderr, /already in use/);
    assert.deepEqual(readdirSync(other), ['logs'], 'no pid file: only the logs');
  });

  test('a page of another origin, or of a name rebound to this machine, reads nothing from LiveKit but its health answer', { timeout: 90_000 }, async () => {
    // A room with a participant: the development mode's /debug/rooms would list it by name.
    const room = `debug-probe-${Date.now()}`;
    const viewer = await startViewer({ url: env.VORLUNE_LIVEKIT_URL, token: await testToken(room, false) });
    const pageServer = await privatePageServer();
    const direct = env.VORLUNE_LIVEKIT_WS_URL.replace('ws:', 'http:');
    const tls = env.VORLUNE_LIVEKIT_URL.replace('wss:', 'https:');
    const rebound = new URL(direct);
    rebound.hostname = 'rebound.example';
    const browser = await launchChromium({ args: ['--host-resolver-rules=MAP rebound.example 127.0.0.1'] });
    const paths = ['/', '/debug/rooms', '/debug/pprof/', '/debug/pprof/goroutine?debug=1', '/debug/goroutine'];
    const readAll = ({ bases, paths }) =>
      Promise.all(bases.flatMap((base) => paths.map((p) => fetch(base + p).then(async (r) => ({ url: base + p, path: p, status: r.status, body: (await r.text()).slice(0, 300) }), (e) => ({ url: base + p, path: p, status: 0, body: e.name })))));
    try {
      const page = await browser.newPage();
      await page.goto(pageServer.url);
      const seen = await page.evaluate(readAll, { bases: [direct, tls], paths });
      // DNS rebinding: the attacker's name now points here, so the page's own origin is the server's.
      const rebinding = await browser.newPage();
      const first = await rebinding.goto(rebound.origin + '/');
      assert.equal(await first.text(), 'OK');
      seen.push(...(await rebinding.evaluate(readAll, { bases: [''], paths })));
      const viaTls = new URL(tls);
      viaTls.hostname = 'rebound.example';
      const tlsRebound = await rebinding.goto(viaTls.origin + '/').then(() => 'loaded', () => 'refused');
      assert.equal(tlsRebound, 'refused', 'nginx drops a request for another name');

      assert.equal(seen.length, 15);
      for (const { url, path: p, status, body } of seen) {
        assert.ok(!body.includes(room), `${url}: ${body}`);
        assert.deepEqual({ status, body: body.trim() }, p === '/' ? { status: 200, body: 'OK' } : { status: 404, body: '404 page not found' }, url);
      }
    } finally {
      await browser.close();
      pageServer.close();
      await viewer.leave();
    }
  });

  test('a join token stays out of every log of the stack while LiveKit is down, restarting and up', { timeout: 120_000 }, async () => {
    // What the logs hold already (the state dir may have served earlier runs) is not this test's.
    const logs = path.join(env.VORLUNE_STACK_STATE, 'logs');
    const before = new Map(readdirSync(logs).map((file) => [file, statSync(path.join(logs, file)).size]));
    const written = (file) => readFileSync(path.join(logs, file)).subarray(before.get(file) ?? 0).toString('utf8');
    const room = `token-log-${Date.now()}`;
    const token = await testToken(room, false);
    const tls = env.VORLUNE_LIVEKIT_URL.replace('wss:', 'https:');
    const direct = env.VORLUNE_LIVEKIT_WS_URL.replace('ws:', 'http:');
    const upgrade = ['-H', 'Connection: Upgrade', '-H', 'Upgrade: websocket', '-H', 'Sec-WebSocket-Version: 13', '-H', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='];
    const join = (base) => curlStatus([...upgrade], `${base}/rtc?access_token=${token}&auto_subscribe=1&protocol=15`);
    const validate = (base) => curlStatus([], `${base}/rtc/validate?access_token=${token}`);
    const livekit = (action) => run(path.join(stackDir, 'livekit.sh'), [action, env.VORLUNE_STACK_STATE]);
    try {
      await livekit('stop');
      assert.equal(await join(tls), '502');
      assert.equal(await validate(tls), '502');
      assert.equal(await join(direct), '000', 'nothing listens');
      // Joins keep coming while the server starts again.
      const starting = livekit('start');
      let answered = false;
      starting.then(() => (answered = true), () => (answered = true));
      const during = [];
      while (!answered) during.push(await join(tls), await validate(tls));
      await starting;
      assert.ok(during.length > 0);
      assert.equal(await validate(tls), '200');
      assert.equal(await validate(direct), '200');
      const viewer = await startViewer({ url: env.VORLUNE_LIVEKIT_URL, token });
      assert.deepEqual((await viewer.leave()).errors, [], 'a real join with the token');
    } finally {
      await livekit('start');
    }
    const signature = token.split('.')[2];
    for (const file of readdirSync(logs)) {
      const text = written(file);
      assert.ok(!text.includes(signature), `${file} holds the token`);
      assert.deepEqual(text.match(/eyJ[\w-]+\.[\w-]+\.[\w-]+/g), null, `${file} holds a token`);
    }
    // What is logged instead: the path, the status and the upstream's answer.
    assert.match(written('nginx-access.log'), /"GET \/rtc" 502 \d+ upstream 127\.0\.0\.1:\d+ 502/);
  });
});
