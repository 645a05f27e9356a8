// Baseline figures of the browser LiveKit client as a publisher, for comparison with the native
// client: CPU of the publishing browser, received frame rate and glass-to-glass latency of the
// frame counter (clock values), per picture size and rate.
//   node bench/browser_publisher.mjs [--seconds 10] [--codec h264] [1280x720@30 1920x1080@30 …]
// Needs the local stack's env (tests/stack/start.sh).
import { parseArgs } from 'node:util';

import { parseSynthetic, startSyntheticPublisher, startViewer } from '../viewer/lib.mjs';
import { testRouteHeaders } from '../test/helpers.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { seconds: { type: 'string', default: '10' }, codec: { type: 'string', default: 'h264' }, warmup: { type: 'string', default: '4' } },
});
const env = process.env;
if (!env.VORLUNE_APP_URL || !env.VORLUNE_LIVEKIT_URL) {
  console.error('bench: the local stack is not running (VORLUNE_APP_URL / VORLUNE_LIVEKIT_URL missing)');
  process.exit(2);
}
const seconds = Number(values.seconds);
const warmup = Number(values.warmup);
const configs = positionals.length ? positionals : ['1280x720@30', '1920x1080@30', '1920x1080@60'];

async function token(room, publish) {
  const res = await fetch(`${env.VORLUNE_APP_URL}/__test/token`, { method: 'POST', headers: testRouteHeaders(), body: JSON.stringify({ room, publish }) });
  return (await res.json()).token;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : null);

for (const config of configs) {
  const { width, height, fps } = parseSynthetic(config);
  const room = `bench-${Date.now()}`;
  const publisher = await startSyntheticPublisher({ url: env.VORLUNE_LIVEKIT_URL, token: await token(room, true), width, height, fps, counter: 'clock', codec: values.codec, toneHz: 440 });
  const viewer = await startViewer({ url: env.VORLUNE_LIVEKIT_URL, token: await token(room, false), readCounter: true });
  try {
    await viewer.waitFor((r) => r.video?.frames > 0, 30_000);
    await sleep(warmup * 1000);
    const p0 = await publisher.report();
    const v0 = await viewer.report();
    await sleep(seconds * 1000);
    const p1 = await publisher.report();
    const v1 = await viewer.report();
    const windowCounters = v1.counters.slice(v0.counters.length);
    const latencies = windowCounters.map((c) => (c.receivedAtMs - c.value) % 2 ** 32).sort((a, b) => a - b);
    const figures = {
      config,
      codec: values.codec,
      encoder: p1.publish.encoder,
      sentSize: `${p1.publish.width}x${p1.publish.height}`,
      receivedSize: `${v1.video.width}x${v1.video.height}`,
      publisherCpuPercent: Math.round(((p1.cpuSeconds - p0.cpuSeconds) / seconds) * 1000) / 10,
      viewerCpuPercent: Math.round(((v1.cpuSeconds - v0.cpuSeconds) / seconds) * 1000) / 10,
      drawnFps: Math.round(((p1.publish.frames - p0.publish.frames) / seconds) * 10) / 10,
      sentFps: Math.round(((p1.publish.framesSent - p0.publish.framesSent) / seconds) * 10) / 10,
      receivedFps: Math.round(((v1.video.frames - v0.video.frames) / seconds) * 10) / 10,
      sentKbps: Math.round(((p1.publish.bytesSent - p0.publish.bytesSent) * 8) / seconds / 1000),
      latencyMsP50: percentile(latencies, 0.5),
      latencyMsP95: percentile(latencies, 0.95),
      qualityLimitation: p1.publish.qualityLimitationReason,
      errors: [...p1.errors, ...v1.errors],
    };
    console.log(JSON.stringify(figures));
  } finally {
    await viewer.leave();
    await publisher.leave();
  }
}
