// Source switches do not pile up memory in the streaming program: each switch starts capture
// threads anew, and the frames of megabytes they make must not stay behind in the allocator's
// per-thread arenas once they end (before, a few switches left those arenas holding about 100 MB
// with next to nothing in use). A stream switches quickly between a moving window, a still one
// and the screen; the driver's arenas (resident, from /proc/<pid>/smaps) are looked at every six
// switches. The benchmark switch_memory.bench.mjs watches the whole process over half an hour.
import assert from 'node:assert/strict';

import { nativeBinaries, startDriver } from '../bench/native_driver.mjs';
import { processStatus, residentParts } from '../bench/process_memory.mjs';
import { startStormSources } from '../bench/switch_storm.mjs';
import { after, before, describe, step, test } from './bounded.mjs';
import { call, nativeDriverLack, skipForMissing, testRouteHeaders } from './helpers.mjs';

const build = process.env.VORLUNE_BUILD_DIR;
const bins = build && nativeBinaries(build);
const app = process.env.VORLUNE_APP_URL;
const livekit = process.env.VORLUNE_LIVEKIT_URL;

const skip = skipForMissing(nativeDriverLack(bins));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MiB = 1024; // KiB

describe('memory over many source switches', { skip }, () => {
  let sources;
  before(async () => {
    sources = await step('the windows to switch between', () => startStormSources(bins.source));
  });
  after(() => sources?.stop());

  test("over 36 switches the driver's allocator arenas never hold more than 32 MiB", { timeout: 180_000 }, async () => {
    const driver = startDriver(bins.driver);
    try {
      const { status, data: stream } = await call(app, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true }, headers: testRouteHeaders() });
      assert.ok(status >= 200 && status < 300, `/api/streams: ${status}`);
      const args = { slug: stream.slug, owner_secret: stream.ownerSecret, app_url: app, livekit_url: livekit, fps: 30, degradation: 'maintain-resolution', window_id: sources.moving.id, max_bitrate_bps: 4_000_000 };
      assert.deepEqual((await driver.call('start_stream', { args }, 60_000)).ok, true);
      await driver.waitForLive();
      // The screen is the largest picture (the stack's is 2560x1440): every round of three holds it.
      const targets = [sources.still.id, null, sources.moving.id];
      const samples = [];
      for (let i = 0; i < 36; i++) {
        const answer = await driver.call('switch_source', { window_id: targets[i % 3] }, 60_000);
        assert.equal(answer.ok, true, `switch ${i + 1}: ${JSON.stringify(answer.error)}`);
        await sleep(700);
        if ((i + 1) % 6 === 0) samples.push({ switches: i + 1, arenas: residentParts(driver.pid).arenas, rss: processStatus(driver.pid).rss });
      }
      const figures = samples.map((s) => `${s.switches}: arenas ${Math.round(s.arenas / MiB)} MiB, RSS ${Math.round(s.rss / MiB)} MiB`).join('; ');
      console.log(`# after switches ${figures}`);
      // What lives in them is small (a frame of the screen alone is 5.5 MB): some 7 MiB here.
      const most = Math.max(...samples.map((s) => s.arenas));
      assert.ok(most < 32 * MiB, `the arenas held up to ${Math.round(most / MiB)} MiB (${figures})`);
      assert.equal((await driver.call('stop_stream', {}, 30_000)).ok, true);
    } finally {
      await driver.stop();
    }
  });
});
