// The native stream on the software path against Chromium sharing the same window, into the same
// LiveKit server, watched by the same browser viewer. Per frame rate it prints, for each publisher:
// the frame rate the viewer decodes, the glass-to-glass delay of the clock counter drawn into the
// window (viewer receive time minus the counter's value; median and p95), the publisher's CPU
// seconds per minute and its peak resident memory. Prints figures; asserts nothing.
//   node bench/native_stream.bench.mjs [--seconds 20] [--warmup 5] [--fps 30,60] [--size 1920x1080]
//     [--only native,chromium,studio (any of them)] [--chromium window|synthetic] [--load 0,8,16]
//     [--repeat 1] [--stall-rows yes|no] [--sparse 1000,3000,flash] [--sparse-changes 20] [--moving yes|no]
// --load runs every row once per count of CPU-burning processes (started before the row, stopped
// after it); --repeat runs the whole set that many times. The closing comparison puts the native
// and the Chromium delay of the same frame rate, load and round side by side.
// The source's sound carries 3 kHz bursts at known times; every row also gives the sound's delay at
// the viewer and its offset from the picture's, and after each frame rate's native and Chromium
// rows come the same two with the stack's sound server held up 300 ms (--stall-rows no: without).
// Chromium's sound is what the sound server plays, captured from its default source.
// The third row per frame rate is our own in-browser publisher: the studio page in headed Chromium
// sharing the same window (work profile at 30 fps, gaming at 60).
// --sparse adds, per frame rate, native and Chromium rows of a window still but for a change every
// 1 s, every 3 s or a 200 ms flash every 2 s (see sparse_content.mjs), in a table of their own;
// --moving no leaves the moving window's rows out.
// Every process it starts (browsers, the native program, the busy loops) runs without the right
// to raise its priority, as a user's programs do (see priority.mjs); each row reports the lowest
// nice value and the real-time threads seen among them.
// Needs the local stack's env (tests/stack/start.sh) and the native binaries (VORLUNE_BUILD_DIR,
// default build/).
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { RoomServiceClient } from 'livekit-server-sdk';

import { startSyntheticPublisher, startViewer } from '../viewer/lib.mjs';
import { testRouteHeaders } from '../test/helpers.mjs';
import { nativeBinaries, processCpuSeconds, processMemoryKiB, startDriver, startSource } from './native_driver.mjs';
import { startWindowPublisher, treeMemoryKiB, viewerBrowserPids } from './window_publisher.mjs';
import { startStudioPublisher } from './studio_publisher.mjs';
import { treeCpuSeconds, treePids } from '../viewer/cpu.mjs';
import { runQueueWaitSeconds } from './run_queue.mjs';
import { startCpuLoad } from './cpu_load.mjs';
import { delayFigures, formatComparison, formatTable, perMinute, soundFigures } from './figures.mjs';
import { BURST_PERIOD_MS, STALL_TAIL_MS, formatSoundTable, offerOutputAsMicrophone, soundDelayFigures, stallSoundServer } from './sound_delay.mjs';
import { runWithoutRaisedPriority, watchPriorities } from './priority.mjs';
import { formatSparseTable, measureSparse, SPARSE_KINDS, startSparseSource } from './sparse_content.mjs';

runWithoutRaisedPriority();

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    seconds: { type: 'string', default: '20' },
    warmup: { type: 'string', default: '5' },
    fps: { type: 'string', default: '30,60' },
    size: { type: 'string', default: '1920x1080' },
    only: { type: 'string' },
    chromium: { type: 'string', default: 'window' },
    load: { type: 'string', default: '0' },
    repeat: { type: 'string', default: '1' },
    'stall-rows': { type: 'string', default: 'yes' },
    sparse: { type: 'string', default: '' },
    moving: { type: 'string', default: 'yes' },
    'sparse-changes': { type: 'string', default: '20' },
  },
});
const env = process.env;
const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'VORLUNE_LIVEKIT_WS_URL', 'DISPLAY', 'PULSE_SERVER'].filter((k) => !env[k]);
const buildDir = env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const bins = nativeBinaries(buildDir);
for (const bin of Object.values(bins)) if (!existsSync(bin)) missing.push(`${bin} (build it first)`);
if (missing.length) {
  console.error(`bench: needs ${missing.join(', ')}`);
  process.exit(2);
}

const seconds = Number(values.seconds);
const warmup = Number(values.warmup);
const rates = values.fps.split(',').map(Number);
const loads = values.load.split(',').map(Number);
const repeat = Number(values.repeat);
const stallRows = values['stall-rows'] !== 'no';
const only = values.only ? new Set(values.only.split(',')) : null;
const wanted = (publisher) => !only || only.has(publisher);
const [width, height] = values.size.split('x').map(Number);
const title = 'Vorlune bench source';
const app = env.VORLUNE_APP_URL;
const livekit = env.VORLUNE_LIVEKIT_URL;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (text) => console.error(`# ${text}`);

async function post(pathname, body, headers = {}) {
  const res = await fetch(app + pathname, { method: 'POST', headers: { 'content-type': 'application/json', ...testRouteHeaders(), ...headers }, body: body ? JSON.stringify(body) : undefined });
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new Error(`${pathname}: HTTP ${res.status} ${JSON.stringify(data)}`);
  return data;
}

const rooms = new RoomServiceClient(env.VORLUNE_LIVEKIT_WS_URL.replace(/^ws/, 'http'), env.LIVEKIT_API_KEY, env.LIVEKIT_API_SECRET);

// The codec the server sees on the published video track.
async function publishedCodec(room) {
  try {
    for (const p of await rooms.listParticipants(room)) {
      const video = p.tracks.find((t) => t.type === 1 || t.type === 'VIDEO');
      if (video) return video.mimeType || null;
    }
  } catch {}
  return null;
}

// Watches the room through a browser viewer for warm-up + `seconds`, sampling the publisher's CPU
// and memory with the given readers over the measured window; sender (optional) reads the
// publisher's own outbound RTP counters (framesSent, framesEncoded, totalEncodeTime,
// totalPacketSendDelay, packetsSent), of which the window's differences give sent fps and the
// mean encode time per frame and pacer wait per packet.
// stall: the stack's sound server is held up for a moment a few seconds into the window.
async function measure({ room, viewerToken, cpuSeconds, memory, sender, stall = false, waitSeconds = () => null }) {
  const viewer = await startViewer({ url: livekit, token: viewerToken, readCounter: true, ownSoundClock: true });
  try {
    await viewer.waitFor((r) => r.video?.frames > 0, 30_000);
    await sleep(warmup * 1000);
    const v0 = await viewer.report();
    const r0 = await viewer.receiveReport();
    const f0 = await sender?.();
    const c0 = cpuSeconds();
    const w0 = waitSeconds();
    const t0 = Date.now();
    let peakSampledKiB = 0;
    const sampler = setInterval(() => {
      peakSampledKiB = Math.max(peakSampledKiB, memory().resident);
    }, 500);
    let stallAt = null;
    if (stall) {
      // Between two bursts, so that the stall itself delays none of them.
      await sleep(3000);
      while (Date.now() % BURST_PERIOD_MS < 1200 || Date.now() % BURST_PERIOD_MS > 1800) await sleep(20);
      stallAt = await stallSoundServer();
      if (stallAt == null) log('no sound server of the stack\'s own to hold up: the stall row shows none');
    }
    // A stall row watches long enough after the stall to see whether the sound came back.
    const end = Math.max(t0 + seconds * 1000, stallAt != null ? stallAt + STALL_TAIL_MS : 0);
    await sleep(Math.max(0, end - Date.now()));
    clearInterval(sampler);
    const c1 = cpuSeconds();
    const w1 = waitSeconds();
    const f1 = await sender?.();
    const v1 = await viewer.report();
    const r1 = await viewer.receiveReport();
    const t1 = Date.now();
    const elapsed = (t1 - t0) / 1000;
    const rate = (kind, field, scale = 1) => {
      const a = r0[kind]?.[field];
      const b = r1[kind]?.[field];
      const span = ((r1[kind]?.atMs ?? 0) - (r0[kind]?.atMs ?? 0)) / 1000;
      return a != null && b != null && span > 0 ? Math.round(((b - a) * scale) / span * 10) / 10 : null;
    };
    const mem = memory();
    // How much a counter of the viewer's video receiver grew over the window.
    const grown = (field) => (r0.video?.[field] != null && r1.video?.[field] != null ? r1.video[field] - r0.video[field] : null);
    // The viewer's mean jitter-buffer wait per video frame over the window.
    const buffered = grown('jitterBufferEmitted');
    const bufferedS = grown('jitterBufferDelayS');
    const bufferMs = buffered > 0 && bufferedS != null ? Math.round((bufferedS / buffered) * 10000) / 10 : null;
    const pictureDelay = delayFigures(v1.counters.slice(v0.counters.length));
    // Of that wait, the part the viewer aimed at beyond its own minimum: what keeping the picture
    // in step with the sound added to it.
    const target = grown('jitterBufferTargetDelayS');
    const minimum = grown('jitterBufferMinimumDelayS');
    const syncMs = buffered > 0 && target != null && minimum != null ? Math.round(((target - minimum) / buffered) * 10000) / 10 : null;
    return {
      bufferMs,
      syncMs,
      ...soundFigures(r0.audio, r1.audio),
      ...soundDelayFigures(v1.audio?.sound?.bursts, { from: t0, to: t1, videoDelayMs: pictureDelay.delayMsMedian, stallAt }),
      // Video packets lost and freezes at the viewer over the window: a stall shows here first.
      packetsLost: grown('packetsLost'),
      freezes: grown('freezeCount'),
      receivedSize: v1.video ? `${v1.video.width}x${v1.video.height}` : null,
      decodedFps: Math.round(((v1.video.frames - v0.video.frames) / elapsed) * 10) / 10,
      // The viewer's receiver: frames that arrived and that its decoder produced, beside the
      // frames its page presented (decodedFps), so a slow page does not pass for a slow sender.
      receivedFps: rate('video', 'framesReceived'),
      receiverDecodedFps: rate('video', 'framesDecoded'),
      audioKbps: rate('audio', 'bytesReceived', 8 / 1000),
      sentFps: f0?.framesSent != null && f1?.framesSent != null ? Math.round(((f1.framesSent - f0.framesSent) / elapsed) * 10) / 10 : null,
      ...senderTimes(f0, f1),
      ...pictureDelay,
      cpuSecondsPerMinute: perMinute(c1 - c0, elapsed),
      // ms its threads waited, runnable, for a core per second of the window.
      runQueueMsPerS: w0 != null && w1 != null && elapsed > 0 ? Math.round(((w1 - w0) / elapsed) * 1000) : null,
      peakMemoryMiB: Math.round((mem.peak ?? Math.max(peakSampledKiB, mem.resident)) / 1024),
      codec: await publishedCodec(room),
      errors: v1.errors,
      window: { from: t0, to: t1 },
    };
  } finally {
    await viewer.leave();
  }
}

// Mean encode time per frame and pacer wait per packet (ms) between two outbound RTP readings.
function senderTimes(a, b) {
  const mean = (sum, count) => {
    const n = (b?.[count] ?? 0) - (a?.[count] ?? 0);
    const total = (b?.[sum] ?? NaN) - (a?.[sum] ?? NaN);
    return n > 0 && Number.isFinite(total) ? Math.round((total / n) * 10000) / 10 : null;
  };
  return { encodeMs: mean('totalEncodeTime', 'framesEncoded'), pacerMs: mean('totalPacketSendDelay', 'packetsSent') };
}

// The sparse rows' measure, in place of measure(): the same publisher, a viewer of its own.
function sparseMeasure(source, kind) {
  return async ({ viewerToken, cpuSeconds, sender }) => {
    const viewer = await startViewer({ url: livekit, token: viewerToken, readCounter: true, ownSoundClock: true });
    try {
      const from = Date.now();
      const figures = await measureSparse({ viewer, source, kind, count: Number(values['sparse-changes']), cpuSeconds, sender });
      return { ...figures, window: { from, to: Date.now() } };
    } finally {
      await viewer.leave();
    }
  };
}

async function nativeRun(source, fps, { stall = false, measureWith = measure } = {}) {
  const stream = await post('/api/streams', { mode: 'work', audioRequested: true });
  const driver = startDriver(bins.driver, { ownSession: true });
  try {
    const started = await driver.call('start_stream', {
      args: {
        slug: stream.slug,
        owner_secret: stream.ownerSecret,
        app_url: app,
        livekit_url: livekit,
        fps,
        degradation: 'maintain-resolution',
        window_id: source.id,
        max_bitrate_bps: 8_000_000,
      },
    });
    if (!started.ok) throw new Error(`start_stream: ${JSON.stringify(started.error)}`);
    const live = await driver.waitForLive();
    if (live.hardware_encoder !== false) log('native: the hardware path is in use, not the software path');
    const viewerToken = (await post(`/api/streams/${encodeURIComponent(stream.slug)}/viewer-token`)).token;
    const figures = await measureWith({
      room: stream.slug,
      viewerToken,
      cpuSeconds: () => processCpuSeconds(driver.pid),
      waitSeconds: () => runQueueWaitSeconds([driver.pid]),
      memory: () => processMemoryKiB(driver.pid),
      // The sender's own outbound RTP counts, beside the frames the capture pushed.
      sender: async () => {
        const answer = await driver.call('sender_stats');
        return answer.ok ? answer.value : null;
      },
      stall,
    });
    // The native status ticks: frames captured and pushed per second, averaged over the window.
    const ticks = driver.snapshots.filter((s) => s.state === 'live' && s.fps > 0 && s.at >= figures.window.from && s.at <= figures.window.to);
    figures.pushedFps = ticks.length ? Math.round((ticks.reduce((sum, s) => sum + s.fps, 0) / ticks.length) * 10) / 10 : null;
    await driver.call('stop_stream');
    await driver.waitFor((s) => s.state === 'ended', 10_000).catch(() => {});
    return figures;
  } finally {
    await driver.stop();
  }
}

// Chromium sharing the window itself; where it cannot capture the X window, the synthetic
// publisher (same size, rate and clock counter) stands in, and the figures say so.
async function chromiumRun(fps, { stall = false, measureWith = measure, windowTitle = title } = {}) {
  const room = `bench-chromium-${fps}-${Date.now()}`;
  const token = async (publish) => (await post('/__test/token', { room, publish })).token;
  let publisher = null;
  let how = 'window via getDisplayMedia';
  let undoMicrophone = null;
  if (values.chromium === 'synthetic') how = 'synthetic canvas (asked for)';
  else {
    try {
      undoMicrophone = offerOutputAsMicrophone();
      if (!undoMicrophone) log('chromium: the sound server\'s output could not be offered as a microphone: a tone of its own instead');
      publisher = await startWindowPublisher({ url: livekit, token: await token(true), windowTitle, width, height, fps, ...(undoMicrophone ? { soundFromServer: true } : { toneHz: 440 }) });
      log(`chromium: capturing "${publisher.label}" at ${JSON.stringify(publisher.settings)}`);
    } catch (err) {
      log(`chromium: ${err.message}; using the synthetic publisher instead`);
      how = 'synthetic canvas (window capture failed)';
    }
  }
  if (!publisher) {
    const before = new Set(viewerBrowserPids());
    const synthetic = await startSyntheticPublisher({ url: livekit, token: await token(true), width, height, fps, counter: 'clock', codec: 'h264', toneHz: 440, maxBitrate: 8_000_000 });
    const browserPid = viewerBrowserPids().find((pid) => !before.has(pid)) ?? null;
    publisher = {
      browserPid,
      cpuSeconds: () => treeCpuSeconds(browserPid),
      report: async () => (await synthetic.report()).publish,
      leave: () => synthetic.leave(),
    };
  }
  try {
    const figures = await measureWith({
      room,
      viewerToken: await token(false),
      cpuSeconds: publisher.cpuSeconds,
      waitSeconds: () => (publisher.browserPid ? runQueueWaitSeconds(treePids(publisher.browserPid)) : null),
      memory: () => ({ peak: null, resident: treeMemoryKiB(publisher.browserPid).proportional }),
      sender: () => publisher.report(),
      stall,
    });
    const out = await publisher.report();
    figures.how = how;
    figures.sentSize = out.width ? `${out.width}x${out.height}` : null;
    figures.encoder = out.encoder ?? null;
    figures.qualityLimitation = out.qualityLimitationReason ?? null;
    return figures;
  } finally {
    await publisher.leave();
    undoMicrophone?.();
  }
}

// The studio page publishing the window from Chromium, as a host without the desktop program would.
async function studioRun(fps) {
  const mode = fps > 30 ? 'gaming' : 'work';
  const stream = await post('/api/streams', { mode, audioRequested: false });
  const publisher = await startStudioPublisher({ app, stream, windowTitle: title, position: [width + 40, 40] });
  const sent = [];
  const sampler = setInterval(async () => {
    const value = await publisher.sentFps().catch(() => null);
    if (value) sent.push({ at: Date.now(), value });
  }, 1000);
  try {
    const viewerToken = (await post(`/api/streams/${encodeURIComponent(stream.slug)}/viewer-token`)).token;
    const figures = await measure({
      room: stream.slug,
      viewerToken,
      cpuSeconds: publisher.cpuSeconds,
      memory: () => ({ peak: null, resident: publisher.memoryKiB().proportional }),
    });
    const inWindow = sent.filter((s) => s.at >= figures.window.from && s.at <= figures.window.to).map((s) => s.value);
    figures.sentFps = inWindow.length ? Math.round((inWindow.reduce((a, b) => a + b, 0) / inWindow.length) * 10) / 10 : null;
    figures.how = `studio page, ${mode} profile`;
    figures.sentSize = await publisher.sentSize();
    return figures;
  } finally {
    clearInterval(sampler);
    await publisher.leave();
  }
}

// A row that fails is printed with its error, and the run goes on with the next one. The CPU load
// runs from before the publisher starts until it has stopped.
async function row(publisher, { fps, load, round }, run, into = results) {
  log(`${publisher} at ${fps} fps${load ? `, ${load} busy loops` : ''} …`);
  const burner = startCpuLoad(load, { ownSessions: true });
  const priorities = watchPriorities();
  let figures;
  try {
    figures = await run();
  } catch (err) {
    figures = { failed: err.message };
  } finally {
    await burner.stop();
  }
  Object.assign(figures, priorities.stop());
  delete figures.window;
  into.push({ publisher, fps, load, round, ...figures });
  console.log(JSON.stringify(into.at(-1)));
}

const results = [];
const sparseResults = [];
const sparseKinds = values.sparse ? values.sparse.split(',') : [];
for (const fps of values.moving === 'no' ? [] : rates) {
  const source = await startSource(bins.source, { title, width, height, fps, bursts: BURST_PERIOD_MS, ownSession: true });
  try {
    await sleep(500);
    for (let round = 1; round <= repeat; round++) {
      for (const load of loads) {
        const at = { fps, load, round };
        if (wanted('native')) await row('native (software path)', at, () => nativeRun(source, fps));
        if (wanted('chromium')) await row('chromium', at, () => chromiumRun(fps));
        if (wanted('studio')) await row('our browser publisher', at, () => studioRun(fps));
        if (stallRows && wanted('native')) await row('native, sound server held up', at, () => nativeRun(source, fps, { stall: true }));
        if (stallRows && wanted('chromium')) await row('chromium, sound server held up', at, () => chromiumRun(fps, { stall: true }));
      }
    }
  } finally {
    source.stop();
  }
}
for (const fps of sparseKinds.length ? rates : []) {
  for (const kind of sparseKinds) {
    if (!SPARSE_KINDS[kind]) throw new Error(`--sparse: no kind "${kind}" (${Object.keys(SPARSE_KINDS).join(', ')})`);
    const sparseTitle = `Vorlune sparse source ${kind}`;
    const sparse = await startSparseSource(bins.source, { kind, title: sparseTitle, width, height, ownSession: true });
    try {
      for (let round = 1; round <= repeat; round++) {
        for (const load of loads) {
          const at = { fps, load, round };
          if (wanted('native')) await row('native (software path)', at, () => nativeRun(sparse, fps, { measureWith: sparseMeasure(sparse, kind) }), sparseResults);
          if (wanted('chromium')) await row('chromium', at, () => chromiumRun(fps, { measureWith: sparseMeasure(sparse, kind), windowTitle: sparseTitle }), sparseResults);
        }
      }
    } finally {
      sparse.stop();
    }
  }
}
if (results.length) console.log(formatTable(results, { seconds, width, height }));
if (results.length && wanted('native') && wanted('chromium')) console.log(formatComparison(results.filter((r) => !r.publisher.includes('held up'))));
if (results.length) console.log(formatSoundTable(results));
console.log(formatSparseTable(sparseResults));
process.exit(0);
