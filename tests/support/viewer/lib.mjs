// The browser viewer and synthetic publisher as a library for Node tests: headless Chromium
// (playwright-core) on the viewer page, joined to a LiveKit room.
//
//   const viewer = await startViewer({ url, token, readCounter: true });
//   await viewer.waitFor((r) => r.video?.frames > 30, 20_000);
//   const report = await viewer.leave();
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { ownHome } from '../browsers/home.mjs';
import { LOOPBACK_ONLY_CHROMIUM_ARGS } from '../browsers/loopback_only.mjs';
import { serveViewer } from '../standin/viewer_assets.mjs';
import { step, timeLeft, until, within } from '../test/bounded.mjs';
import { describeBrowserProcesses, findBrowserPid, treeCpuSeconds } from './cpu.mjs';

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  ...LOOPBACK_ONLY_CHROMIUM_ARGS,
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
  // The stack's media server offers only loopback candidates.
  '--allow-loopback-in-peer-connection',
  // Headless pages are hidden; keep their timers and media running at full rate.
  '--disable-background-timer-throttling',
  '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows',
];

// The SPKI hash of the stack's server certificate, so that Chromium accepts wss://localhost.
function testSpki() {
  if (process.env.VORLUNE_TEST_SPKI) return process.env.VORLUNE_TEST_SPKI;
  const file = path.join(process.env.VORLUNE_TOOLS ?? path.join(os.homedir(), '.cache/vorlune-tools'), 'tls/server.spki');
  return existsSync(file) ? readFileSync(file, 'utf8').trim() : null;
}

// Serves the viewer page on a private loopback port when no stand-in is there to serve it.
export async function privatePageServer() {
  const server = http.createServer((req, res) => {
    serveViewer(new URL(req.url, 'http://x').pathname, res).catch((err) => {
      res.writeHead(500);
      res.end(String(err));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/__viewer/`, close: () => server.close() };
}

// Browsers still open when the process exits (a test that failed before leave()): killed and
// their homes removed, so that neither outlives the test run.
const openBrowsers = new Set();
process.on('exit', () => {
  for (const b of openBrowsers) {
    try {
      if (b.pid) process.kill(b.pid, 'SIGKILL');
    } catch {}
    b.home.remove();
  }
});

// Chromium flags for any test browser that joins the stack's rooms (web end-to-end tests too).
export function chromiumArgs() {
  const args = [...CHROMIUM_FLAGS];
  const spki = testSpki();
  if (spki) args.push(`--ignore-certificate-errors-spki-list=${spki}`);
  return args;
}

// The viewer library's browser on the viewer page, ready to join: { page, consoleLines, cleanup,
// browserPid, userDataDir }.
export async function openPage({ pageUrl, chromiumPath, args: extraArgs = [] } = {}) {
  // The profile inside a home of its own, where Chromium keeps its crash reports and caches.
  const home = ownHome('viewer');
  const userDataDir = path.join(home.dir, 'profile');
  mkdirSync(userDataDir);
  const args = [...chromiumArgs(), ...extraArgs];
  let pageServer = null;
  if (!pageUrl) {
    if (process.env.VORLUNE_APP_URL) pageUrl = `${process.env.VORLUNE_APP_URL}/__viewer/`;
    else {
      pageServer = await privatePageServer();
      pageUrl = pageServer.url;
    }
  }
  let context = null;
  const open = { pid: null, home };
  const cleanup = async () => {
    openBrowsers.delete(open);
    await context?.close().catch(() => {});
    pageServer?.close();
    home.remove();
  };
  // Playwright's own default (180 s) is as long as a whole test: a start that hangs then fails the
  // test with its time-out only, not naming the step (150 s here, or what is left of the test's). Beside a publishing native stream on two
  // busy cores a start took over 90 s. What the browser's processes are doing is looked at every
  // 30 s of a start and the last look kept for the message: Playwright kills them when it gives
  // up, or when the viewer command is ended first.
  const starting = Date.now();
  let seen = null;
  const look = setInterval(() => {
    seen = `the browser's processes ${Math.round((Date.now() - starting) / 1000)} s into the start:\n${describeBrowserProcesses(userDataDir)}`;
  }, 30_000);
  try {
    context = await step("the viewer's Chromium starting", () =>
      chromium.launchPersistentContext(userDataDir, {
        executablePath: chromiumPath ?? process.env.CHROMIUM ?? '/usr/bin/chromium',
        headless: true,
        args,
        env: home.env,
        timeout: timeLeft(150_000),
      }),
    );
  } catch (err) {
    await cleanup();
    if (seen) err.message += `\n${seen}`;
    throw err;
  } finally {
    clearInterval(look);
  }
  open.pid = findBrowserPid(userDataDir);
  openBrowsers.add(open);
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const consoleLines = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleLines.push(msg.text());
    });
    await step('the viewer page loading', () => page.goto(pageUrl, { timeout: timeLeft(30_000) }));
    await step('the viewer page ready', () => page.waitForFunction(() => window.vorluneReady === true, null, { timeout: timeLeft(20_000) }));
    return { page, consoleLines, cleanup, browserPid: open.pid, userDataDir };
  } catch (err) {
    await cleanup();
    throw err;
  }
}

function makeHandle(opened, reportFn) {
  const { page, cleanup, browserPid } = opened;
  let closed = false;
  const handle = {
    page,
    // cpuSeconds: user + system time of the whole browser (all its processes) so far.
    report: async () => ({ ...(await page.evaluate(reportFn)), cpuSeconds: treeCpuSeconds(browserPid) }),
    // The receiver's inbound-rtp counts per kind ('video', 'audio'); see the page's receiveReport.
    receiveReport: () => page.evaluate(() => window.vorlune.receiveReport()),
    // Polls the report until the predicate holds; fails naming `what` (by default the predicate's
    // source) and the last report.
    waitFor(predicate, timeoutMs = 20_000, intervalMs = 250, what = `a viewer report where ${predicate}`) {
      return until(what, handle.report, { timeoutMs, intervalMs, accept: predicate });
    },
    // Leaves the room, closes the browser and gives the final report.
    async leave() {
      if (closed) return null;
      closed = true;
      let last = null;
      try {
        last = await within('the viewer\'s last report', handle.report(), 15_000);
        await within('the viewer leaving the room', page.evaluate(() => window.vorlune.leave()), 15_000);
      } finally {
        await cleanup();
      }
      return last;
    },
  };
  return handle;
}

// A page's join, bounded. One that does not finish says how far the page got and what the
// browser's processes were doing, then the browser is closed.
async function joinBounded(opened, what, joining) {
  try {
    await within(what, joining, 30_000);
  } catch (err) {
    const state = await within('the page\'s join state', opened.page.evaluate(() => window.vorlune.joinState()), 5000).then(
      (s) => JSON.stringify(s),
      (e) => e.message,
    );
    err.message += `\nthe page: ${state}\nthe browser's processes:\n${describeBrowserProcesses(opened.userDataDir)}`;
    await opened.cleanup();
    throw err;
  }
}

// Joins the room as a viewer. Resolves once joined (or once the join failed: see report().errors).
// ownSoundClock: the browser plays into its own fake output, timed by itself, not through the
// stack's sound server, as a viewer on another machine does: a publisher's sound server held up
// then holds up nothing of the viewer's.
export async function startViewer({ url, token, readCounter = false, pageUrl, chromiumPath, ownSoundClock = false }) {
  const opened = await openPage({ pageUrl, chromiumPath, args: ownSoundClock ? ['--disable-audio-output'] : [] });
  await joinBounded(opened, 'the viewer joining the room', opened.page.evaluate((opts) => window.vorlune.join(opts), { url, token, readCounter }));
  return makeHandle(opened, () => window.vorlune.report());
}

// Publishes a synthetic picture (moving content and the frame counter) as "screen" and a tone as
// "screen_audio". counter: 'frames' (a frame index) or 'clock' (Unix ms modulo 2^32).
export async function startSyntheticPublisher({ url, token, width = 1280, height = 720, fps = 30, counter = 'frames', codec = 'h264', toneHz = 440, maxBitrate, pageUrl, chromiumPath }) {
  const opened = await openPage({ pageUrl, chromiumPath });
  const opts = { url, token, width, height, fps, counter, codec, toneHz };
  if (maxBitrate) opts.maxBitrate = maxBitrate;
  await joinBounded(opened, 'the synthetic publisher joining the room', opened.page.evaluate((o) => window.vorlune.publishSynthetic(o), opts));
  const handle = makeHandle(opened, async () => ({ publish: await window.vorlune.publishReport(), ...window.vorlune.report() }));
  return handle;
}

// "1280x720@30" -> { width, height, fps }
export function parseSynthetic(text) {
  const m = /^(\d+)x(\d+)@(\d+)$/.exec(text ?? '');
  if (!m) throw new Error(`expected WxH@fps, got "${text}"`);
  const [width, height, fps] = m.slice(1).map(Number);
  if (width < 16 || height < 16 || width > 7680 || height > 4320 || fps < 1 || fps > 240) throw new Error(`out of range: "${text}"`);
  return { width, height, fps };
}
