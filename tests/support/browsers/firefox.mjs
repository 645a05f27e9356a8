// Debian's Firefox ESR driven by puppeteer-core over WebDriver BiDi, with a fresh profile whose
// preferences the caller passes in (`prefs`). Headed on DISPLAY unless `headless` is true.
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import puppeteer from 'puppeteer-core';

import { probeScript, watchProbe } from '../viewer/page_probe.mjs';

export const FIREFOX = process.env.VORLUNE_FIREFOX ?? '/usr/bin/firefox-esr';

// The stack's media server offers only loopback candidates: Firefox must gather and show them.
export const LOOPBACK_ICE_PREFS = Object.freeze({
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
});

export async function launchFirefox({ prefs = {}, headless = false, args = [], executablePath = FIREFOX, ...rest } = {}) {
  return puppeteer.launch({
    browser: 'firefox',
    executablePath,
    headless,
    // The stack's server certificate comes from the test CA, which Firefox's own store lacks.
    acceptInsecureCerts: true,
    extraPrefsFirefox: prefs,
    args,
    env: { ...process.env },
    ...rest,
  });
}

// A Firefox profile as Debian's Firefox ESR makes it itself: one headless start (a screenshot of a
// blank page) in `home`, which lists its profiles wherever this Firefox keeps them. Resolves with
// the folder of profiles.ini and the profile this installation starts with by default.
export async function makeProfileWithFirefox(home, { env = process.env, executablePath = FIREFOX, timeout = 90_000 } = {}) {
  await promisify(execFile)(executablePath, ['--headless', '--screenshot', path.join(home, 'first-start.png'), 'about:blank'], { cwd: home, env: { ...env, HOME: home }, timeout });
  const configHome = env.XDG_CONFIG_HOME ?? path.join(home, '.config');
  const root = [path.join(home, '.mozilla/firefox'), path.join(configHome, 'mozilla/firefox')].find((dir) => existsSync(path.join(dir, 'profiles.ini')));
  if (!root) throw new Error(`${executablePath} made no profiles.ini in ${home}`);
  // The installation's own default ([Install…] Default=), else the profile marked Default=1.
  const sections = readFileSync(path.join(root, 'profiles.ini'), 'utf8').split(/^(?=\[)/m).map((text) => ({
    name: /^\[([^\]]+)\]/.exec(text)?.[1] ?? '',
    keys: Object.fromEntries([...text.matchAll(/^(\w+)=(.*)$/gm)].map((m) => [m[1], m[2].trim()])),
  }));
  const install = sections.find((s) => s.name.startsWith('Install') && s.keys.Default);
  const marked = sections.find((s) => s.name.startsWith('Profile') && s.keys.Default === '1');
  const chosen = install ? { Path: install.keys.Default, IsRelative: '1' } : marked?.keys;
  if (!chosen?.Path) throw new Error(`no default profile in ${root}/profiles.ini`);
  return { root, profile: chosen.IsRelative === '0' ? chosen.Path : path.join(root, chosen.Path) };
}

// A page of `browser` at `url`, watched through the console by the page probe (the driver's
// evaluate would count as a user gesture), with its page errors collected. `initScript` runs first.
export async function openProbedPage(browser, url, { initScript } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 760 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (initScript) await page.evaluateOnNewDocument(initScript);
  await page.evaluateOnNewDocument(probeScript, 'vorlune-probe ');
  const probe = watchProbe(page);
  await page.goto(url);
  return { page, probe, errors };
}
