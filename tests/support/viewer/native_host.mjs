// A stream hosted by the real native side for tests and benchmarks of the viewer page: a stream
// record at the stand-in, the in-process command dispatcher (vorlune_stream_driver) publishing a
// test window with its tone into the stack's LiveKit server, and the server's view of who is in the
// room.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { RoomServiceClient } from 'livekit-server-sdk';

import { nativeBinaries, startDriver, startSource } from '../bench/native_driver.mjs';
import { call } from '../test/helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = process.env;

export const binaries = nativeBinaries(env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build'));

/** What a test or benchmark needs before it can host: the names missing, or an empty list. */
export function missingForNativeHost() {
  const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'VORLUNE_LIVEKIT_WS_URL', 'LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'DISPLAY', 'PULSE_SERVER'].filter(
    (k) => !env[k],
  );
  for (const bin of Object.values(binaries)) if (!existsSync(bin)) missing.push(`${bin} (build first)`);
  return missing;
}

async function stand(method, pathname, json) {
  const res = await call(env.VORLUNE_APP_URL, method, pathname, json === undefined ? {} : { json });
  if (res.status >= 300) throw new Error(`${method} ${pathname}: ${res.status} ${res.text}`);
  return res.data;
}

/** The stand-in's test hooks. */
export const standin = {
  reset: () => stand('POST', '/__test/reset'),
  fail: (rule) => stand('POST', '/__test/fail', rule),
  requests: () => stand('GET', '/__test/requests'),
  /** A stream with any record fields (title, status, expiresAt, maxViewers), owner secret included. */
  stream: (record = {}) => stand('POST', '/__test/streams', { audioRequested: true, ...record }),
};

/** A window that draws the clock counter and plays its tone; resolves once mapped. */
export function startTestWindow({ title = 'Vorlune viewer source', width = 640, height = 360, fps = 30, tone = 440 } = {}) {
  return startSource(binaries.source, { title, width, height, fps, tone });
}

/** Starts the native publisher on the window for the stream and resolves once it is live. */
export async function startNativeHost(stream, windowId, { fps = 30 } = {}) {
  const driver = startDriver(binaries.driver);
  const started = await driver.call('start_stream', {
    args: {
      slug: stream.slug,
      owner_secret: stream.ownerSecret,
      app_url: env.VORLUNE_APP_URL,
      livekit_url: env.VORLUNE_LIVEKIT_URL,
      fps,
      degradation: 'maintain-resolution',
      window_id: windowId,
      max_bitrate_bps: 8_000_000,
    },
  });
  if (!started.ok) {
    await driver.stop();
    throw new Error(`start_stream: ${JSON.stringify(started.error)}`);
  }
  const live = await driver.waitFor((s) => s.state === 'live' || s.state === 'error');
  if (live.state === 'error') {
    await driver.stop();
    throw new Error(`native stream failed: ${live.error}`);
  }
  return {
    driver,
    stream,
    async stop() {
      await driver.call('stop_stream');
      await driver.waitFor((s) => s.state === 'ended', 10_000).catch(() => {});
      await driver.stop();
    },
  };
}

const rooms = () => new RoomServiceClient(env.VORLUNE_LIVEKIT_WS_URL.replace(/^ws/, 'http'), env.LIVEKIT_API_KEY, env.LIVEKIT_API_SECRET);

/** Everyone in the room as the server sees them; none where the room does not exist (any other
 * error of the room service is thrown, never taken for an empty room). */
export async function roomParticipants(room, service = rooms()) {
  try {
    return await service.listParticipants(room);
  } catch (err) {
    if (/does not exist|not found/i.test(String(err?.message)) || err?.status === 404) return [];
    throw err;
  }
}

/** The identities in the room that may not publish: its viewers, as the server sees them. */
export async function viewersInRoom(room) {
  return (await roomParticipants(room)).filter((p) => !p.permission?.canPublish).map((p) => p.identity);
}
