// The viewer page ("/s/<slug>") in Debian's Chromium against the real stack: the native side
// publishes a test window with its tone through LiveKit behind TLS, the page plays it; waiting,
// statistics, autoplay blocked, the server restarting, the host stopping, leaving, and every panel
// of a stream that cannot be watched. Screenshots go to VORLUNE_TEST_OUTPUT.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from './bounded.mjs';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { launchChromium } from '../browsers/chromium.mjs';
import { startNativeHost, missingForNativeHost, standin, startTestWindow, viewersInRoom } from '../viewer/native_host.mjs';
import { measureLevel, probeScript, watchProbe } from '../viewer/page_probe.mjs';
import { skipForMissing, until } from './helpers.mjs';

const run = promisify(execFile);
const env = process.env;
const app = env.VORLUNE_APP_URL;
const stackDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../stack');
const missing = missingForNativeHost();
if (!env.VORLUNE_STACK_STATE) missing.push('VORLUNE_STACK_STATE');
const skip = skipForMissing(missing.length && `needs ${missing.join(', ')}`);

const WAITING = 'Aguardando o transmissor';
const WAITING_DETAIL = 'A sala está aberta. O vídeo começa assim que a transmissão iniciar.';
const CONNECTING = 'Conectando';
const ENDED = 'Transmissão encerrada';
const UNAVAILABLE = 'Transmissão indisponível';

async function screenshot(page, name) {
  if (!env.VORLUNE_TEST_OUTPUT) return;
  mkdirSync(env.VORLUNE_TEST_OUTPUT, { recursive: true });
  await page.screenshot({ path: path.join(env.VORLUNE_TEST_OUTPUT, `viewer-${name}.png`) });
}

// Chromium with the stack's flags; `gesture` makes unmuted autoplay wait for a click.
function launch({ gesture = false } = {}) {
  // The last --autoplay-policy given is the one Chromium takes.
  return launchChromium({ args: [`--autoplay-policy=${gesture ? 'document-user-activation-required' : 'no-user-gesture-required'}`] });
}

// A page on the viewer route, watched by the probe from the first script on.
// holdJoin: the media server's signal connection waits until the returned release() is called.
async function openViewer(browser, slug, { viewport = { width: 1280, height: 760 }, holdJoin = false } = {}) {
  const context = await browser.newContext({ viewport });
  await context.addInitScript(probeScript, 'vorlune-probe ');
  const page = await context.newPage();
  let release = () => {};
  if (holdJoin) {
    const held = new Promise((resolve) => (release = resolve));
    await page.routeWebSocket(/\/rtc(\/|\?|$)/, async (ws) => {
      await held;
      ws.connectToServer();
    });
  }
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const probe = watchProbe(page);
  await page.goto(`${app}/s/${encodeURIComponent(slug)}`);
  return { context, page, probe, errors, release, close: () => context.close() };
}

const playing = (r) => r.stage === 'player' && r.video?.width > 0 && !r.video.paused;

describe('viewer page in Chromium', { skip }, () => {
  let source;
  let browser;
  let host;
  before(async () => {
    source = await startTestWindow({ width: 640, height: 360, tone: 440 });
    browser = await launch();
  });
  after(async () => {
    await host?.stop().catch(() => {});
    await browser?.close();
    source?.stop();
  });

  test('a host who starts after the page opened: waiting, connecting, the picture at its size with statistics; the logo leaves the room', { timeout: 90_000 }, async () => {
    await standin.reset();
    const stream = await standin.stream({ title: 'Aula de hoje', status: 'created' });
    // The join is held, so that the waiting panel (shown during the join) stays for the checks.
    const viewer = await openViewer(browser, stream.slug, { holdJoin: true });
    const { page, probe } = viewer;
    await probe.waitFor((r) => r.stage === WAITING && r.titleText === 'Aula de hoje', 15_000, 'the waiting panel');
    assert.equal(probe.latest.detail, WAITING_DETAIL);
    assert.equal(probe.latest.badge, null);
    assert.equal(probe.latest.docTitle, 'Aula de hoje · Vorlune');
    await screenshot(page, 'waiting');
    viewer.release();
    // Joined, the page shows "Conectando" until the video arrives; the server has the viewer
    // before the host is there.
    await until('the viewer in the room', () => viewersInRoom(stream.slug), { timeoutMs: 15_000, accept: (ids) => ids.length === 1 });
    await probe.waitFor((r) => r.seen.join() === [CONNECTING, WAITING, CONNECTING].join(), 10_000, '"Conectando" after the join');

    host = await startNativeHost(stream, source.id);
    const first = await probe.waitFor(playing, 30_000, 'the picture');
    assert.deepEqual([first.video.width, first.video.height], [640, 360]);
    // "Conectando" while loading, then waiting for the host during the join, joined, and the picture.
    assert.deepEqual(first.seen, [CONNECTING, WAITING, CONNECTING, 'player']);
    assert.equal(first.badge, 'AO VIVO');
    assert.equal(first.docTitle, 'Aula de hoje · Vorlune');
    assert.equal(first.video.audioTracks, 1, 'one element plays the video and the audio');
    const later = await probe.waitFor((r) => r.video?.currentTime > first.video.currentTime + 1, 10_000, 'time advancing');
    assert.equal(later.stage, 'player');

    // The statistics panel appears with the first sample. The sampler's first reading is its
    // baseline; at the subscription the receiver often has no inbound entry yet, so the first sample
    // may come one interval (2 s) later than that.
    await page.hover('.player');
    await page.click('button[aria-label="Informações técnicas"]');
    const withStats = await probe.waitFor((r) => r.stats !== null, 10_000, 'the statistics panel');
    const lag = withStats.at - first.at;
    console.log(`# statistics panel ${lag} ms after the first picture report`);
    assert.ok(lag < 5500, `statistics ${lag} ms after the picture`);
    assert.equal(withStats.statsPressed, 'true');
    assert.deepEqual(Object.keys(withStats.stats), ['Resolução', 'FPS', 'Bitrate', 'RTT', 'Perda']);
    assert.equal(withStats.stats['Resolução'], '640×360');
    assert.match(withStats.stats.FPS, /^\d+$/);
    assert.match(withStats.stats.Bitrate, /^\d+(\.\d)? [kM]bps$/);
    assert.deepEqual(withStats.jitterTargets, [120], 'the video receiver got the jitter-buffer target');
    await screenshot(page, 'live-stats');

    // Full screen takes the player, so the controls stay with the picture; a second click leaves it.
    const fullscreen = () => page.evaluate(() => document.fullscreenElement?.className ?? null);
    await page.click('button[aria-label="Tela cheia"]');
    await until('the player in full screen', fullscreen, { timeoutMs: 5000, accept: (element) => /\bplayer\b/.test(element ?? '') });
    await page.click('button[aria-label="Tela cheia"]');
    await until('full screen left', fullscreen, { timeoutMs: 5000, accept: (element) => element === null });
    assert.equal(await page.locator('button[aria-label="Tela cheia"]').textContent(), 'tela cheia');

    // Leaving through the logo: a navigation inside the document, and the server loses the viewer.
    await page.click('a.wordmark');
    await page.waitForURL(`${app}/`);
    await until('the viewer out of the room', () => viewersInRoom(stream.slug), { timeoutMs: 15_000, accept: (ids) => ids.length === 0 });
    assert.deepEqual(viewer.errors, []);
    await viewer.close();
  });

  test('the LiveKit server dying and starting again shows "Reconectando…", then the picture again or the end', { timeout: 90_000 }, async () => {
    assert.ok(host, 'needs the live host of the test before');
    const viewer = await openViewer(browser, host.stream.slug);
    const { page, probe } = viewer;
    await probe.waitFor(playing, 30_000, 'the picture');
    // The server dies without saying goodbye (a graceful stop tells the clients to leave, and the
    // client then drops the tracks before it reports the recovery), and the stack starts it again.
    const killedAt = Date.now();
    process.kill(-Number(readFileSync(path.join(env.VORLUNE_STACK_STATE, 'pids/livekit.pid'), 'utf8')), 'SIGKILL');
    const lost = await probe.waitFor((r) => r.reconnecting !== null, 20_000, '"Reconectando…"');
    assert.equal(lost.reconnecting, 'Reconectando…');
    assert.equal(lost.badge, 'AO VIVO');
    await screenshot(page, 'reconnecting');
    await run(path.join(stackDir, 'livekit.sh'), ['start', env.VORLUNE_STACK_STATE]);
    // The TLS terminator counts the dead server as failed for a while: the tests after this one
    // need it to pass requests on again.
    await until('the server behind TLS answering 200 again', tlsStatus, { timeoutMs: 30_000, accept: (status) => status === 200 });
    const outcome = await probe.waitFor((r) => r.stage === ENDED || (playing(r) && r.seen.at(-1) === 'player' && r.seen.includes('reconnecting')), 40_000, 'the outcome of the recovery');
    console.log(`# server killed: "Reconectando…" after ${lost.at - killedAt} ms, then ${JSON.stringify(outcome.seen.slice(3))} after ${outcome.at - killedAt} ms`);
    assert.deepEqual(outcome.seen.slice(0, 3), [CONNECTING, 'player', 'reconnecting']);
    if (outcome.stage === ENDED) assert.equal(outcome.detail, 'O transmissor finalizou.');
    await viewer.close();
    await host.stop();
    host = null;
  });

  test('autoplay waiting for a gesture: "Ativar áudio", then a click plays the tone; the host stopping ends it', { timeout: 90_000 }, async () => {
    await standin.reset();
    const stream = await standin.stream({});
    host = await startNativeHost(stream, source.id);
    const strict = await launch({ gesture: true });
    try {
      const viewer = await openViewer(strict, stream.slug);
      const { page, probe } = viewer;
      // Watched through the console only: a driver's evaluate would count as a gesture.
      const blocked = await probe.waitFor((r) => r.cta !== null && playing(r), 30_000, '"Ativar áudio" over the playing picture');
      assert.equal(blocked.cta, 'Ativar áudio');
      assert.equal(blocked.video.muted, true, 'the client plays the picture muted while sound is refused');
      assert.equal(blocked.docTitle, 'Vorlune');
      assert.equal(blocked.titleText, null);
      await page.click('.audio-cta button');
      const heard = await probe.waitFor((r) => r.cta === null && r.video && !r.video.muted, 10_000, 'sound after the click');
      assert.equal(heard.video.audioTracks, 1);
      assert.equal(heard.video.volume, 1);
      const level = await page.evaluate(measureLevel, 3000);
      console.log(`# tone level after "Ativar áudio": rms ${level.rms.toFixed(3)}`);
      assert.ok(level.rms > 0.01, `level ${JSON.stringify(level)}`);

      // Mute and volume act on the element; a statistics sample later it is still muted.
      await page.hover('.player');
      await page.click('button[aria-label="Mudo"]');
      await page.locator('input.vol').fill('0.35');
      const samplesBefore = (await probe.waitFor((r) => r.video?.muted === true, 5000, 'muted')).at;
      await page.click('button[aria-label="Informações técnicas"]');
      const muted = await probe.waitFor((r) => r.stats !== null && r.at > samplesBefore + 2500, 10_000, 'a sample later');
      assert.deepEqual([muted.video.muted, muted.video.volume], [true, 0.35]);
      assert.equal(await page.locator('button.ctrl.icon').getAttribute('aria-label'), 'Ativar som');

      await host.stop();
      host = null;
      const ended = await probe.waitFor((r) => r.stage === ENDED, 20_000, 'the end');
      assert.equal(ended.detail, 'O transmissor finalizou.');
      assert.equal(ended.glyph, '—');
      assert.equal(ended.badge, null);
      await screenshot(page, 'ended');
      assert.deepEqual(viewer.errors, []);
    } finally {
      await strict.close();
    }
  });

  test('every stream that cannot be watched shows its own panel, and bad input never breaks the page', { timeout: 90_000 }, async () => {
    await standin.reset();
    const past = new Date(Date.now() - 60_000).toISOString();
    const hostile = `<img src=x onerror="window.__pwned=1">${'Transmissão muito longa '.repeat(20).trim()}`;
    const record = (over) => async () => (await standin.stream(over)).slug;
    // A record answered by a fault rule for an existing stream: the token request still goes through.
    const recordAnswer = (rule) => async () => {
      const { slug } = await standin.stream({});
      await standin.fail({ path: `^/api/streams/${slug}$`, method: 'GET', times: 0, ...rule });
      return slug;
    };
    const served = (body) => recordAnswer({ status: 200, body });
    const faulty = (over, rule) => async () => {
      const { slug } = await standin.stream(over);
      await standin.fail({ path: `^/api/streams/${slug}/viewer-token$`, method: 'POST', times: 0, ...rule });
      return slug;
    };
    // [what, the stream, the panel it shows (for a join: the panel during it), its detail, the title]
    const rows = [
      ['an unknown stream', async () => 'no-such-stream', UNAVAILABLE, 'Transmissão não encontrada.'],
      ['a slug with odd characters', async () => 'a<b>"c d&e/f?g', UNAVAILABLE, 'Transmissão não encontrada.'],
      ['a record answer 500', recordAnswer({ status: 500 }), UNAVAILABLE, 'Transmissão não encontrada.'],
      ['a record that is not JSON', served('<html>not json'), UNAVAILABLE, 'Transmissão não encontrada.'],
      ['an ended stream', record({ status: 'ended', title: 'Aula de ontem' }), ENDED, 'O transmissor finalizou.', 'Aula de ontem'],
      ['an ended and expired stream', record({ status: 'ended', expiresAt: past }), ENDED, 'O transmissor finalizou.'],
      ['an expired stream', record({ status: 'live', expiresAt: past, title: 'Aula velha' }), UNAVAILABLE, 'Esta transmissão expirou.', 'Aula velha'],
      ['a full stream (409)', record({ status: 'live', maxViewers: 0 }), UNAVAILABLE, 'A transmissão está cheia ou já foi encerrada.'],
      ['a viewer token refused with 403', faulty({ status: 'live' }, { status: 403 }), UNAVAILABLE, 'Não foi possível entrar na transmissão.'],
      ['a viewer token answer 500', faulty({ status: 'live' }, { status: 500 }), UNAVAILABLE, 'Não foi possível entrar na transmissão.'],
      ['a viewer token answer that is not JSON', faulty({ status: 'live' }, { status: 200, body: 'token?' }), UNAVAILABLE, 'Não foi possível entrar na transmissão.'],
      ['a token the media server refuses', faulty({ status: 'live' }, { status: 200, body: '{"token":"not-a-jwt"}' }), UNAVAILABLE, 'Não foi possível conectar. Tente recarregar.'],
      ['a record without expiresAt', served('{"title":"Sem prazo","mode":"work","status":"created"}'), WAITING, null, 'Sem prazo'],
      ['an unreadable expiresAt', served('{"mode":"work","status":"live","expiresAt":"amanhã"}'), CONNECTING, null],
      ['a hostile, very long title', record({ status: 'created', title: hostile }), WAITING, null, hostile],
    ];
    const viewport = { width: 1000, height: 700 };
    for (const [what, make, stage, detail, title = null] of rows) {
      const slug = await make();
      const viewer = await openViewer(browser, slug, { viewport });
      // "Conectando" is the loading panel too: the viewer in the room tells that the join was made.
      // A stream not started yet shows the waiting panel during the join, then "Conectando" again.
      const joins = stage === CONNECTING || stage === WAITING;
      if (joins) await until(`${what}: the viewer in the room`, () => viewersInRoom(slug), { timeoutMs: 15_000, accept: (ids) => ids.length === 1 });
      const stages = { [WAITING]: [CONNECTING, WAITING, CONNECTING], [CONNECTING]: [CONNECTING] }[stage] ?? [CONNECTING, stage];
      const shown = await viewer.probe.waitFor((r) => r.seen.join() === stages.join(), 20_000, `${what}: ${stages}`);
      assert.equal(shown.detail, detail, what);
      assert.equal(shown.titleText, title, what);
      assert.equal(shown.docTitle, title ? `${title} · Vorlune` : 'Vorlune', what);
      assert.equal(shown.badge, null, what);
      if (what.startsWith('a hostile')) {
        const box = await viewer.page.evaluate(() => {
          const el = document.querySelector('.title-text');
          return { width: el.getBoundingClientRect().width, cut: el.scrollWidth > el.clientWidth, images: document.querySelectorAll('header img').length, pwned: window.__pwned ?? null };
        });
        assert.ok(box.width <= viewport.width * 0.4 + 1 && box.cut, JSON.stringify(box));
        assert.deepEqual([box.images, box.pwned], [0, null]);
        await viewer.page.setViewportSize({ width: 500, height: 700 });
        const narrow = await viewer.page.evaluate(() => document.querySelector('.title-text').getBoundingClientRect().width);
        assert.ok(narrow <= 500 * 0.3 + 1, `narrow: ${narrow}`);
      }
      if (what === 'a slug with odd characters') {
        const paths = (await standin.requests()).map((r) => r.path);
        assert.ok(paths.includes('/api/streams/a%3Cb%3E%22c%20d%26e%2Ff%3Fg'), JSON.stringify(paths));
      }
      if (what === 'an expired stream') await screenshot(viewer.page, 'unavailable');
      assert.deepEqual(viewer.errors, [], what);
      await viewer.close();
    }
  });
});

function tlsStatus() {
  return new Promise((resolve) => {
    https
      .get(env.VORLUNE_LIVEKIT_URL.replace(/^wss:/, 'https:'), { ca: readFileSync(env.VORLUNE_TEST_CA) }, (res) => {
        res.resume();
        resolve(res.statusCode);
      })
      .on('error', () => resolve(null));
  });
}
