// The native publisher's sound as a viewer hears it: through the command dispatcher driven
// in-process (vorlune_stream_driver), X11 and PulseAudio capture of a test program, the real
// LiveKit server and a Chromium viewer. Stereo stays stereo at the bit rate set, and a sound
// server held up for a moment leaves no delay behind.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { windowOnceMapped } from '../bench/native_driver.mjs';
import { spawnInOwnHome } from '../browsers/home.mjs';
import { startViewer } from '../viewer/lib.mjs';
import { after, describe, test } from './bounded.mjs';
import { call, skipForMissing, until } from './helpers.mjs';
import { LIVE_WAIT_MS, stderrTail } from './session_bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const driverBin = path.join(build, 'tests/e2e/vorlune_stream_driver');
const sourceBin = path.join(build, 'tests/e2e/vorlune_test_source');
const app = process.env.VORLUNE_APP_URL;
const livekit = process.env.VORLUNE_LIVEKIT_URL;
// The stack's own sound server, by its process group (none when the stack uses the desktop's).
const pulseGroupFile = process.env.VORLUNE_STACK_STATE && path.join(process.env.VORLUNE_STACK_STATE, 'pids/pulse.pid');

const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'DISPLAY', 'PULSE_SERVER'].filter((k) => !process.env[k]);
if (!existsSync(driverBin) || !existsSync(sourceBin)) missing.push(`${driverBin} and ${sourceBin} (build first)`);
const skip = skipForMissing(missing.length && `needs ${missing.join(', ')}`);
const noOwnPulse = skipForMissing(!skip && !(pulseGroupFile && existsSync(pulseGroupFile)) && 'needs the stack\'s own PulseAudio (VORLUNE_STACK_STATE/pids/pulse.pid)');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const BURST_PERIOD_MS = 3000;

function startSource(title, args) {
  const child = spawnInOwnHome('test-source', sourceBin, ['--title', title, '--size', '320x180', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  return windowOnceMapped(child, title);
}

// A stream of the window, live, with one viewer in the room.
async function streamWith(windowId) {
  await call(app, 'POST', '/__test/reset');
  const stream = (await call(app, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } })).data;
  const child = spawnInOwnHome('stream-driver', driverBin, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const stderr = stderrTail(child.stderr);
  const snapshots = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.event === 'publisher://snapshot') snapshots.push(msg.payload);
  });
  const driver = { stop: () => (child.stdin.end(), child.kill()) };
  try {
    child.stdin.write(JSON.stringify({ id: 1, cmd: 'start_stream', payload: { args: {
      slug: stream.slug, owner_secret: stream.ownerSecret, app_url: app, livekit_url: livekit, fps: 30,
      degradation: 'maintain-resolution', window_id: windowId, max_bitrate_bps: 2_000_000 } } }) + '\n');
    const live = await until('the session live', async () => snapshots.find((s) => s.state === 'live' || s.state === 'error'),
      { timeoutMs: LIVE_WAIT_MS, intervalMs: 50, seen: () => ({ snapshots: snapshots.slice(-3), stderr: stderr() }) });
    assert.equal(live.state, 'live', live.error);
    assert.equal(live.audio, 'active');
    const { token } = (await call(app, 'POST', `/api/streams/${encodeURIComponent(stream.slug)}/viewer-token`)).data;
    driver.viewer = await startViewer({ url: livekit, token, ownSoundClock: true });
    return driver;
  } catch (err) {
    driver.stop();
    throw err;
  }
}

// The viewer's audio bytes over `ms`, as kbit/s of payload.
async function audioKbps(viewer, ms) {
  const bytes = async () => (await viewer.receiveReport()).audio?.bytesReceived ?? 0;
  const b0 = await bytes();
  const t0 = Date.now();
  await sleep(ms);
  return ((await bytes()) - b0) * 8 / (Date.now() - t0);
}

// How far apart the channels are in a half-second slot: 1 when the left holds only the low tone
// and the right only the high one, 0 when both hold the same.
function separation({ l, r }) {
  const left = (l[0] - l[1]) / (l[0] + l[1]);
  const right = (r[1] - r[0]) / (r[0] + r[1]);
  return Math.min(left, right);
}

describe('native sound', { skip }, () => {
  const open = [];
  after(async () => {
    for (const o of open.reverse()) await o();
  });

  // Two steady sources: the same tone on both channels (where the encoder of old fell to half its
  // rate after a few seconds), and a tone of its own on each (where its channels ran together).
  test('a steady tone keeps the bit rate set, and a 440 Hz left / 660 Hz right source stays stereo at the viewer',
    { timeout: LIVE_WAIT_MS + 180_000 }, async (t) => {
      for (const { title, args, stereo } of [
        { title: 'Fonte de um tom', args: ['--tone', '440'], stereo: false },
        { title: 'Fonte estéreo', args: ['--tone', '440', '--tone-right', '660'], stereo: true },
      ]) {
        const source = await startSource(title, args);
        open.push(() => source.child.kill());
        const driver = await streamWith(source.id);
        const { viewer } = driver;
        try {
          // From the first sound on: on two busy cores a capture may take seconds to start.
          const loud = (r) => (r.audio?.sound?.slots ?? []).filter((x) => x.l[0] + x.l[1] > 1e-5).length;
          await viewer.waitFor((r) => loud(r) > 2, 45_000, 250, `${title}: sound at the viewer`);
          await sleep(4000);
          const rates = [];
          for (let i = 0; i < 3; i++) rates.push(Math.round(await audioKbps(viewer, 3000)));
          const { slots } = (await viewer.report()).audio.sound;
          const heard = slots.slice(-24, -1).filter((s) => s.l[0] + s.l[1] > 1e-5);
          assert.ok(heard.length >= 15, `${title}: sound in the last ${heard.length} of 23 half-seconds`);
          const apart = heard.map((s) => Math.round(separation(s) * 1000) / 1000);
          t.diagnostic(`${title}: kbit/s per 3 s from 4 s on: ${rates.join(' ')}${stereo ? `; separation per half-second: ${apart.join(' ')}` : ''}`);
          // The publication sets 48 kbit/s; Opus's own frame overhead aside, a steady tone gets it.
          assert.ok(Math.min(...rates) >= 40, `${title}: sound at the viewer, kbit/s per 3 s: ${rates.join(' ')}`);
          if (stereo) assert.ok(Math.min(...apart) > 0.95, `${title}: left/right separation per half-second: ${apart.join(' ')}`);
        } finally {
          await viewer.leave();
          driver.stop();
          source.child.kill();
        }
      }
    });

  test('after the sound server is held up for 300 ms, twice, the sound\'s delay up to the viewer\'s receiver is back within 5 s',
    { skip: noOwnPulse, timeout: LIVE_WAIT_MS + 180_000 }, async (t) => {
      const group = Number(readFileSync(pulseGroupFile, 'utf8').trim());
      assert.ok(group > 1, `the sound server's group: ${group}`);
      const source = await startSource('Fonte com pulsos', ['--tone', '440', '--bursts', String(BURST_PERIOD_MS)]);
      open.push(() => source.child.kill());
      const driver = await streamWith(source.id);
      open.push(async () => (await driver.viewer.leave(), driver.stop()));
      const { viewer } = driver;
      // The viewer's mean jitter-buffer wait per sound sample, each second: what the viewer's
      // receiver holds is its own (it grows with the jitter of a busy machine, and shrinks slowly),
      // the rest of the delay is the sender's and the network's.
      const buffered = [];
      let last = null;
      const sampler = setInterval(async () => {
        const a = (await viewer.receiveReport().catch(() => null))?.audio;
        if (a && last && a.jitterBufferEmitted > last.jitterBufferEmitted)
          buffered.push({ at: Date.now(), ms: Math.round(((a.jitterBufferDelayS - last.jitterBufferDelayS) / (a.jitterBufferEmitted - last.jitterBufferEmitted)) * 1000) });
        last = a;
      }, 1000);
      open.push(() => clearInterval(sampler));
      const bufferAt = (at) => buffered.find((b) => b.at >= at)?.ms ?? null;
      const delays = async () => (await viewer.report()).audio?.sound?.bursts.map((at) => ({ at, delay: at % BURST_PERIOD_MS })) ?? [];
      await until('three bursts heard', async () => (await delays()).length >= 3 || null, { timeoutMs: 45_000, intervalMs: 250 });
      // The start's own delay settles first (on two busy cores it falls for some seconds).
      await sleep(4 * BURST_PERIOD_MS);
      const stalls = [];
      for (let i = 0; i < 2; i++) {
        // Held up between two bursts, so that the stall itself delays none of them.
        while (Date.now() % BURST_PERIOD_MS < 1200 || Date.now() % BURST_PERIOD_MS > 1800) await sleep(20);
        stalls.push(Date.now());
        process.kill(-group, 'SIGSTOP');
        await sleep(300);
        process.kill(-group, 'SIGCONT');
        await sleep(5000 + 4 * BURST_PERIOD_MS);
      }
      await sleep(1500);
      const all = (await delays()).map((b) => ({ ...b, sent: bufferAt(b.at) == null ? null : b.delay - bufferAt(b.at) }));
      const show = all.map((b) => `${b.delay}/${b.sent ?? '-'}${stalls.some((s) => b.at > s && b.at < s + 5000) ? '*' : ''}`).join(' ');
      t.diagnostic(`per burst, ms: delay at the viewer / less the viewer's buffer (* within 5 s of a stall): ${show}`);
      const baseline = all.filter((b) => b.at < stalls[0] && b.sent != null).slice(-3);
      assert.equal(baseline.length, 3, `bursts before the stall: ${show}`);
      const base = Math.max(...baseline.map((b) => b.sent));
      for (const s of stalls) {
        const settled = all.filter((b) => b.at > s + 5000 && b.at < s + 5000 + 4 * BURST_PERIOD_MS && b.sent != null);
        assert.ok(settled.length >= 2, `bursts 5 s after the stall at ${s}: ${show}`);
        // The median, as the viewer's buffer is read as a mean over a second: on a busy machine one
        // burst's share of it can be off by a few hundred ms.
        const median = settled.map((b) => b.sent).sort((x, y) => x - y)[Math.floor(settled.length / 2)];
        assert.ok(median <= base + 60, `median ${median} ms against ${base} before the stall (${show})`);
      }
    });
});
