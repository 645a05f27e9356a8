// Starts one kind of test browser the way the tests start it, shows it a page of a loopback
// server, leaves it running a while and closes it; then prints, as one line of JSON, every name
// that reached the name recorder on 127.0.0.1:53 ({ names }). A lookup of `control`, made first,
// shows that the recorder hears this process's resolver.
//   node start_test_browser.mjs <kind> <control name> <seconds to leave it running>
import { lookup } from 'node:dns/promises';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchCapturingChromium } from '../browsers/capturing_chromium.mjs';
import { launchChromium } from '../browsers/chromium.mjs';
import { LOOPBACK_ICE_PREFS, launchFirefox, makeProfileWithFirefox } from '../browsers/firefox.mjs';
import { startNameRecorder } from '../browsers/name_recorder.mjs';
import { openPage } from '../viewer/lib.mjs';

const [kind, control, seconds] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A page with a link, a form and an image on other loopback addresses: what a browser may look
// ahead at.
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>loopback</title><a href="http://localhost:9/next">next</a><img src="http://[::1]:9/x.png"><form action="http://127.0.0.1:9/f"></form>');
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const page = `http://127.0.0.1:${server.address().port}/`;
// Firefox runs in a network of its own: the page, and the recorder as its resolver, reach it there.
const firefoxReach = { reach: [page], reachUdp: [{ host: '127.0.0.1', port: 53 }] };

// Each kind: start it, show it the page, and give back how to close it.
const kinds = {
  'the viewer library\'s Chromium': async () => {
    const opened = await openPage();
    return opened.cleanup;
  },
  'a test\'s Chromium': async () => {
    const browser = await launchChromium();
    await (await browser.newPage()).goto(page);
    return () => browser.close();
  },
  'the capturing Chromium (headed)': async () => {
    const browser = await launchCapturingChromium();
    await (browser.context.pages()[0] ?? (await browser.context.newPage())).goto(page);
    return () => browser.close();
  },
  'a test\'s Firefox (headless)': async () => {
    const browser = await launchFirefox({ headless: true, prefs: LOOPBACK_ICE_PREFS, ...firefoxReach });
    await (await browser.newPage()).goto(page);
    return () => browser.close();
  },
  'a test\'s Firefox (headed)': async () => {
    const browser = await launchFirefox({ prefs: LOOPBACK_ICE_PREFS, ...firefoxReach });
    await (await browser.newPage()).goto(page);
    return () => browser.close();
  },
  'Firefox making its profile': async () => {
    const home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-first-start-'));
    await makeProfileWithFirefox(home);
    return () => rmSync(home, { recursive: true, force: true });
  },
};

const recorder = await startNameRecorder();
try {
  await lookup(control).catch(() => {});
  const close = await kinds[kind]();
  await sleep(Number(seconds) * 1000);
  await close();
  console.log(JSON.stringify({ names: recorder.names() }));
} finally {
  await recorder.close();
  server.close();
}
