// Source switches as fast as a host can make them: the in-process dispatcher (vorlune_stream_driver)
// goes through rounds of start/stop cycles, each with a run of switches between a moving window, a
// still window and the screen, with short pauses (now and then a longer one). A round is one driver
// process; it crashed when that process died of a signal or ended with another code than 0, at any
// point, its exit included. Shared by the switch-storm test and its benchmark.

import { spawnInOwnHome } from '../browsers/home.mjs';
import { call, testRouteHeaders } from '../test/helpers.mjs';
import { LIVE_WAIT_MS } from '../test/session_bounds.mjs';
import { startDriver, startSource, windowOnceMapped } from './native_driver.mjs';

// A window that draws only when exposed, as an idle program's; resolves once mapped.
export function startStillSource(bin, { title, width, height, tone = 330 }) {
  const child = spawnInOwnHome('still-source', bin, ['--title', title, '--size', `${width}x${height}`, '--tone', String(tone), '--still'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return windowOnceMapped(child, title);
}

// Both windows of a storm.
export async function startStormSources(bin) {
  const moving = await startSource(bin, { title: 'Vorlune switch storm, moving', width: 640, height: 360, fps: 30, tone: 440 });
  try {
    const still = await startStillSource(bin, { title: 'Vorlune switch storm, still', width: 560, height: 315 });
    return { moving, still, stop: () => (moving.stop(), still.stop()) };
  } catch (e) {
    moving.stop();
    throw e;
  }
}

// A small seeded generator, so that a run's pauses can be replayed from its seed.
export function pauses(seed) {
  let state = seed >>> 0 || 1;
  const next = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 2 ** 32;
  };
  // Mostly 0-60 ms; one in eight up to 700 ms.
  return () => (next() < 0.125 ? Math.floor(next() * 700) : Math.floor(next() * 61));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function createStream(app) {
  const { status, data } = await call(app, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true }, headers: testRouteHeaders() });
  if (status < 200 || status >= 300) throw new Error(`/api/streams: ${status} ${JSON.stringify(data)}`);
  return data;
}

// SIGKILL is the stop's own, 5 s after stdin closed: a process that did not exit.
const crashText = (status) =>
  status.signal === 'SIGKILL' ? 'no exit within 5 s of its input closing' : status.signal ? `killed by ${status.signal}` : `exit code ${status.code}`;

// One driver process through `cycles` × (start, live, `switches` switches, stop, ended), then its
// exit. Resolves with { crashed, crash, switches, refused, errors }: `crash` tells how it died and
// its stderr's tail; `errors` are failures that are no crash (an answer refused, a wait run out).
export async function stormRound({ driverBin, sources, app, livekit, cycles, switches, nextPause }) {
  const driver = startDriver(driverBin);
  const targets = [sources.moving.id, sources.still.id, null];
  const out = { crashed: false, crash: null, switches: 0, refused: [], errors: [] };
  const died = () => driver.status && (driver.status.signal || driver.status.code !== 0);
  try {
    for (let cycle = 0; cycle < cycles && !driver.status; cycle++) {
      const stream = await createStream(app);
      const args = { slug: stream.slug, owner_secret: stream.ownerSecret, app_url: app, livekit_url: livekit, fps: 30, degradation: 'maintain-resolution', window_id: sources.moving.id, max_bitrate_bps: 4_000_000 };
      const started = await driver.call('start_stream', { args }, 60_000);
      if (!started.ok) {
        out.errors.push(`start_stream: ${started.error}`);
        break;
      }
      const from = driver.snapshots.length;
      const live = await driver.waitFor((s, i) => i >= from && (s.state === 'live' || s.state === 'error'), LIVE_WAIT_MS, 'the session live');
      if (live.state === 'error') {
        out.errors.push(`the session failed instead of going live: ${live.error}`);
        break;
      }
      let at = 0;
      for (let i = 0; i < switches && !driver.status; i++) {
        at = (at + 1 + (nextPause() % 2)) % targets.length; // never the source already shown
        const answer = await driver.call('switch_source', { window_id: targets[at] }, 30_000);
        out.switches++;
        if (!answer.ok) out.refused.push(answer.error);
        await sleep(nextPause());
      }
      if (driver.status) break;
      const beforeStop = driver.snapshots.length;
      const stopped = await driver.call('stop_stream', {}, 30_000);
      if (!stopped.ok) out.errors.push(`stop_stream: ${stopped.error}`);
      else await driver.waitFor((s, i) => i >= beforeStop && s.state === 'ended', 30_000, 'the stream ended');
    }
  } catch (e) {
    if (!died()) out.errors.push(e.message);
  } finally {
    await driver.stop();
  }
  if (died()) {
    out.crashed = true;
    out.crash = `${crashText(driver.status)}\n${driver.stderr()}`;
  }
  return out;
}
