// The studio page publishing from real Chromium, headed on the stack's X display, into the real
// LiveKit server behind TLS, watched by the test viewer: home → create → studio → start → live,
// the calibration, a source switch in place, the end of the shared surface, a closed tab.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from './bounded.mjs';
import { fileURLToPath } from 'node:url';
import { RoomServiceClient } from 'livekit-server-sdk';

import { launchCapturingChromium } from '../browsers/capturing_chromium.mjs';
import { startViewer } from '../viewer/lib.mjs';
import { call, loggedAuthorization, skipForMissing, until } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = process.env;
const app = env.VORLUNE_APP_URL;
const output = env.VORLUNE_TEST_OUTPUT ?? path.resolve(here, '../../output');
const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'VORLUNE_LIVEKIT_WS_URL', 'LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'DISPLAY'].filter((k) => !env[k]);
const skip = skipForMissing(missing.length && `needs the local stack (missing ${missing.join(', ')})`);

const CALIBRATION_KEY = 'vorlune:calibration:v1';
const TONE_TITLE = 'Vorlune tone 660';

async function json(method, pathname, body) {
  const { status, data } = await call(app, method, pathname, { json: body });
  return { status, data };
}

// What the studio shows right now: its heading, start button and notes (for failure messages).
const studioState = (page) =>
  page.evaluate(() => ({
    heading: document.querySelector('h1')?.textContent,
    button: document.querySelector('.go button.btn')?.textContent,
    notes: [...document.querySelectorAll('.note')].map((n) => n.textContent),
  }));

const rooms = () => new RoomServiceClient(env.VORLUNE_LIVEKIT_WS_URL.replace(/^ws/, 'http'), env.LIVEKIT_API_KEY, env.LIVEKIT_API_SECRET);

// The room's publishing participants and their tracks, as the server lists them. A room the server
// no longer has lists nobody; a failed request (refused key, server gone) fails the caller rather
// than passing for an empty room.
async function publishers(room) {
  const list = await rooms().listParticipants(room);
  return list.filter((p) => p.permission?.canPublish).map((p) => ({ identity: p.identity, tracks: p.tracks.map((t) => ({ sid: t.sid, name: t.name, muted: t.muted })) }));
}

const cells = (page) =>
  page.locator('.cluster .cell').evaluateAll((els) => Object.fromEntries(els.map((e) => [e.querySelector('.datalabel').textContent, e.querySelector('.value').textContent])));

async function endRequests(slug) {
  const log = (await json('GET', '/__test/requests')).data;
  return log.filter((r) => r.method === 'POST' && r.path === `/api/streams/${slug}/end`);
}

async function viewerFor(slug) {
  const { data } = await json('POST', `/api/streams/${encodeURIComponent(slug)}/viewer-token`);
  return startViewer({ url: env.VORLUNE_LIVEKIT_URL, token: data.token });
}

describe('the studio publishing from Chromium', { skip }, () => {
  const shots = [];
  let browser;
  let viewer;

  before(() => mkdirSync(output, { recursive: true }));
  after(async () => {
    await viewer?.leave().catch(() => {});
    await browser?.close();
    for (const shot of shots) console.log(`# screenshot: ${shot}`);
  });

  async function screenshot(page, name) {
    const file = path.join(output, `browser-publisher-${name}.png`);
    await page.screenshot({ path: file, fullPage: true });
    shots.push(file);
  }

  test('home → create → start shares the screen live, calibrates, switches in place, and a closed tab leaves the room', { timeout: 150_000 }, async () => {
    await json('POST', '/__test/reset');
    browser = await launchCapturingChromium({ select: 'Entire screen' });
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));

    await page.goto(`${app}/`);
    await page.locator('input[name="mode"][value="work"]').check();
    const audio = page.locator('.switch input[type="checkbox"]');
    if (!(await audio.isChecked())) await audio.check();
    await page.getByRole('button', { name: 'Criar transmissão' }).click();
    await page.waitForURL(/\/broadcast\//);
    const slug = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
    const start = page.locator('.go button.btn');
    await until('the start button ready', () => start.textContent(), { accept: (t) => t === 'Iniciar transmissão' });
    await screenshot(page, 'ready');

    await start.click();
    await until('the studio live', () => studioState(page), { timeoutMs: 30_000, accept: (state) => state.heading === 'No ar' });
    const live = await until('the frame rate, bitrate and resolution cells filled', () => cells(page), {
      accept: (c) => c['FPS real'] !== '—' && c['Bitrate'] !== '—' && c['Resolução real'] !== '—',
    });
    // The 2560×1440 screen is capped to the work profile's 1920×1080 before it is published.
    assert.equal(live['Fonte'], 'Monitor');
    assert.equal(live['Resolução real'], '1920×1080');
    assert.equal(live['Áudio'], 'Indisponível', 'Chromium offers no system sound for a screen here');
    assert.match(live['Codec'], /^(VP9|AV1|H264|VP8)$/);
    assert.equal(await page.locator('.studio > .note:not(.error):not(.warn)').first().textContent(), 'Seu navegador forneceu 1920×1080 a 30 FPS.');

    viewer = await viewerFor(slug);
    await viewer.waitFor((r) => r.video?.width === 1920 && r.video?.height === 1080 && r.video.frames > 20, 30_000);
    const [publisher] = await publishers(slug);
    assert.deepEqual(publisher.tracks.map((t) => t.name), ['screen']);
    await until('one viewer shown', () => cells(page), { timeoutMs: 10_000, accept: (c) => c['Espectadores'] === '1' });

    const record = await until('the calibration record stored', async () => {
      const stored = JSON.parse((await page.evaluate((k) => localStorage.getItem(k), CALIBRATION_KEY)) ?? '{}');
      return stored['chrome:work'] ?? null;
    }, 40_000, 500);
    assert.equal(record.mode, 'work');
    assert.equal(record.achievedHeight, 1080);
    assert.ok(record.achievedFps > 0, JSON.stringify(record));
    assert.equal(record.codec, live['Codec'].toLowerCase());

    // "Trocar fonte": the picker answers again; the viewer's track goes on, nothing is republished.
    const before = await viewer.report();
    await page.getByRole('button', { name: 'Trocar fonte' }).click();
    await until('the switch done without an error note', () => studioState(page).then(async (state) => ({ ...state, switchEnabled: await page.getByRole('button', { name: 'Trocar fonte' }).isEnabled(), errors: await page.locator('.note.error').count() })), {
      timeoutMs: 20_000,
      accept: (state) => state.switchEnabled && !state.errors,
    });
    await viewer.waitFor((r) => r.video.frames > before.video.frames + 30, 20_000);
    assert.deepEqual(await publishers(slug), [publisher], 'same participant, same track');
    const after = await viewer.report();
    assert.deepEqual(after.tracks.filter((t) => t.event === 'subscribed').length, before.tracks.filter((t) => t.event === 'subscribed').length);
    assert.equal(after.tracks.filter((t) => t.event === 'unsubscribed').length, 0);
    await screenshot(page, 'live');

    await page.close();
    await until('the publisher out of the room', () => publishers(slug), { timeoutMs: 20_000, accept: (list) => list.length === 0 });
    await until('one end notice', () => endRequests(slug), { timeoutMs: 10_000, accept: (list) => list.length === 1 });
    assert.deepEqual(errors, []);
    await viewer.leave();
    viewer = undefined;
    await browser.close();
    browser = undefined;
  });

  test('a tab with its tone: the viewer hears it, the tab notice shows, and closing the shared tab ends the broadcast', { timeout: 120_000 }, async () => {
    await json('POST', '/__test/reset');
    const stream = (await json('POST', '/api/streams', { mode: 'gaming', audioRequested: true })).data;
    browser = await launchCapturingChromium({ select: TONE_TITLE });
    const studio = browser.context.pages()[0] ?? (await browser.context.newPage());
    // The surface to share: a tab playing 660 Hz through the browser into the sound server.
    const tone = await browser.context.newPage();
    await tone.setContent(`<title>${TONE_TITLE}</title><script>const c = new AudioContext(); const o = c.createOscillator(); o.frequency.value = 660; o.connect(c.destination); o.start();</script>`);
    await studio.bringToFront();
    await studio.goto(`${app}/`);
    await studio.evaluate(({ slug, secret }) => sessionStorage.setItem(`brintor:owner:${slug}`, secret), { slug: stream.slug, secret: stream.ownerSecret });
    await studio.goto(`${app}/broadcast/${encodeURIComponent(stream.slug)}`);
    const start = studio.locator('.go button.btn');
    await until('the start button ready', () => start.textContent(), { accept: (t) => t === 'Iniciar transmissão' });
    await start.click();
    await until('the studio live', () => studioState(studio), { timeoutMs: 30_000, accept: (state) => state.heading === 'No ar' });
    const live = await cells(studio);
    assert.equal(live['Fonte'], 'Aba');
    assert.equal(live['Áudio'], 'Ativo');
    assert.equal(
      await studio.locator('[data-notice="capture-surface"]').textContent(),
      'Você está compartilhando uma ABA. Em Jogos isso limita o FPS na origem, antes do encoder. Pare e compartilhe o monitor inteiro.'
    );
    assert.deepEqual((await publishers(stream.slug))[0].tracks.map((t) => t.name).sort(), ['screen', 'screen_audio']);

    viewer = await viewerFor(stream.slug);
    const heard = await viewer.waitFor((r) => r.video?.frames > 10 && r.audio?.dominantHz && Math.abs(r.audio.dominantHz - 660) < 15, 30_000);
    assert.ok(heard.audio.rms > 0.001, JSON.stringify(heard.audio));
    await until('a frame rate shown', () => cells(studio), { accept: (c) => c['FPS real'] !== '—' });
    await screenshot(studio, 'live-notices');

    await tone.close();
    await until('the ended view', () => studioState(studio), { timeoutMs: 20_000, accept: (state) => state.heading === 'Transmissão encerrada' });
    await screenshot(studio, 'ended');
    const [end] = await until('an end notice', () => endRequests(stream.slug), { timeoutMs: 10_000, accept: (list) => list.length > 0 });
    assert.equal(end.headers.authorization, loggedAuthorization(`Bearer ${stream.ownerSecret}`));
    await until('the publisher out of the room', () => publishers(stream.slug), { timeoutMs: 20_000, accept: (list) => list.length === 0 });
  });
});
