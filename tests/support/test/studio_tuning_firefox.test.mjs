// The studio's tuning list in Firefox ESR, headed on the stack's X display, keeps its open state
// while the page lives: opened before the start, gone while live, and open again in the pre-live
// view that a failure while live brings back. The failure is a source switch whose sender refuses
// the new track (the browser's replaceTrack is made to reject: a real sender cannot be made to).
import assert from 'node:assert/strict';
import { after, describe, test } from './bounded.mjs';

import { launchFirefox, LOOPBACK_ICE_PREFS } from '../browsers/firefox.mjs';
import { openStudio, skipForMissing, testJson, until } from './helpers.mjs';

const env = process.env;
const app = env.VORLUNE_APP_URL;
const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'DISPLAY'].filter((k) => !env[k]);
const skip = skipForMissing(missing.length && `needs the local stack (missing ${missing.join(', ')})`);

const PREFS = {
  // Shares the screen without asking (headed on an X display it is the real screen).
  'media.navigator.permission.disabled': true,
  ...LOOPBACK_ICE_PREFS,
};

const OPEN = 'Ocultar ajustes manuais deste navegador';

const json = (method, pathname, body) => testJson(app, method, pathname, body);

const studio = (page) =>
  page.evaluate(() => ({
    heading: document.querySelector('h1')?.textContent,
    button: document.querySelector('.go button.btn')?.textContent,
    error: document.querySelector('.note.error')?.textContent ?? null,
    tuning: document.querySelector('.tuning-toggle')?.textContent ?? null,
    prefs: [...document.querySelectorAll('.tuning-list li code')].map((c) => c.textContent),
  }));

describe('the studio tuning list in Firefox', { skip }, () => {
  let browser;
  after(async () => {
    await browser?.close().catch(() => {});
  });

  test('opened before going live, it is open again when a failure while live brings the pre-live view back', { timeout: 90_000 }, async () => {
    await json('POST', '/__test/reset');
    const stream = await json('POST', '/api/streams', { mode: 'work', audioRequested: true });
    browser = await launchFirefox({ prefs: PREFS });
    const page = await openStudio(browser, app, stream);
    await until('the studio ready to start', () => studio(page), { accept: (s) => s.button === 'Iniciar transmissão' });

    await page.click('.tuning-toggle');
    const opened = await studio(page);
    assert.equal(opened.tuning, OPEN);
    assert.equal(opened.prefs.length, 3);

    await page.click('.go button.btn');
    const live = await until('the studio live', () => studio(page), { timeoutMs: 30_000, accept: (s) => s.heading === 'No ar' });
    assert.equal(live.tuning, null, 'no tuning block while live');

    await page.evaluate(() => {
      RTCRtpSender.prototype.replaceTrack = () => Promise.reject(new DOMException('refused', 'InvalidStateError'));
    });
    await page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Trocar fonte').click());
    const failed = await until('the pre-live view with an error after the failure', () => studio(page), {
      timeoutMs: 30_000,
      accept: (s) => s.heading === 'Pronto para transmitir' && s.error,
    });
    assert.equal(failed.tuning, OPEN);
    assert.deepEqual(failed.prefs, opened.prefs);
  });
});
