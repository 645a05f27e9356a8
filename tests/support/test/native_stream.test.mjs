// The native publisher end to end: the command dispatcher driven in-process (vorlune_stream_driver)
// against the real stack — the stand-in's host token, LiveKit behind TLS, X11 capture of a test
// program's window with its own tone, PulseAudio — and a browser viewer in the room.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from './bounded.mjs';
import { fileURLToPath } from 'node:url';

import { spawnInOwnHome } from '../browsers/home.mjs';
import { startViewer } from '../viewer/lib.mjs';
import { call, loggedAuthorization, skipForMissing, until, within } from './helpers.mjs';
import { listeningSockets } from './listening.mjs';
import { refuseOtherUsers } from './own_connections.mjs';
import { LIVE_WAIT_MS, stderrTail } from './session_bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const driverBin = path.join(build, 'tests/e2e/vorlune_stream_driver');
const sourceBin = path.join(build, 'tests/e2e/vorlune_test_source');
const app = process.env.VORLUNE_APP_URL;
const livekit = process.env.VORLUNE_LIVEKIT_URL;

const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'DISPLAY', 'PULSE_SERVER'].filter((k) => !process.env[k]);
if (!existsSync(driverBin) || !existsSync(sourceBin)) missing.push(`${driverBin} and ${sourceBin} (build first)`);
const skip = skipForMissing(missing.length && `needs ${missing.join(', ')}`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function json(method, pathname, { body, headers = {} } = {}) {
  const { status, data } = await call(app, method, pathname, { json: body, headers });
  return { status, data };
}

// A program with a window of its own and a tone; resolves with its window id.
// `still`: a window that draws only when exposed, as an idle program's.
function startSource({ title, size, tone, still = false }) {
  const args = ['--title', title, '--size', size, '--tone', String(tone), ...(still ? ['--still'] : [])];
  const child = spawnInOwnHome('test-source', sourceBin, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${title}: no window`)), 10_000);
    lines.on('line', (line) => {
      const m = /^window (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, id: Number(m[1]), pid: child.pid });
      }
    });
    child.on('exit', (code) => reject(new Error(`${title} exited with ${code}`)));
  });
}

// The in-process dispatcher: call(cmd, payload) answers; snapshots collects every status event.
function startDriver() {
  const child = spawnInOwnHome('stream-driver', driverBin, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const stderr = stderrTail(child.stderr);
  const pending = new Map();
  const snapshots = [];
  let next = 1;
  // The state a failed wait shows: how many snapshots came, the last few, and the driver's stderr.
  const recent = (from) => ({ snapshots: snapshots.length - from, last: snapshots.slice(from).slice(-4).map(({ at, raw, ...s }) => s), stderr: stderr() });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.event === 'publisher://snapshot') {
      snapshots.push({ at: Date.now(), raw: line.slice(line.indexOf('"payload":') + 10, -1), ...msg.payload });
    } else if (msg.id && pending.has(msg.id)) {
      pending.get(msg.id)(msg);
      pending.delete(msg.id);
    }
  });
  return {
    child,
    snapshots,
    call(cmd, payload = {}, timeoutMs = 30_000) {
      const id = next++;
      const from = snapshots.length;
      child.stdin.write(JSON.stringify({ id, cmd, payload }) + '\n');
      return within(`the driver's answer to ${cmd}`, new Promise((resolve) => pending.set(id, resolve)), timeoutMs, () => JSON.stringify(recent(from)));
    },
    // Resolves with the first snapshot (from index `from` on) that satisfies `pred`; fails naming
    // `what` (by default the predicate's source) and the last snapshots.
    waitFor(pred, from = 0, timeoutMs = 20_000, what = `a snapshot where ${pred}`) {
      return until(what, async () => snapshots.slice(from).find(pred), { timeoutMs, intervalMs: 20, seen: () => recent(from) });
    },
    // The session's first "live" from index `from` on; its "error" instead fails at once with the
    // session's own text. The wait outlasts the session's bounds, so a hung step shows as its error.
    async waitForLive(from = 0) {
      const hit = await until('the session live', async () => snapshots.slice(from).find((s) => s.state === 'live' || s.state === 'error'),
        { timeoutMs: LIVE_WAIT_MS, intervalMs: 20, seen: () => recent(from) });
      if (hit.state === 'error') throw new Error(`the session failed instead of going live: ${hit.error}\n${JSON.stringify(recent(from))}`);
      return hit;
    },
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

async function createStream() {
  await json('POST', '/__test/reset');
  const created = await json('POST', '/api/streams', { body: { mode: 'work', audioRequested: true } });
  assert.ok(created.status >= 200 && created.status < 300, JSON.stringify(created.data));
  return created.data;
}

async function viewerToken(slug) {
  const res = await json('POST', `/api/streams/${encodeURIComponent(slug)}/viewer-token`);
  assert.ok(res.status >= 200 && res.status < 300, JSON.stringify(res));
  return res.data.token;
}

function startArgs(stream, windowId) {
  return {
    args: {
      slug: stream.slug,
      owner_secret: stream.ownerSecret,
      app_url: app,
      livekit_url: livekit,
      fps: 30,
      degradation: 'maintain-resolution',
      window_id: windowId,
      max_bitrate_bps: 8_000_000,
    },
  };
}

describe('native stream', { skip }, () => {
  let a, b, odd, driver;
  before(async () => {
    a = await startSource({ title: 'Fonte A', size: '640x360', tone: 440 });
    b = await startSource({ title: 'Fonte B', size: '800x450', tone: 880 });
    odd = await startSource({ title: 'Fonte ímpar', size: '694x145', tone: 660 });
  });
  after(() => {
    driver?.stop();
    a?.child.kill();
    b?.child.kill();
    odd?.child.kill();
  });

  test('typical stream: live with statistics, viewers, switches, ended', { timeout: LIVE_WAIT_MS + 180_000 }, async (t) => {
    const stream = await createStream();
    driver = startDriver();
    const started = await driver.call('start_stream', startArgs(stream, a.id));
    assert.deepEqual(started, { id: 1, ok: true, value: null });
    assert.equal(driver.snapshots[0].raw,
      '{"state":"connecting","error":null,"viewers":0,"live_since":null,"audio":"off","width":null,"height":null,"fps":null,"bitrate_kbps":null,"rtt_ms":null,"hardware_encoder":null}');
    const live = await driver.waitForLive();
    assert.equal(live.audio, 'active');
    assert.equal(live.hardware_encoder, false);
    // The size shown is the window's own area, as captured (the window manager's frame left out).
    assert.deepEqual([live.width, live.height], [640, 360]);

    // A viewer joins: the count goes up, the picture arrives at the window's size with its tone.
    const before = driver.snapshots.length;
    const viewer = await startViewer({ url: livekit, token: await viewerToken(stream.slug) });
    await driver.waitFor((s) => s.state === 'live' && s.viewers === 1, before);
    const seen = await viewer.waitFor((r) => r.video?.frames > 60 && r.audio?.readings > 10, 30_000);
    // The picture is the window's own area, the size shown.
    assert.equal(seen.video.width, 640);
    assert.equal(seen.video.height, 360);
    assert.ok(Math.abs(seen.audio.dominantHz - 440) < 30, `tone: ${seen.audio.dominantHz} Hz`);
    // Another local user could hold open whatever the program listens on: with the stream up and
    // its candidates gathered, it listens on nothing (its media go over UDP, or a TCP it dials).
    await t.test('while live the program listens on no socket', () => {
      assert.deepEqual(listeningSockets(driver.child.pid), []);
    });
    // Statistics ticks carry the frame rate: one taken once the viewer's picture runs (a tick of the
    // first seconds, while the viewer's join makes a key frame, says little on a busy machine). On
    // loopback the media stack's round-trip time is often 0 ms, which the poller skips, so a
    // measurement may or may not have arrived by now.
    const tick = await driver.waitFor((s) => s.state === 'live' && s.fps > 0, driver.snapshots.length, 20_000, 'a statistics tick after the viewer\'s picture runs');
    const rtts = driver.snapshots.map((s) => s.rtt_ms).filter((v) => v !== null && v !== undefined);
    await t.test('the round-trip times present, if any, are positive and below a second', () => {
      for (const v of rtts) assert.ok(typeof v === 'number' && v > 0 && v < 1000, `round-trip times: ${rtts}`);
    });
    console.log(`# round-trip time: ${rtts.length ? `${rtts.at(-1)} ms` : 'not measured yet (0 ms on loopback)'}`);
    assert.ok(Math.abs(tick.fps - seen.video.fps) <= 10, `native fps ${tick.fps}, viewer fps ${seen.video.fps}`);
    assert.equal(tick.bitrate_kbps, null);

    // Switch to the other window: same tracks, new size, new sound.
    const atSwitch = driver.snapshots.length;
    assert.deepEqual(await driver.call('switch_source', { window_id: b.id }), { id: 2, ok: true, value: null });
    // The switch's own snapshot (no statistics yet); a tick of the old source may come first.
    const switched = await driver.waitFor((s) => s.fps === null, atSwitch, 20_000, 'the switch\'s snapshot');
    assert.equal(switched.state, 'live');
    assert.deepEqual([switched.width, switched.height], [800, 450]);
    assert.equal(switched.fps, null);
    assert.equal(switched.rtt_ms, null);
    assert.equal(switched.viewers, 1);
    await viewer.waitFor((r) => r.video?.width === 800 && r.video?.height === 450, 20_000);
    const second = await startViewer({ url: livekit, token: await viewerToken(stream.slug) });
    const heard = await second.waitFor((r) => r.audio?.readings > 10 && r.video?.frames > 10, 30_000);
    assert.ok(Math.abs(heard.audio.dominantHz - 880) < 40, `tone after the switch: ${heard.audio.dominantHz} Hz`);
    await driver.waitFor((s) => s.viewers === 2, atSwitch);
    await second.leave();
    const departed = await driver.waitFor((s) => s.viewers === 1, atSwitch + 1);
    // A departure's snapshot has no frame rate; the next tick brings it back within a second.
    const restored = await driver.waitFor((s) => typeof s.fps === 'number', driver.snapshots.indexOf(departed), 5000);
    assert.ok(restored.at - departed.at <= 1500, `frame rate back ${restored.at - departed.at} ms after the departure`);

    // A window of odd height: H.264 carries even sides only, so it is sent one row shorter, and
    // the size shown is the size sent.
    assert.equal((await driver.call('switch_source', { window_id: odd.id })).ok, true);
    const oddShown = driver.snapshots.at(-1);
    assert.deepEqual([oddShown.width, oddShown.height], [694, 144]);
    const oddSeen = await viewer.waitFor((r) => r.video?.width === 694, 20_000);
    assert.equal(oddSeen.video.height, 144);
    const oddTick = await driver.waitFor((s) => typeof s.fps === 'number', driver.snapshots.length, 5000, 'a statistics tick of the odd window');
    assert.deepEqual([oddTick.width, oddTick.height], [694, 144], 'the frames sent keep the size shown');

    // And to the whole screen.
    assert.equal((await driver.call('switch_source', { window_id: null })).ok, true);
    const screen = driver.snapshots.at(-1);
    assert.equal(screen.width, 2560);
    assert.equal(screen.height, 1440);
    await viewer.waitFor((r) => r.video?.width === 2560, 20_000);
    const report = await viewer.leave();
    assert.ok(!report.tracks.some((t) => t.event === 'unsubscribed'), 'the tracks stayed the same');
    await driver.waitFor((s) => s.viewers === 0, atSwitch + 1);

    // Stop: "ended" is the last snapshot; the stand-in saw both requests with the bearer header.
    assert.equal((await driver.call('stop_stream')).ok, true);
    const ended = await driver.waitFor((s) => s.state === 'ended');
    assert.equal(ended.raw,
      '{"state":"ended","error":null,"viewers":0,"live_since":null,"audio":"off","width":null,"height":null,"fps":null,"bitrate_kbps":null,"rtt_ms":null,"hardware_encoder":null}');
    await sleep(1500);
    assert.equal(driver.snapshots.at(-1).state, 'ended');
    const log = (await json('GET', '/__test/requests')).data;
    const requests = Array.isArray(log) ? log : log.requests;
    const hostToken = requests.find((r) => r.path.endsWith('/host-token'));
    const end = requests.find((r) => r.path.endsWith('/end'));
    assert.ok(hostToken && end, JSON.stringify(requests.map((r) => r.path)));
    for (const r of [hostToken, end]) assert.equal(r.headers.authorization, loggedAuthorization(`Bearer ${stream.ownerSecret}`));
    assert.ok(requests.indexOf(end) > requests.indexOf(hostToken));
  });

  test('a 409 from the web service ends in the error snapshot and start stays refused until stop', { timeout: LIVE_WAIT_MS + 60_000 }, async () => {
    const stream = await createStream();
    await json('POST', '/__test/fail', { body: { path: '/host-token$', method: 'POST', status: 409, times: 1 } });
    driver?.stop();
    driver = startDriver();
    await driver.call('start_stream', startArgs(stream, a.id));
    const failed = await driver.waitFor((s) => s.state === 'error');
    assert.match(failed.error, /^host-token devolveu erro \(409 = já tem publisher, sala encerrada, etc\.\)\n\nCaused by:\n    HTTP status 409/);
    const again = await driver.call('start_stream', startArgs(stream, a.id));
    assert.deepEqual(again.error, 'já existe uma transmissão ativa nesta sessão');
    await driver.call('stop_stream');
    const restart = driver.snapshots.length;
    assert.equal((await driver.call('start_stream', startArgs(stream, a.id))).ok, true);
    await driver.waitForLive(restart);
    await driver.call('stop_stream');
    await driver.waitFor((s) => s.state === 'ended');
  });

  test('a viewer already in the room at the start is counted from the first "live" on', { timeout: LIVE_WAIT_MS + 60_000 }, async () => {
    const stream = await createStream();
    const viewer = await startViewer({ url: livekit, token: await viewerToken(stream.slug) });
    try {
      driver?.stop();
      driver = startDriver();
      assert.equal((await driver.call('start_stream', startArgs(stream, a.id))).ok, true);
      const live = await driver.waitForLive();
      assert.equal(live.viewers, 1, live.raw);
      await viewer.waitFor((r) => r.video?.frames > 10, 30_000);
      const from = driver.snapshots.length;
      await viewer.leave();
      await driver.waitFor((s) => s.state === 'live' && s.viewers === 0, from);
    } finally {
      await viewer.leave().catch(() => {});
    }
    await driver.call('stop_stream');
    await driver.waitFor((s) => s.state === 'ended');
  });

  test('a room that cannot be joined reports its failure once, under the session\'s words', { timeout: 60_000 }, async () => {
    // A loopback listener that writes down what reaches it: an address with control characters,
    // aimed at it, must not get there (the handshake would carry the token and the injected lines).
    // Another user's connections are refused: what they send is not the program's.
    const received = [];
    const listener = refuseOtherUsers(net.createServer((socket) => {
      received.push('');
      socket.on('data', (chunk) => { received[received.length - 1] += chunk.toString('latin1'); });
    }));
    await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
    const port = listener.address().port;
    const cases = [
      ['not-a-url', /^conexão com a sala do LiveKit falhou\n\nCaused by:\n    endereço do servidor LiveKit inválido: not-a-url$/],
      [`ws://127.0.0.1\u0000\r\nX-Injected: yes\r\nX-Other: z:${port}`,
        /^conexão com a sala do LiveKit falhou\n\nCaused by:\n    endereço do servidor LiveKit com caractere de controle ou espaço \(posição 14\)$/],
      [`ws://127.0.0.1:${port}/\r\nX-Injected: yes`,
        /^conexão com a sala do LiveKit falhou\n\nCaused by:\n    endereço do servidor LiveKit com caractere de controle ou espaço \(posição \d+\)$/],
    ];
    try {
      for (const [url, words] of cases) {
        const stream = await createStream();
        driver?.stop();
        driver = startDriver();
        const args = startArgs(stream, a.id);
        args.args.livekit_url = url;
        await driver.call('start_stream', args);
        const failed = await driver.waitFor((s) => s.state === 'error');
        assert.match(failed.error, words, JSON.stringify(url));
        assert.equal(failed.error.match(/conex[ãa]o/g).length, 1, failed.error);
        await driver.call('stop_stream');
      }
      assert.deepEqual(received, [], 'nothing reached the listener');
    } finally {
      listener.close();
    }
  });

  // Once the web service has issued the host token it holds the stream live, and nothing would end
  // it: an address that can never work is refused before anything is asked of it.
  test('a LiveKit address that can never work fails before the host token: the web service sees no request', { timeout: 90_000 }, async () => {
    const host = new URL(livekit).host;
    const cases = [
      ['a port out of range', `wss://localhost:99999`, /porta inválida/],
      ['credentials', `wss://user:pw@${host}`, /com credenciais$/],
      ['CR LF', `wss://${host}/\r\nX-Injected: yes`, /caractere de controle/],
      ['NUL', `wss://${host}/\u0000x`, /caractere de controle/],
      ['over 2048 bytes', `wss://${host}/${'a'.repeat(2048)}`, /longo demais/],
    ];
    for (const [name, url, cause] of cases) {
      const stream = await createStream();  // also empties the request log
      driver?.stop();
      driver = startDriver();
      const args = startArgs(stream, a.id);
      args.args.livekit_url = url;
      assert.equal((await driver.call('start_stream', args)).ok, true, name);
      const failed = await driver.waitFor((s) => s.state === 'error');
      assert.match(failed.error, /^conexão com a sala do LiveKit falhou\n\nCaused by:\n    /, name);
      assert.match(failed.error, cause, name);
      const log = (await json('GET', '/__test/requests')).data;
      const ours = (Array.isArray(log) ? log : log.requests).filter((r) => r.path.startsWith(`/api/streams/${stream.slug}/`));
      assert.deepEqual(ours.map((r) => `${r.method} ${r.path}`), [], `${name}: no request about the stream`);
      const record = await json('GET', `/api/streams/${encodeURIComponent(stream.slug)}`);
      assert.notEqual(record.data?.status, 'live', `${name}: the stream is not live on the web service`);
      await driver.call('stop_stream');
    }
  });

  test('a chosen window never becomes the whole screen: minimised it stays the source, closed it is refused', { timeout: LIVE_WAIT_MS + 150_000 }, async () => {
    const xdotool = (...args) => new Promise((resolve, reject) =>
      spawn('xdotool', args.map(String), { stdio: 'ignore' }).on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdotool ${args.join(' ')}: ${code}`)))));
    const c = await startSource({ title: 'Fonte minimizada', size: '480x270', tone: 660 });
    const gone = await startSource({ title: 'Fonte fechada', size: '320x180', tone: 550 });
    try {
      // Closed before the start: the start fails with the page's own words and nothing goes out.
      gone.child.kill();
      await new Promise((resolve) => gone.child.once('exit', resolve));
      driver?.stop();
      driver = startDriver();
      let stream = await createStream();
      await driver.call('start_stream', startArgs(stream, gone.id));
      const refused = await driver.waitFor((s) => s.state === 'error');
      assert.equal(refused.error, 'fonte de captura inválida\n\nCaused by:\n    0: a janela escolhida não existe mais ou não pode ser capturada\n' +
        `    1: window ${gone.id} cannot be captured`);
      await driver.call('stop_stream');

      // Minimised before the start: the stream is of that window, with its program's sound.
      await xdotool('windowminimize', '--sync', c.id);
      stream = await createStream();
      const from = driver.snapshots.length;
      assert.equal((await driver.call('start_stream', startArgs(stream, c.id))).ok, true);
      const live = await driver.waitForLive(from);
      assert.ok(live.width < 1000 && live.height < 600, `the window's size, not the screen's: ${live.width}x${live.height}`);
      assert.equal(live.audio, 'active');
      const viewer = await startViewer({ url: livekit, token: await viewerToken(stream.slug) });
      const heard = await viewer.waitFor((r) => r.audio?.readings > 10, 30_000);
      assert.ok(Math.abs(heard.audio.dominantHz - 660) < 30, `the minimised program's tone only: ${heard.audio.dominantHz} Hz`);
      assert.ok(!(heard.video?.frames > 0), `no picture while minimised: ${JSON.stringify(heard.video)}`);

      // Restored: its pictures arrive, at its size.
      await xdotool('windowactivate', '--sync', c.id);
      const seen = await viewer.waitFor((r) => r.video?.frames > 10, 30_000);
      assert.deepEqual([seen.video.width, seen.video.height], [480, 270]);

      // Minimised during the stream and restored: still that window.
      await xdotool('windowminimize', '--sync', c.id);
      await xdotool('windowactivate', '--sync', c.id);
      const frames = (await viewer.report()).video.frames;
      const again = await viewer.waitFor((r) => r.video?.frames > frames + 10, 30_000);
      assert.deepEqual([again.video.width, again.video.height], [480, 270]);

      // Closed before a switch: refused, and the stream stays on its source.
      const atSwitch = driver.snapshots.length;
      const switched = await driver.call('switch_source', { window_id: gone.id });
      assert.equal(switched.ok, false);
      assert.match(switched.error, /^a janela escolhida não existe mais ou não pode ser capturada/);
      // The statistics tick goes on meanwhile (a snapshot with its `fps`); nothing else comes.
      const since = driver.snapshots.slice(atSwitch).map((s) => s.raw);
      assert.deepEqual(driver.snapshots.slice(atSwitch).filter((s) => typeof s.fps !== 'number' || s.width !== live.width || s.height !== live.height), [],
        `no new source announced: ${JSON.stringify(since)}`);
      const still = (await viewer.report()).video.frames;
      const after = await viewer.waitFor((r) => r.video?.frames > still + 10, 30_000);
      assert.deepEqual([after.video.width, after.video.height], [480, 270], 'never the screen\'s size');
      await viewer.leave();
      await driver.call('stop_stream');
      await driver.waitFor((s) => s.state === 'ended', atSwitch);
    } finally {
      c.child.kill();
      gone.child.kill();
    }
  });

  // Back from the whole screen to a window that another covers in part (as the studio does): the
  // viewer's first picture of it comes as soon for a window that does not change as for a moving
  // one. The still window's program redraws what was covered once its capture starts, and draws
  // nothing after: that drawing alone must bring its first frame, and that one frame must not be
  // lost on its way (a moving window's next frame makes up for a lost one at once). The figures
  // are printed; the bound says only that the still window waits neither for the capture's 2 s
  // redraw limit nor for the video source's idle repeat (1 s).
  test('a switch back to a covered still window reaches the viewer about as soon as one to a moving window', { timeout: LIVE_WAIT_MS + 120_000 }, async () => {
    const xdotool = (...args) => new Promise((resolve, reject) =>
      spawn('xdotool', args.map(String), { stdio: 'ignore' }).on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdotool ${args.join(' ')}: ${code}`)))));
    const still = await startSource({ title: 'Fonte parada', size: '560x315', tone: 330, still: true });
    try {
      // The moving window over the still one's upper left.
      await xdotool('windowmove', '--sync', still.id, 300, 200);
      await xdotool('windowmove', '--sync', a.id, 100, 100);
      await xdotool('windowactivate', '--sync', a.id);
      driver?.stop();
      driver = startDriver();
      const stream = await createStream();
      assert.equal((await driver.call('start_stream', startArgs(stream, still.id))).ok, true);
      const live = await driver.waitForLive();
      assert.deepEqual([live.width, live.height], [560, 314], 'its odd height sent, and shown, one row short');
      const viewer = await startViewer({ url: livekit, token: await viewerToken(stream.slug) });
      await viewer.waitFor((r) => r.video?.width === 560, 30_000);
      const backTo = async (source, width) => {
        assert.equal((await driver.call('switch_source', { window_id: null })).ok, true);
        await viewer.waitFor((r) => r.video?.width === 2560, 20_000);
        await sleep(1500);  // the screen runs, at its frame rate
        const from = driver.snapshots.length;
        const at = Date.now();
        assert.equal((await driver.call('switch_source', { window_id: source.id })).ok, true);
        await viewer.waitFor((r) => r.video?.width === width, 20_000, 10);
        const ms = Date.now() - at;
        // The switch's own snapshot (no statistics yet): a tick of the screen may come before it.
        const shown = await driver.waitFor((s) => s.state === 'live' && s.fps === null, from);
        assert.deepEqual([shown.width, shown.height], [width, source === still ? 314 : 360]);
        return ms;
      };
      const moving = [], idle = [];
      for (let i = 0; i < 3; i++) {
        moving.push(await backTo(a, 640));
        idle.push(await backTo(still, 560));
      }
      const median = (v) => [...v].sort((x, y) => x - y)[1];
      console.log(`# switch back to a window, to the viewer's first picture of it: moving ${moving.join('/')} ms, still ${idle.join('/')} ms`);
      assert.ok(median(idle) < median(moving) + 600, `still ${idle} ms, moving ${moving} ms`);
      await viewer.leave();
      await driver.call('stop_stream');
      await driver.waitFor((s) => s.state === 'ended');
    } finally {
      still.child.kill();
    }
  });

  // Resident memory climbs over the first cycles (the allocator's per-thread arenas fill up to
  // their working size) and then moves up and down within about 20 MiB: the median over cycles
  // 81-100 must be within 24 MiB of the median over cycles 21-40. A per-cycle leak of even
  // 0.5 MiB exceeds that; measured where there is a real interface, 300 cycles level out at 76-95 MiB.
  test('100 start/stop cycles leave no thread or descriptor behind and resident memory stops growing after 20',
    { timeout: LIVE_WAIT_MS + 600_000 }, async () => {
    driver?.stop();
    driver = startDriver();
    const usage = () => {
      const status = readFileSync(`/proc/${driver.child.pid}/status`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
      return { threads: field('Threads'), rssKiB: field('VmRSS'), fds: readdirSync(`/proc/${driver.child.pid}/fd`).length };
    };
    const cycle = async () => {
      const stream = await createStream();  // an ended stream takes no new host
      const from = driver.snapshots.length;
      assert.equal((await driver.call('start_stream', startArgs(stream, a.id))).ok, true);
      await driver.waitForLive(from);
      assert.equal((await driver.call('stop_stream')).ok, true);
      await driver.waitFor((s) => s.state === 'ended', from);
    };
    // Capture threads end at their next frame or wake-up, and the media stack's resolver threads a
    // little later: wait (bounded) until the process is back to its size.
    const settle = async (target) => {
      const deadline = Date.now() + 30_000;
      for (;;) {
        await sleep(1000);
        const now = usage();
        if (!target || (now.threads <= target.threads + 2 && now.fds <= target.fds + 4) || Date.now() > deadline) return now;
      }
    };
    const median = (values) => [...values].sort((x, y) => x - y)[values.length >> 1];
    await cycle();
    await sleep(3000);
    const warm = await settle();
    const started = Date.now();
    const resident = [warm.rssKiB];  // resident[i]: KiB after cycle i + 1
    for (let i = 1; i < 100; i++) {
      await cycle();
      resident.push(usage().rssKiB);
    }
    const seconds = (Date.now() - started) / 1000;
    console.log(`# resident KiB every 10 cycles: ${resident.filter((_, i) => i % 10 === 0).join(' ')} ${resident.at(-1)}`);
    const end = await settle(warm);
    const early = median(resident.slice(20, 40));
    const late = median(resident.slice(80, 100));
    console.log(`# 100 start/stop cycles (${seconds.toFixed(1)} s for 99): threads ${warm.threads} -> ${end.threads}, ` +
      `descriptors ${warm.fds} -> ${end.fds}, resident ${warm.rssKiB} KiB -> ${end.rssKiB} KiB, ` +
      `median resident cycles 21-40 ${early} KiB, 81-100 ${late} KiB`);
    assert.ok(end.threads <= warm.threads + 2, `threads ${warm.threads} -> ${end.threads}`);
    assert.ok(end.fds <= warm.fds + 4, `descriptors ${warm.fds} -> ${end.fds}`);
    assert.ok(late <= early + 24 * 1024, `median resident ${early} KiB (cycles 21-40) -> ${late} KiB (cycles 81-100)`);
  });
});
