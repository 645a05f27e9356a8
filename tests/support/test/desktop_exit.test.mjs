// The real desktop program ending while a stream is under way: WebKitWebDriver launches `vorlune`
// under the stack's X display, the page starts a stream through the bridge, and the program is
// ended by a signal at an awkward moment. Whatever the moment, once the web service has issued the
// host token it gets the end notice before the program is gone, and the program ends by itself
// (exit status 0), within its exit bound.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { describe } from 'node:test';

import { test } from './bounded.mjs';
import { LIVE_WAIT_MS } from './session_bounds.mjs';
import { fileURLToPath } from 'node:url';

import { call, readOr, skipForMissing } from './helpers.mjs';
import { refuseOtherUsers } from './own_connections.mjs';
import { missingForDesktop, newSession, programEnv, silentListener, startDriver, until } from './desktop_webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const appBin = path.join(build, 'src/app/vorlune');
const app = process.env.VORLUNE_APP_URL;
const livekit = process.env.VORLUNE_LIVEKIT_URL;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const missing = missingForDesktop([appBin]);
const skip = skipForMissing(missing.length && `needs ${missing.join(', ')}`);

async function requestLog() {
  const log = (await call(app, 'GET', '/__test/requests')).data;
  return Array.isArray(log) ? log : log.requests;
}

const describeLog = (requests) => JSON.stringify(requests.map((r) => `${r.method} ${r.path} ${r.status}`));

// The program under a small wrapper that records how it ended ("exit 0", "exit 143" for a death by
// SIGTERM), since the driver, its parent, keeps that to itself. `launcher` goes before the
// program on the wrapper's command line (`nohup`); `preload` is put in LD_PRELOAD for it; the
// program's standard error is kept in <home>/stderr.
function wrapper(home, { launcher = '', preload = '' } = {}) {
  const file = path.join(home, 'vorlune-wrapper');
  const env = preload ? `LD_PRELOAD="${preload}" ` : '';
  writeFileSync(file, `#!/bin/sh\n${env}${launcher} "${appBin}" "$@" 2>"${home}/stderr"\necho "exit $?" > "${home}/status"\n`);
  chmodSync(file, 0o755);
  return file;
}

const alive = (pid) => {
  const stat = readOr(`/proc/${pid}/stat`);
  return stat !== '' && !stat.slice(stat.lastIndexOf(') ') + 2).startsWith('Z');
};

// One program, launched by its own driver in a scratch home, its page on the bridge. `how.reach`:
// the addresses of the test's own listeners that the program is to connect to.
async function launch(t, how = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-exit-'));
  const driver = await startDriver({ env: programEnv(home), reach: how.reach });
  let session;
  t.after(async () => {
    await driver.stop(session);
    rmSync(home, { recursive: true, force: true });
  });
  session = await newSession(driver, wrapper(home, how));
  const wrapperPid = Number(execFileSync('pgrep', ['-P', String(driver.pid)], { encoding: 'utf8' }).trim().split('\n')[0]);
  const pid = await until('the program under its wrapper', async () => {
    const found = execFileSync('pgrep', ['-P', String(wrapperPid)], { encoding: 'utf8' }).trim().split('\n').map(Number)[0];
    return found && readOr(`/proc/${found}/comm`).trim() === 'vorlune' ? found : null;
  }, 10_000, 50);
  await until('the bridge on the page', () => session.execute('return !!window.__VORLUNE_SHELL__'), 30_000, 100);
  // The page's status events, kept for the test.
  await session.execute(`
    window.__exitTest = { snapshots: [] };
    window.__VORLUNE_SHELL__.listen('publisher://snapshot', (e) => window.__exitTest.snapshots.push(e.payload));`);
  const status = () => readOr(path.join(home, 'status')).trim();
  const stderr = () => readOr(path.join(home, 'stderr'));
  return { session, pid, status, stderr, driver };
}

// The page's first "live"; an "error" instead fails at once with the session's text and the
// program's standard error. The wait outlasts the session's own bounds.
async function waitLive(session, stderr) {
  const seen = await until('the stream live', () => session.execute('return window.__exitTest.snapshots.find((s) => s.state === "live" || s.state === "error") ?? null'), LIVE_WAIT_MS, 100);
  if (seen.state === 'error') throw new Error(`the session failed instead of going live: ${seen.error}\nthe program's standard error:\n${stderr()}`);
  return seen;
}

async function createStream() {
  await call(app, 'POST', '/__test/reset');
  const created = await call(app, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } });
  assert.equal(created.status, 201, JSON.stringify(created.data));
  return created.data;
}

// Starts the stream from the page; the call's answer comes at once (the session runs on).
async function startStream(session, stream, livekitUrl, appUrl = app) {
  const args = {
    slug: stream.slug,
    owner_secret: stream.ownerSecret,
    app_url: appUrl,
    livekit_url: livekitUrl,
    fps: 30,
    degradation: 'maintain-resolution',
    window_id: null,
    max_bitrate_bps: 2_000_000,
  };
  const answer = await session.execute(`
    return window.__VORLUNE_SHELL__.invoke('start_stream', { args: arguments[0] }).then(() => 'ok', (e) => 'refused: ' + String(e));`, [args]);
  assert.equal(answer, 'ok');
}

// Sends the signals, `gapMs` apart; gives when the first went and the time from it to the
// process's end.
async function endBy(pid, signals, gapMs) {
  const sentAt = Date.now();
  for (const [i, signal] of signals.entries()) {
    if (i > 0) await sleep(gapMs);
    if (alive(pid)) process.kill(pid, signal);
  }
  await until('the program gone', async () => !alive(pid), 15_000, 20);
  return { sentAt, tookMs: Date.now() - sentAt };
}

// The web service got the host token request, then one end notice, before the program was gone,
// and holds the stream ended; gives the time from the signal to the notice.
async function assertEnded(stream, what, { sentAt, tookMs }) {
  const requests = await requestLog();
  const hostToken = requests.findIndex((r) => r.method === 'POST' && r.path === `/api/streams/${stream.slug}/host-token` && r.status === 200);
  const ends = requests.filter((r) => r.method === 'POST' && r.path === `/api/streams/${stream.slug}/end`);
  assert.ok(hostToken >= 0 && ends.length === 1 && requests.indexOf(ends[0]) > hostToken, `${what}: the host token, then one end notice: ${describeLog(requests)}`);
  assert.equal(ends[0].status, 200, describeLog(requests));
  const noticeMs = ends[0].timeMs - sentAt;
  assert.ok(noticeMs <= tookMs, `${what}: the end notice came ${noticeMs} ms after the signal, the program was gone after ${tookMs} ms`);
  assert.equal((await call(app, 'GET', `/api/streams/${encodeURIComponent(stream.slug)}`)).data?.status, 'ended', what);
  return noticeMs;
}

describe('desktop program exit', { skip }, () => {
  // The join has the host token and waits on a LiveKit that never answers. A second Ctrl-C comes
  // inside the exit's wait, as one does when the first seems to do nothing.
  const whileConnecting = [
    { way: 'SIGTERM', signals: ['SIGTERM'] },
    { way: 'SIGHUP (the terminal that started it closed)', signals: ['SIGHUP'] },
    { way: 'Ctrl-C twice', signals: ['SIGINT', 'SIGINT'] },
  ];
  for (const { way, signals } of whileConnecting) {
    test(`${way} while the room join waits on LiveKit: the end notice goes out and the program ends by itself`, { timeout: 120_000 }, async (t) => {
      const silent = await silentListener();
      t.after(() => silent.close());
      const { session, pid, status } = await launch(t, { reach: [silent.url] });
      const stream = await createStream();
      await startStream(session, stream, silent.url);
      await until('the host token issued and the join under way', async () => {
        const requests = await requestLog();
        return requests.some((r) => r.path === `/api/streams/${stream.slug}/host-token` && r.status === 200) && silent.accepted() > 0;
      }, 20_000, 50);
      const ended = await endBy(pid, signals, 500);
      await until('the exit status recorded', async () => status(), 5000, 20);
      assert.equal(status(), 'exit 0', `${way}: the program ended by itself, not by a signal's default action`);
      const noticeMs = await assertEnded(stream, way, ended);
      console.log(`# ${way} while connecting: the end notice ${noticeMs} ms after the signal, the program gone after ${ended.tookMs} ms`);
      assert.ok(ended.tookMs < 5000, `the exit took ${ended.tookMs} ms`);
    });
  }

  // The join failed: the session's failure path sends no end notice, but the web service holds
  // the stream live from the host token on, so the exit sends it.
  test('SIGTERM after the room join failed: the end notice goes out and the program ends by itself', { timeout: 120_000 }, async (t) => {
    const { session, pid, status } = await launch(t);
    const closed = net.createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const refusing = `ws://127.0.0.1:${closed.address().port}`;
    await new Promise((resolve) => closed.close(resolve));
    const stream = await createStream();
    await startStream(session, stream, refusing);
    await until('the error snapshot of the failed join', () => session.execute('return window.__exitTest.snapshots.some((s) => s.state === "error")'), 30_000, 100);
    const before = await requestLog();
    assert.equal(before.filter((r) => r.path === `/api/streams/${stream.slug}/end`).length, 0, `no end notice from the failure itself: ${describeLog(before)}`);
    const ended = await endBy(pid, ['SIGTERM'], 0);
    await until('the exit status recorded', async () => status(), 5000, 20);
    assert.equal(status(), 'exit 0');
    const noticeMs = await assertEnded(stream, 'after the failed join', ended);
    console.log(`# SIGTERM after a failed join: the end notice ${noticeMs} ms after the signal, the program gone after ${ended.tookMs} ms`);
  });

  // Started under nohup (SIGHUP ignored, as when the terminal is to close under it): a hang-up
  // leaves the stream live and the program running; SIGTERM still ends both as ever.
  test('under nohup a SIGHUP leaves the stream live and the program running; SIGTERM still ends it', { timeout: LIVE_WAIT_MS + 120_000 }, async (t) => {
    const { session, pid, status, stderr } = await launch(t, { launcher: 'nohup' });
    const stream = await createStream();
    await startStream(session, stream, livekit);
    await waitLive(session, stderr);
    const before = await session.execute('return window.__exitTest.snapshots.length');
    process.kill(pid, 'SIGHUP');
    // Past the exit's bound and the statistics' one-second period.
    await sleep(3500);
    assert.ok(alive(pid), 'the program still runs after the hang-up');
    const after = await session.execute('return window.__exitTest.snapshots.slice(arguments[0]).map((s) => s.state)', [before]);
    assert.ok(after.length >= 2 && after.every((state) => state === 'live'), `only "live" status after the hang-up: ${JSON.stringify(after)}`);
    const requests = await requestLog();
    assert.equal(requests.filter((r) => r.path === `/api/streams/${stream.slug}/end`).length, 0, `no end notice: ${describeLog(requests)}`);
    assert.equal((await call(app, 'GET', `/api/streams/${encodeURIComponent(stream.slug)}`)).data?.status, 'live');

    const ended = await endBy(pid, ['SIGTERM'], 0);
    await until('the exit status recorded', async () => status(), 5000, 20);
    assert.equal(status(), 'exit 0');
    await assertEnded(stream, 'SIGTERM under nohup', ended);
    assert.ok(ended.tookMs < 5000, `the exit took ${ended.tookMs} ms`);
  });

  // The join waits on a LiveKit that never answers and the web service never answers the end
  // notice: when the exit's bound runs out, that request is still inside libcurl. The program then
  // ends without exit()'s teardown of the libraries (the preloaded watch reports one that runs
  // with a call still inside curl_easy_perform, and ends the process with status 70).
  test('an end notice still unanswered at the exit bound: the program ends at the bound, exit 0, without tearing libcurl down beneath it', { timeout: 120_000 }, async (t) => {
    const watch = path.join(build, 'tests/e2e/libvorlune_request_watch.so');
    assert.ok(existsSync(watch), `${watch} (build first)`);
    const silent = await silentListener();
    t.after(() => silent.close());
    // A web service that gives the host token and keeps the end notice waiting.
    const held = new Set();
    const seen = [];
    const service = refuseOtherUsers(http.createServer((req, res) => {
      seen.push({ method: req.method, path: req.url, at: Date.now() });
      if (req.url.endsWith('/host-token')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ token: 'host-token-for-the-test' }));
      } else {
        held.add(res);
      }
    }));
    await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
    t.after(() => {
      for (const res of held) res.destroy();
      return new Promise((resolve) => service.close(resolve));
    });
    const appUrl = `http://127.0.0.1:${service.address().port}`;
    const { session, pid, status, stderr } = await launch(t, { preload: watch, reach: [silent.url, appUrl] });
    await startStream(session, { slug: 'held-end', ownerSecret: 'owner-secret' }, silent.url, appUrl);
    await until('the join under way', async () => silent.accepted() > 0, 20_000, 50);
    const ended = await endBy(pid, ['SIGTERM'], 0);
    await until('the exit status recorded', async () => status(), 5000, 20);
    const notice = seen.find((r) => r.method === 'POST' && r.path === '/api/streams/held-end/end');
    assert.ok(notice, `the end notice went out: ${JSON.stringify(seen)}`);
    assert.equal(held.size, 1, 'and was still unanswered when the program ended');
    assert.equal(status(), 'exit 0', `the program's standard error:\n${stderr()}`);
    assert.doesNotMatch(stderr(), /request watch/);
    assert.match(stderr(), /still under way after 2000 ms/);
    assert.ok(ended.tookMs < 4000, `the exit took ${ended.tookMs} ms`);
  });

  // A live stream whose end notice cannot be delivered, as when another user holds the web
  // service's connections: one that takes the connection and never answers, one that closes it
  // unanswered, one whose port refuses it. The program says so on standard error, naming what failed, and still ends by
  // itself within its bound. The web service in front of the stand-in passes the host token on,
  // so the stream goes live in the real room.
  const undelivered = [
    { way: 'a web service that takes the end notice and never answers', end: 'hold', says: /the end notice \(POST http:\/\/127\.0\.0\.1:\d+\/api\/streams\/[^/]+\/end\) had no answer within 2000 ms/ },
    { way: 'a web service that closes the end notice\'s connection unanswered', end: 'drop', says: /the end notice could not be delivered \(the web service was not told that the stream ended\): .*\/api\/streams\/[^/]+\/end[\s\S]*(Empty reply|reset|Recv failure)/ },
    { way: 'a web service whose port refuses the end notice', end: 'refuse', says: /the end notice could not be delivered \(the web service was not told that the stream ended\): .*\/api\/streams\/[^/]+\/end[\s\S]*(Couldn't connect|refused)/ },
  ];
  for (const { way, end, says } of undelivered) {
    test(`Ctrl-C while live, ${way}: the program says so on standard error and ends within its bound`, { timeout: LIVE_WAIT_MS + 120_000 }, async (t) => {
      const held = new Set();
      const seen = [];
      const service = refuseOtherUsers(http.createServer(async (req, res) => {
        seen.push(`${req.method} ${req.url}`);
        if (!req.url.endsWith('/host-token')) return end === 'drop' ? req.socket.destroy() : held.add(res);
        const answer = await call(app, 'POST', req.url, { headers: { authorization: req.headers.authorization } });
        res.writeHead(answer.status, { 'content-type': 'application/json' });
        res.end(answer.text);
      }));
      await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
      const serviceUrl = `http://127.0.0.1:${service.address().port}`;
      const closeService = () => {
        for (const res of held) res.destroy();
        service.closeAllConnections();
        return new Promise((resolve) => service.close(() => resolve()));
      };
      t.after(closeService);
      const { session, pid, status, stderr, driver } = await launch(t, { reach: [serviceUrl] });
      const stream = await createStream();
      await startStream(session, stream, livekit, serviceUrl);
      await waitLive(session, stderr);
      if (end === 'refuse') await Promise.all([closeService(), driver.closeReach(serviceUrl)]);
      const ended = await endBy(pid, ['SIGINT'], 0);
      await until('the exit status recorded', async () => status(), 5000, 20);
      assert.equal(status(), 'exit 0', `the program's standard error:\n${stderr()}`);
      assert.match(stderr(), says);
      assert.ok(ended.tookMs < 4000, `the exit took ${ended.tookMs} ms`);
      if (end === 'hold') assert.deepEqual(seen.filter((r) => r.endsWith('/end')), [`POST /api/streams/${stream.slug}/end`], 'the notice went out, and was held');
      console.log(`# ${end}: the program gone ${ended.tookMs} ms after Ctrl-C, saying: ${stderr().trim().split('\n').filter((l) => /end notice/.test(l)).join(' | ')}`);
    });
  }

  for (const queued of [3000, 10_000]) {
    test(`SIGTERM with ${queued} source switches queued: the stream ends within the exit bound`, { timeout: LIVE_WAIT_MS + 180_000 }, async (t) => {
      const { session, pid, status, stderr } = await launch(t);
      const stream = await createStream();
      await startStream(session, stream, livekit);
      await waitLive(session, stderr);
      // The calls go out at once; their answers, and that of the script, wait behind them on the
      // program's main thread.
      const queuing = session.execute(`
        for (let i = 0; i < ${queued}; i++) window.__VORLUNE_SHELL__.invoke('switch_source', { window_id: null }).catch(() => {});`).catch(() => {});
      await sleep(1000);
      const ended = await endBy(pid, ['SIGTERM'], 0);
      await queuing;
      await until('the exit status recorded', async () => status(), 5000, 20);
      assert.equal(status(), 'exit 0');
      const noticeMs = await assertEnded(stream, `${queued} switches queued`, ended);
      console.log(`# SIGTERM with ${queued} switches queued: the end notice ${noticeMs} ms after the signal, the program gone after ${ended.tookMs} ms`);
      assert.ok(ended.tookMs < 5000, `the exit took ${ended.tookMs} ms`);
    });
  }
});
