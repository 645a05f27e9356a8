// A small W3C WebDriver client, and WebKitWebDriver started in a process group of its own so that
// the driver and the program it launches end together, in a network of their own (see
// driver_network.mjs): the test reaches the driver through a unix socket of its user's alone.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { request as bounded, until } from './bounded.mjs';
import { refuseOtherUsers } from './own_connections.mjs';
import { inPrivateNetwork } from './private_network.mjs';
import { LIVE_WAIT_MS } from './session_bounds.mjs';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// A LiveKit address that takes the connection and never answers it: a program's join waits.
// `accepted()`: the connections of this user's open now (another user's are refused).
export async function silentListener() {
  const sockets = new Set();
  const server = refuseOtherUsers(net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  }));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `ws://127.0.0.1:${server.address().port}`,
    accepted: () => sockets.size,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export { until };

export class WebDriverError extends Error {}

function hasDriver() {
  try {
    execFileSync('sh', ['-c', 'command -v WebKitWebDriver'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Whether this process can give the driver a network of its own (see private_network.mjs): an
// empty string, or what is missing.
let privateNetwork;
export function privateNetworkLack() {
  if (privateNetwork === undefined) {
    const [command, ...args] = inPrivateNetwork('true');
    try {
      execFileSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 10_000 });
      privateNetwork = '';
    } catch (e) {
      privateNetwork = `a network namespace of the driver's own (${command} ${args.slice(0, args.indexOf('--')).join(' ')}; ip of iproute2): ${e.stderr?.toString().trim() || e.message}`;
    }
  }
  return privateNetwork;
}

// What a desktop test lacks here: the stack's settings, WebKitWebDriver, the programs it runs.
export function missingForDesktop(programs) {
  const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'DISPLAY', 'PULSE_SERVER'].filter((k) => !process.env[k]);
  if (!hasDriver()) missing.push('WebKitWebDriver (Debian webkit2gtk-driver)');
  if (privateNetworkLack()) missing.push(privateNetworkLack());
  for (const program of programs) if (!existsSync(program)) missing.push(`${program} (build first)`);
  return missing;
}

// A driver's address: { base, socketPath } (a driver on a unix socket) or the base URL of one on
// a TCP port.
const endpoint = (driver) => (typeof driver === 'string' ? { base: driver } : driver);

// One request to the driver at `at` (an endpoint); the answer's "value". Every request is
// bounded; a time-out names it.
async function request(method, at, pathname, body, timeoutMs = 30_000) {
  const { base, socketPath } = endpoint(at);
  const url = base + pathname;
  const res = await bounded(url, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    timeoutMs,
    socketPath,
  });
  const parsed = res.data;
  if (res.status < 200 || res.status >= 300 || parsed === null || parsed.value?.error) {
    const v = parsed?.value;
    throw new WebDriverError(`${method} ${new URL(url).pathname}: ${res.status} ${v?.error ?? ''} ${v?.message ?? ''}`.trim());
  }
  return parsed.value;
}

// What the driver and the program see: automation allowed, no compositing (no GPU here), and
// every folder of the program's under the scratch folder `home`.
export function programEnv(home) {
  const env = {
    ...process.env,
    VORLUNE_WEBDRIVER: '1',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  return env;
}

// Until the WebKitWebDriver at `driver` (an endpoint) says it is ready (at most 15 s).
export function driverReady(driver) {
  return until('WebKitWebDriver ready', async () => (await request('GET', driver, '/status', undefined, 2000)).ready, 15_000);
}

// The loopback addresses of `urls` (http, https, ws, wss): "localhost" stands for both 127.0.0.1
// and ::1, as the resolver gives both.
function loopbackAddresses(urls) {
  const found = [];
  for (const url of urls) {
    if (!url) continue;
    const { protocol, hostname, port } = new URL(url);
    const number = Number(port) || ({ 'http:': 80, 'ws:': 80, 'https:': 443, 'wss:': 443 })[protocol];
    const hosts = hostname === 'localhost' ? ['127.0.0.1', '::1'] : [hostname.replace(/^\[|\]$/g, '')];
    for (const host of hosts) if ((host === '127.0.0.1' || host === '::1') && !found.some((a) => a.host === host && a.port === number)) found.push({ host, port: number });
  }
  return found;
}

// LiveKit's UDP media port: the stack's, where `env` names it, else the standard one.
function mediaPort(env) {
  let ports = '';
  try {
    if (env.VORLUNE_STACK_STATE) ports = readFileSync(path.join(env.VORLUNE_STACK_STATE, 'ports'), 'utf8');
  } catch {}
  return Number(/^rtc_udp_port=(\d+)$/m.exec(ports)?.[1] ?? 7882);
}

// What the program under the driver reaches out of its network: the stand-in and LiveKit of the
// stack (`env`), LiveKit's media port, and `reach`, the addresses of listeners of the test's own.
export function programReach(env, reach = []) {
  return {
    tcp: loopbackAddresses([env.VORLUNE_APP_URL, env.VORLUNE_LIVEKIT_URL, ...reach]),
    udp: [{ host: '127.0.0.1', port: mediaPort(env) }],
  };
}

const networkScript = path.join(path.dirname(fileURLToPath(import.meta.url)), 'driver_network.mjs');

// WebKitWebDriver in a network of its own; `env` is what the driver and the program it starts see;
// `reach`: addresses of the test's own listeners (ws://127.0.0.1:<port>…) the program connects to.
// `ownGroup`: the driver and its program in a process group of their own (else in the caller's,
// which, with `ignoreInterrupt`, the terminal's Ctrl-C reaches: the driver ignores it).
// `pid`: the driver's, the program's parent.
export async function startDriver({ env, reach = [], ownGroup = true, ignoreInterrupt = false }) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vorlune-driver-'));
  const socketPath = path.join(folder, 'driver');
  const config = { socket: socketPath, ...programReach(env, reach), ignoreInterrupt };
  // Its standard input stays open for as long as this process lives.
  const child = spawn(process.execPath, [networkScript, JSON.stringify(config)], { env, detached: ownGroup, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  exited.then(() => rmSync(folder, { recursive: true, force: true }));
  const lines = readline.createInterface({ input: child.stdout });
  const driver = {
    base: 'http://127.0.0.1:4444',
    socketPath,
    child,
    pid: undefined,
    stderr: () => stderr,
    // The driver's group: the driver and the program it launched (else the driver alone).
    kill() {
      try {
        if (ownGroup) process.kill(-child.pid, 'SIGKILL');
        else child.kill('SIGKILL');
      } catch {}
    },
    // The program's way to the test's own listener at `url` (one of `reach`) goes: its port
    // refuses in the driver's network too, as out here once the listener has closed.
    closeReach(url) {
      const [address] = loopbackAddresses([url]);
      const closed = new Promise((resolve) => lines.on('line', function seen(line) {
        if (JSON.parse(line).closed?.port !== address.port) return;
        lines.off('line', seen);
        resolve();
      }));
      child.stdin.write(`${JSON.stringify({ close: address })}\n`);
      return closed;
    },
    // Ends the session politely, then the whole group (the driver first, then its relays);
    // bounded either way.
    async stop(session) {
      if (session) await request('DELETE', driver, `/session/${session.id}`, undefined, 10_000).catch(() => {});
      try {
        if (ownGroup) process.kill(-child.pid, 'SIGTERM');
        else child.kill('SIGTERM');
      } catch {}
      let timer;
      const gone = await Promise.race([exited.then(() => true), new Promise((resolve) => (timer = setTimeout(resolve, 5000, false)))]);
      clearTimeout(timer);
      if (!gone) driver.kill();
      await exited;
    },
  };
  let timer;
  try {
    const ready = await Promise.race([
      new Promise((resolve) => lines.once('line', (line) => resolve(JSON.parse(line)))),
      exited.then((code) => Promise.reject(new Error(`the driver's network ended at its start (exit ${code})`))),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error("the driver's network (its relays and WebKitWebDriver started) did not come up within 30 s")), 30_000);
      }),
    ]);
    clearTimeout(timer);
    driver.pid = ready.driverPid;
    await driverReady(driver);
  } catch (e) {
    clearTimeout(timer);
    driver.kill();
    throw new Error(`${e.message}\n${stderr}`);
  }
  return driver;
}

// A session whose browser is `binary`; `startedAt` is when it was asked for.
export async function newSession(driver, binary) {
  const startedAt = Date.now();
  const value = await request('POST', driver, '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
  }, 60_000);
  return new Session(driver, value.sessionId, startedAt);
}

// A session with a program that is already running, its inspector server at WEBKIT_INSPECTOR_SERVER:
// the driver at `driver` (an endpoint) was started with --target=<that address>.
export async function attachSession(driver) {
  const startedAt = Date.now();
  const value = await request('POST', driver, '/session', { capabilities: { alwaysMatch: {} } }, 60_000);
  return new Session(driver, value.sessionId, startedAt);
}

export class Session {
  constructor(driver, id, startedAt) {
    const { base, socketPath } = endpoint(driver);
    this.driver = { base: `${base}/session/${id}`, socketPath };
    this.id = id;
    this.startedAt = startedAt;
  }
  cmd(method, path, body) {
    return request(method, this.driver, path, body);
  }
  // Runs a synchronous script body with `args`; gives its return value.
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  currentUrl() {
    return this.cmd('GET', '/url');
  }
  // Elements matching an XPath, now.
  async findAll(xpath) {
    const found = await this.cmd('POST', '/elements', { using: 'xpath', value: xpath });
    return found.map((e) => e[ELEMENT]);
  }
  // The first element matching `xpath` once there is one.
  async find(xpath, timeoutMs = 20_000) {
    return until(`element ${xpath}`, async () => (await this.findAll(xpath))[0], timeoutMs);
  }
  // The element's text content, whitespace collapsed (WebDriver's rendered text comes back empty
  // for elements under a fading overlay).
  text(element) {
    return this.execute("return arguments[0].textContent.replace(/\\s+/g, ' ').trim()", [{ [ELEMENT]: element }]);
  }
  async enabled(element) {
    return this.cmd('GET', `/element/${element}/enabled`);
  }
  click(element) {
    return this.cmd('POST', `/element/${element}/click`, {});
  }
  // Waits for the element to be enabled, then clicks it.
  async clickWhenEnabled(xpath, timeoutMs = 20_000) {
    const element = await until(`enabled ${xpath}`, async () => {
      const [el] = await this.findAll(xpath);
      return el && (await this.enabled(el)) ? el : null;
    }, timeoutMs);
    await this.click(element);
  }
}

// The studio live ("No ar"); the session's error shown instead (the studio's alert) fails at once
// with its text and the program's standard error (the driver's, which the program inherits), as
// does a wait that runs out. The wait outlasts the session's own bounds.
export async function waitStudioLive(session, driver, timeoutMs = LIVE_WAIT_MS) {
  const live = `//h1[normalize-space(.)='No ar']`;
  const alert = `//*[@role='alert']`;
  let seen;
  try {
    seen = await until('the studio live or its error', async () => {
      const [heading] = await session.findAll(live);
      if (heading) return { heading };
      const [shown] = await session.findAll(alert);
      return shown ? { alert: await session.text(shown) } : null;
    }, timeoutMs, 100);
  } catch (e) {
    throw new Error(`${e.message}\nthe program's standard error:\n${driver.stderr()}`);
  }
  if (seen.alert !== undefined) throw new Error(`the studio shows an error instead of going live: ${seen.alert}\nthe program's standard error:\n${driver.stderr()}`);
  return seen.heading;
}

// XPath for a button whose visible text is exactly `text`.
export const button = (text) => `//button[normalize-space(.)=${xpathString(text)}]`;

export function xpathString(text) {
  if (!text.includes("'")) return `'${text}'`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}

// Milliseconds since the epoch at which process `pid` started (10 ms resolution): its start in
// clock ticks since boot, against the uptime read now (btime has only whole seconds).
export function processStartMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const now = Date.now();
  const uptimeSeconds = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return now - (uptimeSeconds * 1000 - startTicks * 10);
}
