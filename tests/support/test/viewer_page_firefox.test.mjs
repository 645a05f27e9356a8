// The viewer page's main road in Debian's Firefox ESR against the real stack: a host publishes a
// picture with its tone through LiveKit behind TLS, autoplay of sound is blocked until a click,
// "Ativar áudio" shows over the playing picture, and after the click the tone plays. No
// jitter-buffer target is set in this engine.
//
// The host is the browser publisher in VP8: Debian's Firefox has no H.264 decoder for WebRTC (the
// OpenH264 plugin is a download of its own), and the native side publishes H.264 only.
// Without a media permission Firefox gathers only the address of the default route's interface,
// even with its loopback preferences: on a machine without an IPv4 default route through an
// interface besides loopback (loopback only, IPv6 only, a network namespace without a route) its
// ICE fails, and the suite skips.
//
// The desktop program's own H.264 stream, which this Firefox cannot decode, is not an end: the page
// says the stream is unavailable here while the stream stays live; a host who leaves is the end.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, describe, test } from './bounded.mjs';

import { FIREFOX, launchFirefox, LOOPBACK_ICE_PREFS, openProbedPage } from '../browsers/firefox.mjs';
import { startSyntheticPublisher } from '../viewer/lib.mjs';
import { missingForNativeHost, standin, startNativeHost, startTestWindow, viewersInRoom } from '../viewer/native_host.mjs';
import { bearer, call, skipForMissing, skipWithoutNetworkForBrowsers, stackEnv } from './helpers.mjs';
import { measureLevel } from '../viewer/page_probe.mjs';

const env = process.env;
const skip = skipForMissing(stackEnv().skip || (!existsSync(FIREFOX) && `needs ${FIREFOX}`)) || skipWithoutNetworkForBrowsers();

// What Firefox needs to join the stack's rooms: loopback candidates, which the media transport
// gathers only when it runs in the content process.
const STACK_PREFS = {
  ...LOOPBACK_ICE_PREFS,
  'media.peerconnection.mtransport_process': false,
  'network.process.enabled': false,
};

// No H.264 for WebRTC however the run goes: the OpenH264 plugin, which a profile may otherwise
// fetch on its own where the machine reaches the internet, stays off.
const NO_H264_PREFS = { 'media.gmp-gmpopenh264.enabled': false, 'media.gmp-gmpopenh264.autoupdate': false, 'media.gmp-manager.url': 'http://127.0.0.1:9/none' };

// Runs in the page: counts the client's attaches of a track to a media element, each of which sets
// the element's autoplay (the page's own markup sets the attribute, not the property).
function countAttaches() {
  window.__attaches = 0;
  const own = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'autoplay');
  Object.defineProperty(HTMLMediaElement.prototype, 'autoplay', {
    configurable: true,
    enumerable: own.enumerable,
    get() {
      return own.get.call(this);
    },
    set(value) {
      window.__attaches += 1;
      own.set.call(this, value);
    },
  });
}

const UNAVAILABLE = 'Transmissão indisponível';
const ENDED = 'Transmissão encerrada';

const playing = (r) => r.stage === 'player' && r.video?.width > 0 && !r.video.paused;

describe('viewer page in Firefox', { skip }, () => {
  let host;
  let browser;
  after(async () => {
    await browser?.close().catch(() => {});
    await host?.leave().catch(() => {});
  });

  test('a browser publisher\'s VP9 picture plays, "Ativar áudio" shows while sound is blocked, and a click plays the tone', { timeout: 90_000 }, async () => {
    await standin.reset();
    const stream = await standin.stream({ title: 'Aula no Firefox' });
    const hostToken = await call(env.VORLUNE_APP_URL, 'POST', `/api/streams/${stream.slug}/host-token`, { headers: bearer(stream.ownerSecret) });
    assert.equal(hostToken.status, 200);
    host = await startSyntheticPublisher({ url: env.VORLUNE_LIVEKIT_URL, token: hostToken.data.token, width: 640, height: 360, fps: 30, codec: 'vp9', toneHz: 440 });
    // Audible autoplay blocked until the page has had a user gesture. In this process's network: a
    // viewer's peer connection to the media server does not form through the relays of one of its own.
    browser = await launchFirefox({ headless: true, sharedNetwork: true, prefs: { ...STACK_PREFS, 'media.autoplay.default': 1, 'media.autoplay.blocking_policy': 0 } });
    // Watched through the console only: the driver's evaluate would count as a gesture.
    const { page, probe, errors } = await openProbedPage(browser, `${env.VORLUNE_APP_URL}/s/${stream.slug}`);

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
    const sent = await host.report();
    assert.equal(sent.publish.codec, 'video/VP9', 'the publisher sent VP9');
    assert.deepEqual(errors, []);
  });
});

describe('viewer page in Firefox: unavailable is not ended', { skip }, () => {
  let browser;
  let source;
  let host;
  after(async () => {
    await browser?.close().catch(() => {});
    await host?.stop?.().catch(() => {});
    await host?.leave?.().catch(() => {});
    source?.stop();
  });

  async function open(slug, initScript) {
    browser ??= await launchFirefox({ headless: true, sharedNetwork: true, prefs: { ...STACK_PREFS, ...NO_H264_PREFS } });
    return openProbedPage(browser, `${env.VORLUNE_APP_URL}/s/${slug}`, { initScript });
  }

  const nativeMissing = missingForNativeHost();
  const nativeSkip = nativeMissing.length ? skipForMissing(`needs ${nativeMissing.join(', ')}`) : false;
  test(
    'the desktop program\'s H.264 stream shows "Transmissão indisponível" with its text, never the end, and leaves the room while the stream stays live',
    { timeout: 90_000, skip: nativeSkip },
    async () => {
      await standin.reset();
      source = await startTestWindow({ width: 640, height: 360, tone: 440 });
      const stream = await standin.stream({ title: 'H.264 no Firefox' });
      host = await startNativeHost(stream, source.id);
      const { page, probe, errors } = await open(stream.slug);

      const shown = await probe.waitFor((r) => r.stage === UNAVAILABLE, 30_000, 'the unavailable panel');
      assert.equal(shown.detail, 'Não foi possível abrir esta transmissão.');
      assert.equal(shown.glyph, '—');
      assert.equal(shown.badge, null);
      assert.equal(shown.docTitle, 'H.264 no Firefox · Vorlune');
      // The client goes on reporting the refused picture for a while; none of it is an end.
      await new Promise((r) => setTimeout(r, 4000));
      assert.equal(probe.latest.stage, UNAVAILABLE);
      assert.ok(!probe.latest.seen.includes(ENDED), `stages: ${JSON.stringify(probe.latest.seen)}`);
      assert.deepEqual(await viewersInRoom(stream.slug), [], 'the page left the room');
      const record = await call(env.VORLUNE_APP_URL, 'GET', `/api/streams/${stream.slug}`);
      assert.equal(record.data.status, 'live');
      assert.deepEqual(errors, []);
      if (env.VORLUNE_TEST_OUTPUT) {
        mkdirSync(env.VORLUNE_TEST_OUTPUT, { recursive: true });
        await page.screenshot({ path: path.join(env.VORLUNE_TEST_OUTPUT, 'viewer-firefox-h264-unavailable.png') });
      }
      await page.close();
      await host.stop();
      host = undefined;
    },
  );

  test('mute toggles attach neither track again: the element stays as the attach left it, muted while muted', { timeout: 90_000 }, async () => {
    await standin.reset();
    const stream = await standin.stream({ title: 'Mudo no Firefox' });
    const hostToken = await call(env.VORLUNE_APP_URL, 'POST', `/api/streams/${stream.slug}/host-token`, { headers: bearer(stream.ownerSecret) });
    host = await startSyntheticPublisher({ url: env.VORLUNE_LIVEKIT_URL, token: hostToken.data.token, width: 640, height: 360, fps: 30, codec: 'vp8', toneHz: 440 });
    const { page, probe, errors } = await open(stream.slug, countAttaches);
    await probe.waitFor((r) => playing(r) && r.video.audioTracks === 1, 40_000, 'the picture with its sound');
    const attaches = () => page.evaluate(() => window.__attaches);
    const first = await attaches();
    // the video and the sound, each at least once (the sound again when it came after the video)
    assert.ok(first >= 2, `attaches: ${first}`);
    for (const [label, muted] of [['Mudo', true], ['Ativar som', false], ['Mudo', true]]) {
      await page.hover('.player');
      await page.click(`button[aria-label="${label}"]`);
      await probe.waitFor((r) => r.video?.muted === muted, 5000, `muted ${muted}`);
    }
    assert.equal(await attaches(), first);
    await page.close();
    await host.leave();
    host = undefined;
    assert.deepEqual(errors, []);
  });

  test('a host who leaves ends the page with "Transmissão encerrada"', { timeout: 90_000 }, async () => {
    await standin.reset();
    const stream = await standin.stream({ title: 'Fim no Firefox' });
    const hostToken = await call(env.VORLUNE_APP_URL, 'POST', `/api/streams/${stream.slug}/host-token`, { headers: bearer(stream.ownerSecret) });
    assert.equal(hostToken.status, 200);
    host = await startSyntheticPublisher({ url: env.VORLUNE_LIVEKIT_URL, token: hostToken.data.token, width: 640, height: 360, fps: 30, codec: 'vp8', toneHz: 440 });
    const { page, probe, errors } = await open(stream.slug);
    await probe.waitFor((r) => playing(r) && r.video.width === 640, 40_000, 'the picture');
    await host.leave();
    host = undefined;
    const ended = await probe.waitFor((r) => r.stage === ENDED, 20_000, 'the end');
    assert.equal(ended.detail, 'O transmissor finalizou.');
    assert.ok(!ended.seen.includes(UNAVAILABLE), `stages: ${JSON.stringify(ended.seen)}`);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
