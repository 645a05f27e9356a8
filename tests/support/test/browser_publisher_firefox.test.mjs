// The studio page publishing from Firefox ESR, headed on the stack's X display: its preferences
// grant the screen without a prompt, and a test viewer decodes what it publishes.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, describe, test } from './bounded.mjs';
import { fileURLToPath } from 'node:url';

import { launchFirefox, LOOPBACK_ICE_PREFS } from '../browsers/firefox.mjs';
import { startViewer } from '../viewer/lib.mjs';
import { loggedAuthorization, openStudio, skipForMissing, testJson, until } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = process.env;
const app = env.VORLUNE_APP_URL;
const output = env.VORLUNE_TEST_OUTPUT ?? path.resolve(here, '../../output');
const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'DISPLAY'].filter((k) => !env[k]);
const skip = skipForMissing(missing.length && `needs the local stack (missing ${missing.join(', ')})`);

const PREFS = {
  // Shares the screen without asking (headed on an X display it is the real screen).
  'media.navigator.permission.disabled': true,
  ...LOOPBACK_ICE_PREFS,
};

const json = (method, pathname, body) => testJson(app, method, pathname, body);

const studio = (page) =>
  page.evaluate(() => ({
    heading: document.querySelector('h1')?.textContent,
    button: document.querySelector('.go button.btn')?.textContent,
    notices: [...document.querySelectorAll('[data-notice]')].map((n) => n.getAttribute('data-notice')),
    tuning: document.querySelector('.tuning-toggle')?.textContent ?? null,
    cells: Object.fromEntries([...document.querySelectorAll('.cluster .cell')].map((c) => [c.querySelector('.datalabel').textContent, c.querySelector('.value').textContent])),
  }));

describe('the studio publishing from Firefox', { skip }, () => {
  let browser;
  let viewer;
  after(async () => {
    await viewer?.leave().catch(() => {});
    await browser?.close().catch(() => {});
  });

  test('shows its notices and tuning list, goes live with the screen and ends with the end notice', { timeout: 90_000 }, async () => {
    await json('POST', '/__test/reset');
    const stream = await json('POST', '/api/streams', { mode: 'work', audioRequested: true });
    browser = await launchFirefox({ prefs: PREFS });
    const page = await openStudio(browser, app, stream);
    const ready = await until('the studio ready to start', () => studio(page), { accept: (s) => s.button === 'Iniciar transmissão' });
    assert.deepEqual(ready.notices, ['no-screen-audio']);
    assert.equal(ready.tuning, 'Ver ajustes manuais deste navegador');
    assert.equal(ready.cells['Navegador'], 'Firefox / Zen');

    await page.click('.go button.btn');
    const live = await until('the studio live with a frame rate', () => studio(page), { timeoutMs: 30_000, accept: (s) => s.heading === 'No ar' && s.cells['FPS real'] !== '—' });
    assert.equal(live.cells['Áudio'], 'Indisponível');
    assert.equal(live.cells['Resolução real'], '1920×1080');

    const { token } = await json('POST', `/api/streams/${encodeURIComponent(stream.slug)}/viewer-token`);
    viewer = await startViewer({ url: env.VORLUNE_LIVEKIT_URL, token });
    await viewer.waitFor((r) => r.video?.width === 1920 && r.video.frames > 10, 30_000);
    mkdirSync(output, { recursive: true });
    await page.screenshot({ path: path.join(output, 'browser-publisher-firefox-live.png'), fullPage: true });

    await page.click('.go.row button[data-variant="danger"]');
    await until('the ended view', () => studio(page), { timeoutMs: 15_000, accept: (s) => s.heading === 'Transmissão encerrada' });
    const ends = (await json('GET', '/__test/requests')).filter((r) => r.method === 'POST' && r.path === `/api/streams/${stream.slug}/end`);
    assert.equal(ends.length, 1);
    assert.equal(ends[0].headers.authorization, loggedAuthorization(`Bearer ${stream.ownerSecret}`));
  });
});
