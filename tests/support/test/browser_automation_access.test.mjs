// What another local user (uid 65534) reaches of the browsers the tests drive. Whoever reaches a
// browser's automation channel drives it as the tests' user: Marionette's chrome context runs
// programs, WebDriver BiDi and the DevTools protocol read file: URLs. The other user watches
// /proc/net/tcp for every new listener of this user's and connects at once, while each of the
// tests' ways of starting a browser starts one and drives a page.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchChromium } from '../browsers/chromium.mjs';
import { launchFirefox, makeProfileWithFirefox } from '../browsers/firefox.mjs';
import { inFirefoxChrome } from '../browsers/firefox_chrome.mjs';
import { describe, test } from './bounded.mjs';
import { anotherUserLack, skipForMissing } from './helpers.mjs';
import { watchNewListeners } from './other_user.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');

const skip = skipForMissing(anotherUserLack());

// A page loaded in a browser being launched, then the browser closed.
async function loadAPage(launching) {
  const browser = await launching;
  try {
    const page = await browser.newPage();
    await page.goto('data:text/html,<title>started</title>');
    assert.equal(await page.title(), 'started');
  } finally {
    await browser.close();
  }
}

// Each way the tests start a browser, driving it a little: a page loaded, a script run.
const STARTS = [
  ['Chromium (launchChromium)', () => loadAPage(launchChromium())],
  ['Firefox over WebDriver BiDi (launchFirefox)', () => loadAPage(launchFirefox({ headless: true }))],
  ["Firefox's chrome context over Marionette (inFirefoxChrome)", async () => {
    const home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-automation-home-'));
    try {
      const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
      const { profile } = await makeProfileWithFirefox(home, { env });
      assert.equal(await inFirefoxChrome(profile, 'return Services.appinfo.name;', { env }), 'Firefox');
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  }],
];

describe("the tests' browsers to another local user", { skip }, () => {
  test('no automation channel of a browser the tests start is a listener another local user connects to', { timeout: 300_000 }, async () => {
    const watch = watchNewListeners();
    await watch.ready;
    let reached;
    try {
      for (const [, start] of STARTS) await start();
    } finally {
      ({ reached } = await watch.stop());
    }
    assert.deepEqual(reached, [], `the other user connected to: ${JSON.stringify(reached)}`);
  });

  // A browser started some other way than by the helpers above (which use a pipe, or a network of
  // the browser's own) would open its channel on the machine's loopback again.
  test('only the browser helpers open an automation channel', () => {
    const CHANNEL = /--remote-debugging-port|--remote-debugging-address|--marionette\b|marionette\.port|puppeteer\.launch\(|--start-debugger-server/;
    const offenders = [];
    const visit = (dir) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const file = path.join(dir, entry.name);
        if (entry.isDirectory()) {
          if (!['node_modules', 'browsers', 'output', '.svelte-kit', 'build'].includes(entry.name)) visit(file);
        } else if (/\.(mjs|js|ts|sh|svelte)$/.test(entry.name) && file !== fileURLToPath(import.meta.url)) {
          const lines = readFileSync(file, 'utf8').split('\n');
          lines.forEach((line, i) => CHANNEL.test(line) && offenders.push(`${path.relative(root, file)}:${i + 1}: ${line.trim()}`));
        }
      }
    };
    for (const dir of ['tests', 'web/src', 'web/tests', 'scripts']) visit(path.join(root, dir));
    assert.deepEqual(offenders, []);
  });
});
