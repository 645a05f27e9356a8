// The studio's link (<app>/s/<slug>) opened in this machine's browsers as the run command leaves
// them: a fresh home whose Firefox profile Debian's Firefox ESR made itself, scripts/browser-trust.sh
// install run for it, then Chromium and Firefox ESR started with no certificate flag (the media
// server is wss://localhost behind the local CA) and no preference of the test's own but those
// that keep Firefox off the network beyond loopback (its lookups there held a start up for
// minutes where no DNS server answers; a flagless Chromium's do not hold its start). Chromium
// watches the native side's stream (H.264); Firefox, which has no H.264 decoder here, a browser
// publisher in VP8, and shows the native stream unavailable. Screenshots go to VORLUNE_TEST_OUTPUT.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from './bounded.mjs';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

import { FIREFOX, launchFirefox, makeProfileWithFirefox, openProbedPage } from '../browsers/firefox.mjs';
import { userEnv } from '../browsers/home.mjs';
import { startSyntheticPublisher } from '../viewer/lib.mjs';
import { missingForNativeHost, startNativeHost, startTestWindow } from '../viewer/native_host.mjs';
import { probeScript, watchProbe } from '../viewer/page_probe.mjs';
import { bearer, call, skipForMissing, skipWithoutNetworkForBrowsers } from './helpers.mjs';

const run = promisify(execFile);
const env = process.env;
const app = env.VORLUNE_APP_URL;
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const trustScript = path.join(repo, 'scripts/browser-trust.sh');
const missing = missingForNativeHost();
if (!env.VORLUNE_TEST_CA) missing.push('VORLUNE_TEST_CA');
const skip = skipForMissing(missing.length && `needs ${missing.join(', ')}`);
// Without an IPv4 default route through an interface besides loopback (loopback only, IPv6 only,
// a network namespace without a route) these browsers make no peer connection to the loopback
// media server on their own: Chromium then needs --allow-loopback-in-peer-connection, and a media
// permission (--use-fake-ui-for-media-stream) to list that interface at all; Firefox gathers
// nothing. The cases without those settings skip there.
const LOOPBACK_ONLY_FLAGS = ['--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream'];

const UNAVAILABLE = 'Transmissão indisponível';
const firefoxSkip = skipWithoutNetworkForBrowsers() || skipForMissing(!existsSync(FIREFOX) && `needs ${FIREFOX}`);
const playing = (r) => r.stage === 'player' && r.video?.width > 0 && !r.video.paused;

function screenshot(page, name) {
  if (!env.VORLUNE_TEST_OUTPUT) return;
  mkdirSync(env.VORLUNE_TEST_OUTPUT, { recursive: true });
  return page.screenshot({ path: path.join(env.VORLUNE_TEST_OUTPUT, `watch-${name}.png`) });
}

// The stream as the home page creates it; the studio's link is the app address, "/s/" and the slug.
async function createStream() {
  const created = await call(app, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } });
  assert.equal(created.status, 201);
  return { ...created.data, link: `${app}/s/${created.data.slug}` };
}

// The link in a Chromium of the user whose home is `home`: `args` and the driver's own defaults
// (none about certificates or the network) on its command line, certificate errors not ignored.
// Its start is bounded on its own and printed: the first start in a new home took 49 s and over
// 60 s on a busy 2-core machine (the next one about 1 s).
async function openInChromium(home, link, args) {
  const starting = Date.now();
  const browser = await chromium.launch({ executablePath: env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args, env: homeEnv(home), timeout: 120_000 });
  console.log(`# Chromium started in ${Date.now() - starting} ms`);
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
  await context.addInitScript(probeScript, 'vorlune-probe ');
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Requests that failed, as "<origin> <error>".
  const failed = [];
  page.on('requestfailed', (r) => failed.push(`${new URL(r.url()).origin} ${r.failure()?.errorText}`));
  const probe = watchProbe(page);
  await page.goto(link);
  return { page, probe, errors, failed, close: () => browser.close() };
}

// The environment of the user whose home is `home`, their folders in it.
const homeEnv = (home, extra = {}) => ({ ...userEnv(home), ...extra });

async function trust(home, action) {
  // The CA of the running stack, not one made anew for this home.
  const tools = path.dirname(path.dirname(env.VORLUNE_TEST_CA));
  return run(trustScript, [action], { env: homeEnv(home, { VORLUNE_TOOLS: tools }) });
}

// The link in a Firefox ESR on the profile as browser-trust.sh left it. The driver writes its own
// user.js into the profile it starts: it gets a copy of the profile, with the preferences
// browser-trust.sh put into user.js handed to it as they stand in the file; the CA is in the
// copy's cert9.db.
async function openInFirefox(home, profile, link) {
  const prefs = Object.fromEntries(
    [...readFileSync(path.join(profile, 'user.js'), 'utf8').matchAll(/^user_pref\(("[^"]+"), (.+)\);/gm)].map((m) => [JSON.parse(m[1]), JSON.parse(m[2])]),
  );
  const copy = mkdtempSync(path.join(home, 'firefox-run-'));
  cpSync(profile, copy, { recursive: true });
  // A first start of a profile on a busy machine takes a while: bounded on its own and printed.
  const starting = Date.now();
  // In this network: a viewer's peer connection does not form from Firefox's own (see firefox.mjs).
  const browser = await launchFirefox({ headless: true, sharedNetwork: true, userDataDir: copy, acceptInsecureCerts: false, prefs, env: homeEnv(home), timeout: 180_000 });
  console.log(`# Firefox started in ${Date.now() - starting} ms`);
  try {
    return { ...(await openProbedPage(browser, link)), close: () => browser.close() };
  } catch (err) {
    await browser.close().catch(() => {});
    throw err;
  }
}

describe('the studio\'s link in browsers trusting the local CA', { skip }, () => {
  let home;
  let profile;
  let source;
  let host;
  before(async () => {
    home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-watch-home-'));
    // The profile Firefox makes at its first start, wherever this Firefox keeps it.
    if (existsSync(FIREFOX)) ({ profile } = await makeProfileWithFirefox(home, { env: homeEnv(home) }));
    const installed = await trust(home, 'install');
    assert.match(installed.stdout, /Chromium .* trusts the local CA/);
    if (profile) assert.match(installed.stdout, new RegExp(`Firefox profile ${profile} trusts the local CA`));
    source = await startTestWindow({ width: 640, height: 360, tone: 440 });
    const stream = await createStream();
    host = await startNativeHost(stream, source.id);
  });
  after(async () => {
    await host?.stop().catch(() => {});
    source?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  const chromiumRuns = [
    { how: 'with no flags', args: [], skip: skipWithoutNetworkForBrowsers() },
    { how: `with no certificate flag (only ${LOOPBACK_ONLY_FLAGS.join(' ')})`, args: LOOPBACK_ONLY_FLAGS },
  ];
  for (const { how, args, skip: skipRun } of chromiumRuns) {
    test(`Chromium ${how} plays the native stream from the studio's link at its size`, { skip: skipRun, timeout: 210_000 }, async () => {
      const viewer = await openInChromium(home, host.stream.link, args);
      try {
        const first = await viewer.probe.waitFor(playing, 40_000, 'the picture');
        assert.deepEqual([first.video.width, first.video.height], [640, 360]);
        assert.equal(first.badge, 'AO VIVO');
        await viewer.probe.waitFor((r) => r.video?.currentTime > first.video.currentTime + 1, 10_000, 'time advancing');
        await screenshot(viewer.page, args.length ? 'chromium-loopback-flag' : 'chromium');
        assert.deepEqual(viewer.errors, []);
        assert.deepEqual(viewer.failed.filter((f) => /CERT/.test(f)), []);
      } finally {
        await viewer.close();
      }
    });
  }

  test('Firefox ESR on the profile it made itself, after browser-trust.sh install, plays a VP8 stream from the studio\'s link at its size', {
    skip: firefoxSkip,
    timeout: 330_000,
  }, async () => {
    const stream = await createStream();
    const hostToken = await call(app, 'POST', `/api/streams/${stream.slug}/host-token`, { headers: bearer(stream.ownerSecret) });
    assert.equal(hostToken.status, 200);
    const publisher = await startSyntheticPublisher({ url: env.VORLUNE_LIVEKIT_URL, token: hostToken.data.token, width: 640, height: 360, fps: 30, codec: 'vp8', toneHz: 440 });
    let viewer;
    try {
      viewer = await openInFirefox(home, profile, stream.link);
      const first = await viewer.probe.waitFor((r) => playing(r) && r.video.width === 640, 90_000, 'the picture');
      assert.deepEqual([first.video.width, first.video.height], [640, 360]);
      await viewer.probe.waitFor((r) => r.video?.currentTime > first.video.currentTime + 1, 10_000, 'time advancing');
      await screenshot(viewer.page, 'firefox');
      assert.deepEqual(viewer.errors, []);
    } finally {
      await viewer?.close().catch(() => {});
      await publisher.leave().catch(() => {});
    }
  });

  test(`Firefox ESR with that profile shows "${UNAVAILABLE}" for the native stream (H.264, which it cannot decode here)`, {
    skip: firefoxSkip,
    timeout: 330_000,
  }, async () => {
    const viewer = await openInFirefox(home, profile, host.stream.link);
    try {
      await viewer.probe.waitFor((r) => r.stage === UNAVAILABLE, 90_000, `"${UNAVAILABLE}"`);
      await screenshot(viewer.page, 'firefox-native-h264');
    } finally {
      await viewer.close().catch(() => {});
    }
  });

  test(`browser-trust.sh remove takes the CA and the Firefox preferences out: Chromium then shows "${UNAVAILABLE}", the media server refused for its certificate`, { timeout: 210_000 }, async () => {
    const removed = await trust(home, 'remove');
    assert.match(removed.stdout, /^browser-trust: removed the local CA and the empty database install made from .*\/pki\/nssdb$/m);
    if (profile) {
      assert.match(removed.stdout, new RegExp(`removed the local CA and preferences from Firefox profile ${profile}`));
      assert.equal(existsSync(path.join(profile, 'user.js')), false, 'the user.js that install made is gone');
    }
    const viewer = await openInChromium(home, host.stream.link, LOOPBACK_ONLY_FLAGS);
    try {
      const shown = await viewer.probe.waitFor((r) => r.stage === UNAVAILABLE, 40_000, `"${UNAVAILABLE}"`);
      assert.ok(!shown.seen.includes('player'), `never the player: ${JSON.stringify(shown.seen)}`);
      const media = new URL(env.VORLUNE_LIVEKIT_URL.replace(/^wss:/, 'https:')).origin;
      assert.ok(viewer.failed.includes(`${media} net::ERR_CERT_AUTHORITY_INVALID`), `refused for the certificate: ${JSON.stringify(viewer.failed)}`);
    } finally {
      await viewer.close();
    }
  });
});
