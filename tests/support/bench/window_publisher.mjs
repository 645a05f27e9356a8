// Headed Chromium on the stack's X display sharing a real window with getDisplayMedia and
// publishing it through livekit-client: the browser's way of doing what the native program does.
import { readFileSync, readdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { bundlePage } from '../standin/viewer_assets.mjs';
import { launchCapturingChromium } from '../browsers/capturing_chromium.mjs';
import { treeCpuSeconds } from '../viewer/cpu.mjs';

const pageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'capture_page');

const bundle = () => bundlePage(path.join(pageDir, 'capture.js'));

// The capture page on a private loopback port (a secure context, as getDisplayMedia needs).
async function servePage() {
  const js = await bundle();
  const html = await readFile(path.join(pageDir, 'index.html'));
  const server = http.createServer((req, res) => {
    const pathname = new URL(req.url, 'http://x').pathname;
    if (pathname === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(html);
    } else if (pathname === '/capture.js') {
      res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' });
      res.end(js);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

function readProc(pid, file) {
  try {
    return readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null;
  }
}

// The browser process and its living descendants.
function treePids(rootPid) {
  const parent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readProc(entry, 'stat');
    if (stat) parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const inTree = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; hops++) {
      if (p === rootPid) return true;
      p = parent.get(p) ?? 0;
    }
    return false;
  };
  return [...parent.keys()].filter(inTree);
}

// Browser processes (not their children) of the viewer library's Chromium instances.
export function viewerBrowserPids() {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const args = (readProc(entry, 'cmdline') ?? '').split('\0');
    if (args.some((a) => a.startsWith('--user-data-dir=') && a.includes('vorlune-viewer-')) && !args.some((a) => a.startsWith('--type='))) pids.push(Number(entry));
  }
  return pids;
}

// Memory of the whole browser now, in KiB: the sum of its processes' proportional set sizes (PSS:
// pages shared between them counted once in all), and the plain sum of their resident sets.
export function treeMemoryKiB(rootPid) {
  let proportional = 0;
  let resident = 0;
  for (const pid of treePids(rootPid)) {
    const rollup = readProc(pid, 'smaps_rollup');
    if (!rollup) continue;
    proportional += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    resident += Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
  }
  return { proportional, resident };
}

// Resolves once the window titled `windowTitle` is being published, or rejects with the page's
// errors (for instance when Chromium cannot capture the window on this display).
// soundFromServer: the sound track carries what the sound server plays (the microphone grant is
// given), not a tone of the page's own.
// degradation: the publication's degradation preference. reach(port): makes the capture page's
// loopback port reachable where the browser runs (a shaped link's publisher side), before it opens.
export async function startWindowPublisher({ url, token, windowTitle, width, height, fps, codec = 'h264', maxBitrate = 8_000_000, toneHz = 0, soundFromServer = false, degradation = 'maintain-resolution', chromiumPath, reach = async () => {} }) {
  const page$ = await servePage();
  let browser = null;
  const cleanup = async () => {
    await browser?.close();
    page$.close();
  };
  try {
    // Beside the captured window, not over it.
    browser = await launchCapturingChromium({ select: windowTitle, position: [width + 40, 40], size: [560, 400], args: ['--enable-usermedia-screen-capturing', '--autoplay-policy=no-user-gesture-required'], chromiumPath });
    const { context, browserPid } = browser;
    const page = context.pages()[0] ?? (await context.newPage());
    if (soundFromServer) await context.grantPermissions(['microphone'], { origin: new URL(page$.url).origin });
    await reach(Number(new URL(page$.url).port));
    await page.goto(page$.url);
    await page.waitForFunction(() => window.benchCaptureReady === true, null, { timeout: 20_000 });
    const started = await page.evaluate((o) => window.benchCapture.publish(o), { url, token, width, height, fps, codec, maxBitrate, toneHz, soundFromServer, degradation });
    if (!started.ok) throw new Error(`Chromium could not publish the window: ${started.errors.join('; ')}`);
    return {
      browserPid,
      label: started.label,
      settings: started.settings,
      cpuSeconds: () => treeCpuSeconds(browserPid),
      memoryKiB: () => treeMemoryKiB(browserPid),
      report: () => page.evaluate(() => window.benchCapture.report()),
      async leave() {
        await page.evaluate(() => window.benchCapture.leave()).catch(() => {});
        await cleanup();
      },
    };
  } catch (err) {
    await cleanup();
    throw err;
  }
}
