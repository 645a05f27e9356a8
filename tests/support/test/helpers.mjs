// Shared by the tests: an in-process stand-in, bounded requests and waits, token claims, the stack's env.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { TokenVerifier } from 'livekit-server-sdk';

import { createStandin, redactedAuthorization, TEST_SECRET_HEADER } from '../standin/app.mjs';
import { request } from './bounded.mjs';

export { request, until, within } from './bounded.mjs';

export const KEY = 'testkey';
export const SECRET = 'testsecret-testsecret-testsecret';

// The secret of the stand-in's test routes: the running stack's (from its env file), which the
// in-process stand-ins share. Every call of a route under /__test/ sends these headers.
const TEST_SECRET = process.env.VORLUNE_STANDIN_TEST_SECRET || randomBytes(24).toString('base64url');
export const testRouteHeaders = () => ({ [TEST_SECRET_HEADER]: TEST_SECRET });

// The Authorization header `value` as the stand-in's request log shows it.
export const loggedAuthorization = (value) => redactedAuthorization(value);

// A small web build: a page, a script, a font, a nested index and the fallback document.
// The build and a file beside it that no request may reach share a private folder: a fixed
// name in the shared temporary folder could be a link planted by another user.
export function webBuildFixture() {
  const parent = mkdtempSync(path.join(os.tmpdir(), 'standin-web-'));
  const dir = path.join(parent, 'build');
  mkdirSync(dir);
  mkdirSync(path.join(dir, '_app/immutable'), { recursive: true });
  mkdirSync(path.join(dir, 'docs'));
  writeFileSync(path.join(dir, 'index.html'), '<!doctype html><p>home</p>');
  writeFileSync(path.join(dir, '200.html'), '<!doctype html><p>fallback</p>');
  writeFileSync(path.join(dir, '_app/immutable/start.js'), 'export {};');
  writeFileSync(path.join(dir, '_app/immutable/plex.woff2'), Buffer.from([0x77, 0x4f, 0x46, 0x32]));
  writeFileSync(path.join(dir, 'docs/index.html'), '<p>docs</p>');
  writeFileSync(path.join(parent, 'standin-outside.txt'), 'secret outside the build');
  return dir;
}

// Starts a stand-in on a free loopback port; `publisher` decides whether a room has a publisher,
// `viewers` how many viewers it has. Its web build goes with close().
export async function startLocalStandin({ publisher = async () => false, viewers = async () => 0, now, bodyBudgetBytes } = {}) {
  const webBuild = webBuildFixture();
  const options = { apiKey: KEY, apiSecret: SECRET, testSecret: TEST_SECRET, webBuild, publisherInRoom: (room) => publisher(room), viewersInRoom: (room) => viewers(room), bodyBudgetBytes };
  const standin = createStandin(options);
  await new Promise((resolve) => standin.server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${standin.server.address().port}`;
  return {
    base,
    standin,
    close: () =>
      new Promise((resolve) => {
        standin.server.closeAllConnections();
        standin.server.close(resolve);
      }).finally(() => rmSync(path.dirname(webBuild), { recursive: true, force: true })),
  };
}

// One bounded request to `base` (see request()); a route under /__test/ gets the test secret.
export function call(base, method, pathname, { json, headers = {}, body, timeoutMs } = {}) {
  const init = { method, headers: { ...(pathname.startsWith('/__test/') ? testRouteHeaders() : {}), ...headers }, timeoutMs };
  if (json !== undefined) {
    init.body = JSON.stringify(json);
    init.headers['content-type'] = 'application/json';
  } else if (body !== undefined) init.body = body;
  return request(base + pathname, init);
}

export const bearer = (secret) => ({ authorization: `Bearer ${secret}` });

// A file's text, or '' where it cannot be read (gone, or a /proc entry of a process that ended).
export const readOr = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';
  }
};

// A JSON request to the stand-in with the test-route secret (null where the answer is not JSON).
export async function testJson(base, method, pathname, json) {
  return (await call(base, method, pathname, { json })).data;
}

// A new page of `browser` (puppeteer or playwright) on the studio of `stream`, with the owner secret
// in the tab's session storage as the home page leaves it there.
export async function openStudio(browser, base, stream) {
  const page = await browser.newPage();
  await page.goto(`${base}/`);
  await page.evaluate((s) => sessionStorage.setItem(`brintor:owner:${s.slug}`, s.ownerSecret), stream);
  await page.goto(`${base}/broadcast/${encodeURIComponent(stream.slug)}`);
  return page;
}

export async function claims(token, key = KEY, secret = SECRET) {
  return new TokenVerifier(key, secret).verify(token);
}

// Acting as another local user (uid 65534) needs root.
export const anotherUserLack = () => process.getuid() !== 0 && 'acting as another local user (uid 65534) needs root';

// What X clients on `display` get with XAUTHORITY=`xauthority`, run as uid 65534 (`as` is
// 'another user') or as this one: { info, picture, pointer, cookie }, each { status, stderr }
// (status 0: it worked; picture.shot: whether `import` wrote its picture). Another user has the
// file's path but cannot read it inside the 0700 state folder.
export async function xClients(display, xauthority, as) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vorlune-x-clients-'));
  chmodSync(dir, 0o777);
  const shot = path.join(dir, 'root.png');
  const prefix = as === 'another user' ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];
  const attempt = (command, ...args) =>
    new Promise((resolve) => {
      const [file, ...rest] = [...prefix, 'env', '-i', 'PATH=/usr/bin:/bin', `DISPLAY=${display}`, `XAUTHORITY=${xauthority}`, `HOME=${dir}`, command, ...args];
      execFile(file, rest, { timeout: 20_000 }, (err, stdout, stderr) => resolve({ status: err ? (err.code ?? err.signal) : 0, stderr: stderr.trim() }));
    });
  try {
    return {
      info: await attempt('xdpyinfo'),
      picture: { ...(await attempt('import', '-window', 'root', shot)), shot: existsSync(shot) },
      pointer: await attempt('xdotool', 'getmouselocation'),
      cookie: await attempt('cat', xauthority),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A KEY=VALUE file as the stack writes its env (printf %q) or `env` prints one.
export function readEnv(file) {
  return Object.fromEntries(
    readFileSync(file, 'utf8')
      .trim()
      .split('\n')
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1).replace(/\\(.)/g, '$1')]),
  );
}

// The local stack's settings, or the names of those missing.
export function stackEnv() {
  const names = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'VORLUNE_LIVEKIT_WS_URL', 'LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'VORLUNE_STANDIN_TEST_SECRET', 'VORLUNE_STACK_STATE'];
  const missing = names.filter((n) => !process.env[n]);
  return { env: process.env, missing, skip: missing.length ? `the local stack is not running (missing ${missing.join(', ')}; start tests/stack/start.sh and source its env)` : false };
}

// What a suite that drives the native driver and its test window against the stack lacks here (or
// false): the stack's settings, the two programs, and the given tools.
export function nativeDriverLack(bins, tools = []) {
  const missing = ['VORLUNE_BUILD_DIR', 'VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'DISPLAY', 'PULSE_SERVER'].filter((k) => !process.env[k]);
  if (bins && (!existsSync(bins.driver) || !existsSync(bins.source))) missing.push(`${bins.driver} and ${bins.source} (build first)`);
  for (const tool of tools) if (!existsSync(tool)) missing.push(tool);
  return missing.length > 0 && `needs ${missing.join(', ')}`;
}

// Skips that cannot hide a missing part. Under VORLUNE_REQUIRE_ALL=1 (scripts/test.sh sets it) a
// suite or test whose environment lacks something fails with the reason instead of skipping; the
// only skips allowed there are those of tests/allowed_skips.txt, which holds their reasons.
export const STRICT_VARIABLE = 'VORLUNE_REQUIRE_ALL';
export const strictMode = () => !!process.env[STRICT_VARIABLE] && process.env[STRICT_VARIABLE] !== '0';
const allowedSkipsFile = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../allowed_skips.txt');
const strictNote = `(${STRICT_VARIABLE} is set: a missing part fails instead of skipping)`;

// The `skip` option of a suite that cannot run where `lack` (what is missing, or false) says. In
// strict mode the suite is still left out, and a failing test with the reason takes its place.
export function skipForMissing(lack) {
  if (!lack) return false;
  if (strictMode()) {
    const file = /([^/\s]+\.test\.mjs)/.exec(new Error().stack)?.[1] ?? 'a suite';
    test(`${file} has what it needs: ${lack}`, () => {
      throw new Error(`${lack} ${strictNote}`);
    });
  }
  return lack;
}

// Inside a test: skips it (returns; use as `return skipOrFail(t, why)`) or, in strict mode, fails.
export function skipOrFail(t, lack) {
  if (strictMode()) throw new Error(`${lack} ${strictNote}`);
  t.skip(lack);
}

// Whether this machine has a network both browsers make peer connections to the stack's media
// server through on their own: an IPv4 default route through an interface besides loopback that
// has an IPv4 address. The server offers only IPv4 loopback candidates (127.0.0.1); without their
// loopback flags or a media permission the browsers gather no loopback candidate and pair only
// from such an address: Chromium from any IPv4 address besides loopback, Firefox (even with its
// loopback preferences) only from the default route's. IPv6 addresses do not pair with an IPv4
// candidate. `routes` is the text of /proc/net/route.
export function hasNetworkForBrowsers({ interfaces = os.networkInterfaces(), routes = readRoutes() } = {}) {
  const defaultVia = routes
    .split('\n')
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter(([iface, destination, , , , , , mask]) => iface && destination === '00000000' && mask === '00000000')
    .map(([iface]) => iface);
  return defaultVia.some((iface) => (interfaces[iface] ?? []).some((i) => !i.internal && i.family === 'IPv4'));
}
const readRoutes = () => {
  try {
    return readFileSync('/proc/net/route', 'utf8');
  } catch {
    return '';
  }
};

// The `skip` of a case that needs that network (see hasNetworkForBrowsers): the allowed skip where
// this machine has none, else false.
export const skipWithoutNetworkForBrowsers = (machine) => !hasNetworkForBrowsers(machine) && allowedSkip('loopback-only-network');

// The reason listed for `key` in the allowed skips, as a `skip` option; an unlisted key throws.
export function allowedSkip(key) {
  for (const line of readFileSync(allowedSkipsFile, 'utf8').split('\n')) {
    const m = /^([^#\s]\S*)\s+(.+)$/.exec(line);
    if (m && m[1] === key) return `allowed on this kind of machine: ${m[2].trim()}`;
  }
  throw new Error(`"${key}" is not in ${allowedSkipsFile}: not a skip a run allows`);
}
