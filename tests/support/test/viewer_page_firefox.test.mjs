// The viewer page's main road in Debian's Firefox ESR against the real stack: a host publishes a
// picture with its tone through LiveKit behind TLS, autoplay of sound is blocked until a click,
// "Ativar áudio" shows over the playing picture, and after the click the tone plays. No
// jitter-buffer target is set in this engine.
//
// The host is the browser publisher in VP8: Debian's Firefox has no H.264 decoder for WebRTC (the
// OpenH264 plugin is a download of its own), and the native side publishes H.264 only.
// Firefox gathers no ICE candidate on a machine whose only interface is loopback (a bare network
// namespace): the test then skips.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { FIREFOX, launchFirefox, LOOPBACK_ICE_PREFS } from '../browsers/firefox.mjs';
import { startSyntheticPublisher } from '../viewer/lib.mjs';
import { standin } from '../viewer/native_host.mjs';
import { allowedSkip, bearer, call, skipForMissing, stackEnv } from './helpers.mjs';
import { measureLevel, probeScript, watchProbe } from '../viewer/page_probe.mjs';

const env = process.env;
const onlyLoopback = !Object.values(os.networkInterfaces()).flat().some((i) => !i.internal && i.family === 'IPv4');
const skip = skipForMissing(stackEnv().skip || (!existsSync(FIREFOX) && `needs ${FIREFOX}`)) || (onlyLoopback && allowedSkip('loopback-only-network'));

// What Firefox needs to join the stack's rooms: loopback candidates, which the media transport
// gathers only when it runs in the content process.
const STACK_PREFS = {
  ...LOOPBACK_ICE_PREFS,
  'media.peerconnection.mtransport_process': false,
  'network.process.enabled': false,
};

const playing = (r) => r.stage === 'player' && r.video?.width > 0 && !r.video.paused;

describe('viewer page in Firefox', { skip }, () => {
  let host;
  let browser;
  after(async () => {
    await browser?.close().catch(() => {});
    await host?.leave().catch(() => {});
  });

  test('the picture plays, "Ativar áudio" shows while sound is blocked, and a click plays the tone', { timeout: 90_000 }, async () => {
    await standin.reset();
    const stream = await standin.stream({ title: 'Aula no Firefox' });
    const hostToken = await call(env.VORLUNE_APP_URL, 'POST', `/api/streams/${stream.slug}/host-token`, { headers: bearer(stream.ownerSecret) });
    assert.equal(hostToken.status, 200);
    host = await startSyntheticPublisher({ url: env.VORLUNE_LIVEKIT_URL, token: hostToken.data.token, width: 640, height: 360, fps: 30, codec: 'vp8', toneHz: 440 });
    // Audible autoplay blocked until the page has had a user gesture.
    browser = await launchFirefox({ headless: true, prefs: { ...STACK_PREFS, 'media.autoplay.default': 1, 'media.autoplay.blocking_policy': 0 } });
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 760 });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // Watched through the console only: the driver's evaluate would count as a gesture.
    await page.evaluateOnNewDocument(probeScript, 'vorlune-probe ');
    const probe = watchProbe(page);
    await page.goto(`${env.VORLUNE_APP_URL}/s/${stream.slug}`);

    const blocked = await probe.waitFor((r) => r.cta !== null && playing(r) && r.video.width === 640, 40_000, '"Ativar áudio" over the playing picture');
    assert.equal(blocked.cta, 'Ativar áudio');
    assert.deepEqual([blocked.video.width, blocked.video.height], [640, 360]);
    assert.equal(blocked.video.muted, true);
    assert.equal(blocked.badge, 'AO VIVO');
    assert.equal(blocked.docTitle, 'Aula no Firefox · Vorlune');
    await probe.waitFor((r) => r.video?.currentTime > blocked.video.currentTime + 1, 10_000, 'time advancing');

    await page.click('.audio-cta button');
    const heard = await probe.waitFor((r) => r.cta === null && r.video && !r.video.muted, 10_000, 'sound after the click');
    assert.equal(heard.video.audioTracks, 1);
    assert.deepEqual(heard.jitterTargets, [], 'no jitter-buffer target in this engine');
    const level = await page.evaluate(measureLevel, 3000);
    console.log(`# Firefox: tone level after "Ativar áudio": rms ${level.rms.toFixed(3)}`);
    assert.ok(level.rms > 0.01, `level ${JSON.stringify(level)}`);
    if (env.VORLUNE_TEST_OUTPUT) {
      mkdirSync(env.VORLUNE_TEST_OUTPUT, { recursive: true });
      await page.screenshot({ path: path.join(env.VORLUNE_TEST_OUTPUT, 'viewer-firefox-live.png') });
    }
    assert.deepEqual(errors, []);
  });
});
