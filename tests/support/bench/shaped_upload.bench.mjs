// The native stream and Chromium (livekit-client) over a shaped upload, in the same run: each
// publisher in a network of its own joined to the stack's by a veth pair (shaped_link.mjs), its
// egress limited by a token bucket and the server's ingress losing UDP at random; a browser viewer
// on the stack's side, whose own link is loopback. Prints figures; asserts nothing.
//   node bench/shaped_upload.bench.mjs [--conditions loss2,cap2500,cap1200,step] [--only native,chromium]
//     [--seconds 20] [--warmup 5] [--fps 30] [--size 1920x1080] [--noise 480x270]
//     [--degradation maintain-resolution|maintain-framerate] [--json]
// Conditions: loss2: 2 % of the UDP reaching the server dropped, no cap; cap2500, cap1200: the
// upload limited to that many kbit/s; step: 8 Mbit/s, then 1.5 Mbit/s for --step-seconds (20),
// then no cap for as long again. The loss row publishes with "maintain-resolution", the cap and
// step rows with "maintain-framerate", unless --degradation names one for all. --json prints the
// rows' JSON lines only (for the tests that hold the behaviour).
// Runs itself in namespaces of its own (root only) and starts a stack of its own there; needs the
// native binaries (VORLUNE_BUILD_DIR, default build/).
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { runOnServerSide, startShapedSetup } from './shaped_link.mjs';
import { runWithoutRaisedPriority } from './priority.mjs';

runOnServerSide();
runWithoutRaisedPriority();

const { startViewer } = await import('../viewer/lib.mjs');
const { nativeBinaries, startDriver, startSource } = await import('./native_driver.mjs');
const { startWindowPublisher } = await import('./window_publisher.mjs');
const { delayFigures, soundFigures } = await import('./figures.mjs');
const { formatShapedTable, stepFigures } = await import('./shaped_figures.mjs');
const { TEST_SECRET_HEADER } = await import('../standin/app.mjs');

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    conditions: { type: 'string', default: 'loss2,cap2500,cap1200,step' },
    only: { type: 'string' },
    seconds: { type: 'string', default: '20' },
    warmup: { type: 'string', default: '5' },
    'step-seconds': { type: 'string', default: '20' },
    fps: { type: 'string', default: '30' },
    size: { type: 'string', default: '1920x1080' },
    noise: { type: 'string', default: '480x270' },
    degradation: { type: 'string' },
    json: { type: 'boolean', default: false },
  },
});
const buildDir = process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const bins = nativeBinaries(buildDir);
for (const bin of Object.values(bins)) {
  if (!existsSync(bin)) {
    console.error(`bench: needs ${bin} (build it first)`);
    process.exit(2);
  }
}

const CONDITIONS = {
  loss2: { label: '2 % loss', lossPct: 2, degradation: 'maintain-resolution' },
  cap2500: { label: '2.5 Mbit/s cap', rateKbit: 2500, degradation: 'maintain-framerate' },
  cap1200: { label: '1.2 Mbit/s cap', rateKbit: 1200, degradation: 'maintain-framerate' },
  step: { label: '8 -> 1.5 Mbit/s -> no cap', rateKbit: 8000, step: { rateKbit: 1500 }, degradation: 'maintain-framerate' },
};
const conditions = values.conditions.split(',').map((name) => {
  if (!CONDITIONS[name]) {
    console.error(`bench: no condition ${name} (${Object.keys(CONDITIONS).join(', ')})`);
    process.exit(2);
  }
  return { name, ...CONDITIONS[name] };
});
const only = values.only ? new Set(values.only.split(',')) : null;
const publishers = ['native', 'chromium'].filter((p) => !only || only.has(p));
const seconds = Number(values.seconds);
const warmup = Number(values.warmup);
const stepSeconds = Number(values['step-seconds']);
const fps = Number(values.fps);
const [width, height] = values.size.split('x').map(Number);
const title = 'Vorlune shaped source';
const MAX_BITRATE = 8_000_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (text) => {
  if (!values.json) console.error(`# ${text}`);
};

const setup = await startShapedSetup();
const { link } = setup;
// The stack's env for everything started from here (browsers, the source, the driver).
Object.assign(process.env, setup.stack.env);
const env = process.env;
const app = env.VORLUNE_APP_URL;
const livekit = env.VORLUNE_LIVEKIT_URL;

// The stack's test routes take its own secret (this stack's, not the one of the caller's env
// that the tests' helpers read when loaded).
async function post(pathname, body, headers = {}) {
  const secret = { [TEST_SECRET_HEADER]: env.VORLUNE_STANDIN_TEST_SECRET };
  const res = await fetch(app + pathname, { method: 'POST', headers: { 'content-type': 'application/json', ...secret, ...headers }, body: body ? JSON.stringify(body) : undefined });
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new Error(`${pathname}: HTTP ${res.status} ${JSON.stringify(data)}`);
  return data;
}

// The publisher's own outbound RTP counters and the viewer's inbound ones, sampled every second
// over warm-up and window, beside the link's drop counters. For the step, the link changes on
// its schedule meanwhile.
async function measure({ viewerToken, sender, condition }) {
  const viewer = await startViewer({ url: livekit, token: viewerToken, readCounter: true, ownSoundClock: true });
  const samples = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const at = Date.now();
      const out = await sender().catch(() => null);
      if (out) samples.push({ at, ...out });
      await sleep(Math.max(0, at + 1000 - Date.now()));
    }
  })();
  try {
    await viewer.waitFor((r) => r.video?.frames > 0, 30_000);
    await sleep(warmup * 1000);
    const v0 = await viewer.report();
    const r0 = await viewer.receiveReport();
    const l0 = link.counters();
    const f0 = await sender();
    const t0 = Date.now();
    let marks = null;
    if (condition.step) {
      // A few seconds at the first rate, then the step, then the lift; the window covers it all.
      await sleep(5000);
      const drop = Date.now();
      link.shape({ rateKbit: condition.step.rateKbit });
      await sleep(stepSeconds * 1000);
      const lift = Date.now();
      link.shape({});
      await sleep(stepSeconds * 1000);
      marks = { from: t0, drop, lift, to: Date.now() };
    } else {
      await sleep(seconds * 1000);
    }
    const f1 = await sender();
    const l1 = link.counters();
    const v1 = await viewer.report();
    const r1 = await viewer.receiveReport();
    const t1 = Date.now();
    const elapsed = (t1 - t0) / 1000;
    const grownOf = (a, b) => (field) => (a?.[field] != null && b?.[field] != null ? b[field] - a[field] : null);
    const sent = grownOf(f0, f1);
    const seen = grownOf(r0.video, r1.video);
    const perSecond = (n, scale = 1) => (n != null && elapsed > 0 ? Math.round(((n * scale) / elapsed) * 10) / 10 : null);
    const kbps = (bytes) => (bytes != null && elapsed > 0 ? Math.round((bytes * 8) / elapsed / 1000) : null);
    const targets = samples.filter((s) => s.at >= t0 && s.at <= t1 && s.targetBitrate > 0).map((s) => s.targetBitrate);
    const lost = seen('packetsLost');
    const received = seen('packetsReceived');
    const counters = v1.counters.slice(v0.counters.length);
    const figures = {
      sentKbps: kbps(sent('bytesSent') != null ? sent('bytesSent') + (sent('headerBytesSent') ?? 0) : null),
      rtxKbps: kbps(sent('retransmittedBytesSent')),
      targetKbps: targets.length ? Math.round(targets.reduce((a, b) => a + b, 0) / targets.length / 1000) : null,
      sentFps: perSecond(sent('framesSent')),
      receivedFps: perSecond(seen('framesReceived')),
      decodedFps: perSecond(seen('framesDecoded')),
      receivedSize: r1.video?.frameWidth ? `${r1.video.frameWidth}x${r1.video.frameHeight}` : null,
      sentSize: f1?.width ? `${f1.width}x${f1.height}` : null,
      freezes: seen('freezeCount'),
      frozenS: seen('totalFreezesDuration') != null ? Math.round(seen('totalFreezesDuration') * 10) / 10 : null,
      ...delayFigures(counters),
      // What the server reported lost before repair (the publisher's remote-inbound-rtp).
      serverLost: sent('remotePacketsLost'),
      nacks: sent('nackCount'),
      plis: sent('pliCount'),
      // Video packets the viewer never got: what the server could not repair (the viewer's own
      // link is loopback and loses nothing).
      unrepaired: lost,
      unrepairedPct: lost != null && received ? Math.round((lost / (lost + received)) * 1e5) / 1e3 : null,
      videoPackets: received,
      linkLost: l1.lost - l0.lost,
      linkQueueDropped: l1.queueDropped - l0.queueDropped,
      ...soundFigures(r0.audio, r1.audio),
      seconds: Math.round(elapsed),
      errors: v1.errors,
    };
    if (marks) {
      const timeline = samples.filter((s) => s.at >= t0 && s.at <= t1);
      Object.assign(figures, stepFigures({ counters, targets: timeline.map((s) => ({ at: s.at, kbps: s.targetBitrate / 1000 })), marks, stepKbps: condition.step.rateKbit }));
    }
    return figures;
  } finally {
    sampling = false;
    await sampler;
    await viewer.leave();
  }
}

async function nativeRun(source, condition, degradation) {
  const stream = await post('/api/streams', { mode: 'work', audioRequested: true });
  const driver = startDriver(bins.driver, { ownSession: true, inNetwork: link.inNetwork });
  try {
    const started = await driver.call('start_stream', {
      args: {
        slug: stream.slug,
        owner_secret: stream.ownerSecret,
        app_url: app,
        livekit_url: livekit,
        fps,
        degradation,
        window_id: source.id,
        max_bitrate_bps: MAX_BITRATE,
      },
    });
    if (!started.ok) throw new Error(`start_stream: ${JSON.stringify(started.error)}`);
    await driver.waitForLive();
    const viewerToken = (await post(`/api/streams/${encodeURIComponent(stream.slug)}/viewer-token`)).token;
    const figures = await measure({
      viewerToken,
      condition,
      sender: async () => {
        const answer = await driver.call('sender_stats');
        return answer.ok ? answer.value : null;
      },
    });
    await driver.call('stop_stream');
    await driver.waitFor((s) => s.state === 'ended', 10_000).catch(() => {});
    return figures;
  } finally {
    await driver.stop();
  }
}

async function chromiumRun(condition, degradation) {
  const room = `shaped-chromium-${condition.name}-${Date.now()}`;
  const token = async (publish) => (await post('/__test/token', { room, publish })).token;
  const publisher = await startWindowPublisher({
    url: livekit,
    token: await token(true),
    windowTitle: title,
    width,
    height,
    fps,
    toneHz: 440,
    maxBitrate: MAX_BITRATE,
    degradation,
    chromiumPath: link.chromiumPath,
    reach: (port) => link.relay({ host: '127.0.0.1', port }),
  });
  try {
    return await measure({ viewerToken: await token(false), condition, sender: () => publisher.report() });
  } finally {
    await publisher.leave();
  }
}

const results = [];
const source = await startSource(bins.source, { title, width, height, fps, noise: values.noise, ownSession: true });
try {
  await sleep(500);
  for (const condition of conditions) {
    const degradation = values.degradation ?? condition.degradation;
    for (const publisher of publishers) {
      log(`${publisher}, ${condition.label}, ${degradation} …`);
      link.shape({ rateKbit: condition.rateKbit ?? null, lossPct: condition.lossPct ?? 0 });
      let figures;
      try {
        figures = publisher === 'native' ? await nativeRun(source, condition, degradation) : await chromiumRun(condition, degradation);
      } catch (err) {
        figures = { failed: err.message };
      } finally {
        link.shape({});
      }
      results.push({ publisher, condition: condition.name, label: condition.label, degradation, fps, ...figures });
      console.log(JSON.stringify(results.at(-1)));
    }
  }
} finally {
  source.stop();
  await setup.close();
}
if (!values.json) console.log(formatShapedTable(results, { width, height, fps, noise: values.noise }));
process.exit(0);
