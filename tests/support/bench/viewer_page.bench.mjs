// The viewer page ("/s/<slug>") against the stack's test viewer, watching the same native stream in
// one run. The native side publishes a test window that draws the clock counter; each viewer reads
// the counter from the frames it presents. Prints, asserts nothing:
// - open link → first picture (ms): from the page's navigation start to the first presented frame,
//   over --rounds fresh pages (median, and every round); the test viewer's page joins when its
//   driver tells it to, so its figure holds one round trip to the driver;
// - glass-to-glass delay (p50, p95 ms): presentation time minus the clock value in the frame, both
//   viewers watching at the same time for --seconds.
//   node bench/viewer_page.bench.mjs [--rounds 5] [--seconds 15] [--size 1280x720] [--fps 30]
//     [--jitter-target off]
// Needs the local stack's env (tests/stack/start.sh) and the native binaries (VORLUNE_BUILD_DIR).
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { launchChromium } from '../browsers/chromium.mjs';
import { startViewer } from '../viewer/lib.mjs';
import { binaries, missingForNativeHost, standin, startNativeHost } from '../viewer/native_host.mjs';
import { call } from '../test/helpers.mjs';
import { delayFigures, percentile } from './figures.mjs';
import { startSource } from './native_driver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    rounds: { type: 'string', default: '5' },
    seconds: { type: 'string', default: '15' },
    size: { type: 'string', default: '1280x720' },
    fps: { type: 'string', default: '30' },
    // 'off' drops the page's jitter-buffer target, to show what it costs in delay
    'jitter-target': { type: 'string', default: 'on' },
  },
});
const missing = missingForNativeHost();
if (missing.length) {
  console.error(`bench: needs ${missing.join(', ')}`);
  process.exit(2);
}
const env = process.env;
const rounds = Number(values.rounds);
const seconds = Number(values.seconds);
const fps = Number(values.fps);
const [width, height] = values.size.split('x').map(Number);
const log = (text) => console.error(`# ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Injected into the viewer page before its own scripts (so not subject to its script policy): the
// counter reader of the test viewer, run on every frame that the player's video element presents.
const counterSource = readFileSync(path.join(here, '../viewer/page/counter.js'), 'utf8').replace(/^export /gm, '');
const watcher = `
${counterSource}
window.__bench = { firstFrameAt: null, counters: [] };
(() => {
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  let watched = null;
  let last = null;
  const onFrame = (el) => (now, meta) => {
    if (el !== watched) return;
    const at = performance.timeOrigin + (meta.presentationTime ?? now);
    window.__bench.firstFrameAt ??= at;
    const value = readFrameCounter(canvas, ctx, el, meta);
    if (value !== null && value !== last) {
      window.__bench.counters.push({ value, receivedAtMs: Math.round(at) });
      last = value;
    }
    el.requestVideoFrameCallback(onFrame(el));
  };
  setInterval(() => {
    const el = document.querySelector('.player video');
    if (el && el !== watched) {
      watched = el;
      el.requestVideoFrameCallback(onFrame(el));
    }
  }, 20);
})();
`;

async function waitFor(read, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await sleep(100);
  }
}

async function openOurs(browser, slug) {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  await context.addInitScript({ content: watcher });
  if (values['jitter-target'] === 'off') {
    await context.addInitScript(() => {
      const proto = RTCRtpReceiver.prototype;
      const own = Object.getOwnPropertyDescriptor(proto, 'jitterBufferTarget');
      if (own) Object.defineProperty(proto, 'jitterBufferTarget', { ...own, set() {} });
    });
  }
  const page = await context.newPage();
  await page.goto(`${env.VORLUNE_APP_URL}/s/${slug}`);
  const firstPictureMs = await waitFor(
    () => page.evaluate(() => window.__bench.firstFrameAt && Math.round(window.__bench.firstFrameAt - performance.timeOrigin)),
    30_000,
    'our viewer page: first picture',
  );
  return { page, firstPictureMs, close: () => context.close(), counters: () => page.evaluate(() => window.__bench.counters) };
}

async function openTestViewer(slug) {
  const token = (await call(env.VORLUNE_APP_URL, 'POST', `/api/streams/${slug}/viewer-token`)).data.token;
  const viewer = await startViewer({ url: env.VORLUNE_LIVEKIT_URL, token, readCounter: true });
  // Its first counter reading is its first presented frame (the source draws one on every frame).
  const first = await viewer.waitFor((r) => r.counters.length > 0, 30_000);
  const origin = await viewer.page.evaluate(() => performance.timeOrigin);
  return { firstPictureMs: Math.round(first.counters[0].receivedAtMs - origin), counters: async () => (await viewer.report()).counters, close: () => viewer.leave() };
}

const median = (list) => percentile([...list].sort((a, b) => a - b), 0.5);

const source = await startSource(binaries.source, { title: 'Vorlune viewer bench', width, height, fps });
let host;
let browser;
try {
  await standin.reset();
  const stream = await standin.stream({ title: 'Benchmark' });
  host = await startNativeHost(stream, source.id, { fps });
  browser = await launchChromium();
  await sleep(1000);

  const opened = { ours: [], test: [] };
  for (let i = 0; i < rounds; i++) {
    const ours = await openOurs(browser, stream.slug);
    opened.ours.push(ours.firstPictureMs);
    await ours.close();
    const test = await openTestViewer(stream.slug);
    opened.test.push(test.firstPictureMs);
    await test.close();
    log(`round ${i + 1}: viewer page ${opened.ours.at(-1)} ms, test viewer ${opened.test.at(-1)} ms`);
  }

  // Both watch at the same time; the readings of the first two seconds are left out (start-up).
  log(`glass-to-glass over ${seconds} s …`);
  const ours = await openOurs(browser, stream.slug);
  const test = await openTestViewer(stream.slug);
  await sleep(2000);
  const [o0, t0] = [(await ours.counters()).length, (await test.counters()).length];
  await sleep(seconds * 1000);
  const delays = { ours: delayFigures((await ours.counters()).slice(o0)), test: delayFigures((await test.counters()).slice(t0)) };
  await ours.close();
  await test.close();

  const rows = [
    { viewer: `viewer page (/s/<slug>)${values['jitter-target'] === 'off' ? ', no jitter target' : ''}`, firstPictureMsMedian: median(opened.ours), firstPictureMs: opened.ours, ...delays.ours },
    { viewer: 'stack test viewer', firstPictureMsMedian: median(opened.test), firstPictureMs: opened.test, ...delays.test },
  ];
  for (const row of rows) console.log(JSON.stringify(row));
  console.log(`\n${width}x${height}@${fps} native stream (software path), Chromium viewers on one machine`);
  console.log('viewer'.padEnd(40) + ' first picture ms (median)  delay p50 ms  delay p95 ms  readings');
  for (const r of rows) {
    console.log(
      `${r.viewer.padEnd(40)}${String(r.firstPictureMsMedian).padStart(26)}${String(r.delayMsMedian).padStart(14)}${String(r.delayMsP95).padStart(14)}${String(r.counterReadings).padStart(10)}`,
    );
  }
} finally {
  await browser?.close();
  await host?.stop().catch(() => {});
  source.stop();
}
process.exit(0);
