// Debian's Firefox ESR driven by puppeteer-core over WebDriver BiDi, with a fresh profile whose
// preferences the caller passes in (`prefs`). Headed on DISPLAY unless `headless` is true.
import { Browser, createProfile } from '@puppeteer/browsers';
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import puppeteer from 'puppeteer-core';

import { probeScript, watchProbe } from '../viewer/page_probe.mjs';
import { ownHome } from './home.mjs';
import { LOOPBACK_ONLY_FIREFOX_ENV, LOOPBACK_ONLY_FIREFOX_PREFS } from './loopback_only.mjs';
import { startInOwnNetwork } from './own_network.mjs';

export const FIREFOX = process.env.VORLUNE_FIREFOX ?? '/usr/bin/firefox-esr';

// The stack's media server offers only loopback candidates: Firefox must gather and show them.
export const LOOPBACK_ICE_PREFS = Object.freeze({
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
});

// WebDriver BiDi's port in Firefox's own network, where nothing else listens.
const BIDI_PORT = 9222;

// Firefox's WebDriver BiDi takes no pipe, and whoever reaches its port drives the browser (pages,
// file: URLs and all): Firefox serves it in a network of its own, which no other local user
// reaches (see own_network.mjs), and puppeteer talks to it through that network's unix socket.
// The browser is kept on loopback (see loopback_only.mjs); `env` is the environment of the user it
// runs for, by default one with a home of the browser's own, removed once it is gone. `reach`: the
// addresses (URLs) of the test's own listeners the browser connects to (the stack's it reaches
// anyway); `reachUdp`: UDP ones ({ host, port }).
// `userDataDir`: a profile of the caller's, else a fresh one; `timeout`: for the start. Other
// options go to puppeteer.connect. `sharedNetwork`: Firefox in this process's network instead,
// its BiDi port on this loopback (a viewer's peer connection does not form through the relays).
export async function launchFirefox({ sharedNetwork = false, ...options } = {}) {
  return sharedNetwork ? launchInSharedNetwork(options) : launchInOwnNetwork(options);
}

async function launchInSharedNetwork({ prefs = {}, headless = false, args = [], executablePath = FIREFOX, env, ...rest } = {}) {
  const home = env ? null : ownHome('firefox');
  try {
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath,
      headless,
      acceptInsecureCerts: true,
      extraPrefsFirefox: { ...LOOPBACK_ONLY_FIREFOX_PREFS, ...prefs },
      args,
      env: { ...(env ?? home.env), ...LOOPBACK_ONLY_FIREFOX_ENV },
      ...rest,
    });
    if (home) browser.on('disconnected', home.remove);
    return browser;
  } catch (err) {
    home?.remove();
    throw err;
  }
}

async function launchInOwnNetwork({ prefs = {}, headless = false, args = [], executablePath = FIREFOX, env, reach = [], reachUdp = [], userDataDir, timeout = 60_000, acceptInsecureCerts = true, ...rest } = {}) {
  const home = env ? null : ownHome('firefox');
  const profile = userDataDir ?? mkdtempSync(path.join(os.tmpdir(), 'vorlune-firefox-profile-'));
  // puppeteer's preferences (user.js) with ours; a caller's profile gets its prefs.js and user.js
  // back once the browser is gone.
  await createProfile(Browser.FIREFOX, { path: profile, preferences: { ...LOOPBACK_ONLY_FIREFOX_PREFS, ...prefs, 'fission.webContentIsolationStrategy': 0 } });
  const restore = () => {
    if (!userDataDir) return rmSync(profile, { recursive: true, force: true });
    for (const file of ['prefs.js', 'user.js']) {
      const saved = path.join(profile, `${file}.puppeteer`);
      if (existsSync(saved)) renameSync(saved, path.join(profile, file));
    }
  };
  let listening;
  const ready = new Promise((resolve) => (listening = resolve));
  let seen = '';
  const firefox = startInOwnNetwork({
    command: [executablePath, ...(headless ? ['--headless'] : []), ...args, `--remote-debugging-port=${BIDI_PORT}`, '--no-remote', '--profile', profile, ...(args.every((a) => a.startsWith('-')) ? ['about:blank'] : [])],
    port: BIDI_PORT,
    cwd: profile,
    env: { ...(env ?? home.env), ...LOOPBACK_ONLY_FIREFOX_ENV },
    reach,
    reachUdp,
    onStderr: (text) => {
      seen = (seen + text).slice(-1000);
      if (/^WebDriver BiDi listening on ws:/m.test(seen)) listening();
    },
  });
  const gone = firefox.exited.then(() => {
    restore();
    home?.remove();
  });
  try {
    let timer;
    await Promise.race([
      ready,
      firefox.exited.then((status) => Promise.reject(new Error(`${executablePath} ended (${status}) before it served WebDriver BiDi`))),
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${executablePath}: no WebDriver BiDi within ${timeout / 1000} s`)), timeout))),
    ]).finally(() => clearTimeout(timer));
    const browser = await puppeteer.connect({
      browserWSEndpoint: `ws+unix://${firefox.socketPath}:/session`,
      protocol: 'webDriverBiDi',
      // Firefox takes a handshake only for a host it serves (a unix socket's would be "localhost").
      wsOptions: { headers: { Host: `127.0.0.1:${BIDI_PORT}` } },
      // The stack's server certificate comes from the test CA, which Firefox's own store lacks.
      acceptInsecureCerts,
      ...rest,
    });
    // As with a browser puppeteer launched: closed, it is gone, its profile and home with it.
    const close = browser.close.bind(browser);
    browser.close = async () => {
      await close().catch(() => {});
      await firefox.stop();
      await gone;
    };
    browser.on('disconnected', () => firefox.stop());
    return browser;
  } catch (err) {
    await firefox.stop();
    await gone;
    throw new Error(`${err.message}; its stderr: ${firefox.stderr()}`);
  }
}

// Where this process may give a program a network of its own (root, with unshare): the command
// that runs it there, with loopback only and that down.
function withoutNetwork() {
  if (process.getuid?.() !== 0) return [];
  try {
    execFileSync('unshare', ['--net', 'true'], { stdio: 'ignore', timeout: 10_000 });
    return ['unshare', '--net', '--'];
  } catch {
    return [];
  }
}

// A Firefox profile as Debian's Firefox ESR makes it itself: one headless start (a screenshot of a
// blank page) in `home`, which lists its profiles wherever this Firefox keeps them. Resolves with
// the folder of profiles.ini and the profile this installation starts with by default. That start
// has no preference of ours yet and looks up its region and remote-settings servers: where it
// can, it runs without a network, so that those lookups fail at once.
export async function makeProfileWithFirefox(home, { env = process.env, executablePath = FIREFOX, timeout = 90_000 } = {}) {
  const [command, ...args] = [...withoutNetwork(), executablePath, '--headless', '--screenshot', path.join(home, 'first-start.png'), 'about:blank'];
  await promisify(execFile)(command, args, { cwd: home, env: { ...env, HOME: home }, timeout });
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
