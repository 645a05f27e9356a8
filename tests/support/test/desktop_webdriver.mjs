// A small W3C WebDriver client over fetch, and WebKitWebDriver started in a process group of its
// own so that the driver and the program it launches end together.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { request as bounded, until } from './bounded.mjs';
import { LIVE_WAIT_MS } from './session_bounds.mjs';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A LiveKit address that takes the connection and never answers it: a program's join waits.
// `accepted()`: the connections open now.
export async function silentListener() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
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

// What a desktop test lacks here: the stack's settings, WebKitWebDriver, the programs it runs.
export function missingForDesktop(programs) {
  const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'DISPLAY', 'PULSE_SERVER'].filter((k) => !process.env[k]);
  if (!hasDriver()) missing.push('WebKitWebDriver (Debian webkit2gtk-driver)');
  for (const program of programs) if (!existsSync(program)) missing.push(`${program} (build first)`);
  return missing;
}

// One request; the answer's "value". Every request is bounded; a time-out names it.
async function request(method, url, body, timeoutMs = 30_000) {
  const res = await bounded(url, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    timeoutMs,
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

// Until the WebKitWebDriver at `base` says it is ready (at most 15 s).
export function driverReady(base) {
  return until('WebKitWebDriver ready', async () => (await request('GET', `${base}/status`, undefined, 2000)).ready, 15_000);
}

// WebKitWebDriver on a free port; `env` is what the driver and the program it starts see.
export async function startDriver({ env }) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const base = `http://127.0.0.1:${port}`;
  const driver = {
    base,
    child,
    stderr: () => stderr,
    // The driver's group: the driver and the program it launched.
    kill() {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    },
    // Ends the session politely, then the whole group; bounded either way.
    async stop(session) {
      if (session) await request('DELETE', `${base}/session/${session.id}`, undefined, 10_000).catch(() => {});
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {}
      const gone = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      if (!gone) driver.kill();
    },
  };
  try {
    await driverReady(base);
  } catch (e) {
    driver.kill();
    throw new Error(`${e.message}\n${stderr}`);
  }
  return driver;
}

// A session whose browser is `binary`; `startedAt` is when it was asked for.
export async function newSession(driver, binary) {
  const startedAt = Date.now();
  const value = await request('POST', `${driver.base}/session`, {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
  }, 60_000);
  return new Session(driver.base, value.sessionId, startedAt);
}

// A session with a program that is already running, its inspector server at WEBKIT_INSPECTOR_SERVER:
// the driver at `base` was started with --target=<that address>.
export async function attachSession(base) {
  const startedAt = Date.now();
  const value = await request('POST', `${base}/session`, { capabilities: { alwaysMatch: {} } }, 60_000);
  return new Session(base, value.sessionId, startedAt);
}

export class Session {
  constructor(base, id, startedAt) {
    this.url = `${base}/session/${id}`;
    this.id = id;
    this.startedAt = startedAt;
  }
  cmd(method, path, body) {
    return request(method, this.url + path, body);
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
