// A script run with Firefox's own privileges in Debian's Firefox ESR on a profile of the caller's,
// through Marionette's chrome context: for what no page reaches, such as the saved logins. Firefox
// starts headless on that profile, runs the script and quits. Marionette runs whatever it is sent
// with Firefox's privileges and takes no pipe: Firefox serves it in a network of its own, which no
// other local user reaches.
import { appendFileSync, existsSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { FIREFOX } from './firefox.mjs';
import { LOOPBACK_ONLY_FIREFOX_ENV, LOOPBACK_ONLY_FIREFOX_PREFS } from './loopback_only.mjs';
import { startInOwnNetwork } from './own_network.mjs';

// Marionette's port in Firefox's own network, where nothing else listens.
const MARIONETTE_PORT = 2828;

// Marionette's frames: "<length>:<JSON>"; a reply is [1, id, error, result].
function connect(socketPath) {
  const socket = net.connect(socketPath);
  let buffer = Buffer.alloc(0);
  const pending = [];
  const frames = [];
  let failure = null;
  const deliver = () => {
    while (pending.length && (frames.length || failure)) {
      const { resolve, reject } = pending.shift();
      if (frames.length) resolve(frames.shift());
      else reject(failure);
    }
  };
  socket.on('data', (data) => {
    buffer = Buffer.concat([buffer, data]);
    for (;;) {
      const colon = buffer.indexOf(':');
      if (colon < 0) break;
      const length = Number(buffer.subarray(0, colon).toString());
      if (buffer.length < colon + 1 + length) break;
      frames.push(JSON.parse(buffer.subarray(colon + 1, colon + 1 + length).toString()));
      buffer = buffer.subarray(colon + 1 + length);
    }
    deliver();
  });
  const fail = (err) => {
    failure ??= err;
    deliver();
  };
  socket.on('error', fail);
  socket.on('close', () => fail(new Error('Marionette closed the connection')));
  const next = () => new Promise((resolve, reject) => {
    pending.push({ resolve, reject });
    deliver();
  });
  let id = 0;
  const send = async (name, params = {}) => {
    const text = JSON.stringify([0, ++id, name, params]);
    socket.write(`${Buffer.byteLength(text)}:${text}`);
    const [, , error, result] = await next();
    if (error) throw new Error(`${name}: ${error.error}: ${error.message}`);
    return result;
  };
  return { hello: next, send, close: () => socket.destroy() };
}

// Runs `body` (the body of an async function; what it returns comes back) in Firefox's chrome
// context with `profile`; `env` is the environment of the user it runs for. Resolves once
// Firefox has quit. The profile's prefs.js gets Marionette's port (Firefox writes it into the
// profile once it listens) and the tests' loopback-only preferences.
export async function inFirefoxChrome(profile, body, { env = process.env, executablePath = FIREFOX, timeout = 90_000 } = {}) {
  const portFile = path.join(profile, 'MarionetteActivePort');
  rmSync(portFile, { force: true });
  const prefs = { ...LOOPBACK_ONLY_FIREFOX_PREFS, 'marionette.port': MARIONETTE_PORT };
  appendFileSync(path.join(profile, 'prefs.js'), Object.entries(prefs).map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});\n`).join(''));

  const firefox = startInOwnNetwork({
    command: [executablePath, '--headless', '--marionette', '--remote-allow-system-access', '--no-remote', '-profile', profile, 'about:blank'],
    port: MARIONETTE_PORT,
    cwd: profile,
    env: { ...env, ...LOOPBACK_ONLY_FIREFOX_ENV },
  });
  const exited = firefox.exited;
  let step = 'Firefox writing its Marionette port';
  let session = null;
  let timer;
  const outOfTime = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${executablePath} on ${profile}: no end within ${timeout / 1000} s of ${step}; its stderr: ${firefox.stderr()}`)), timeout);
  });
  const run = async () => {
    let exitCode = null;
    exited.then((status) => (exitCode = status));
    while (!existsSync(portFile) || !readFileSync(portFile, 'utf8').trim() || !existsSync(firefox.socketPath)) {
      if (exitCode !== null) throw new Error(`${executablePath} on ${profile} ended (${exitCode}) before it served Marionette; its stderr: ${firefox.stderr()}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    step = 'the Marionette session';
    session = connect(firefox.socketPath);
    await session.hello();
    await session.send('WebDriver:NewSession', {});
    await session.send('Marionette:SetContext', { value: 'chrome' });
    step = 'the script';
    const { value } = await session.send('WebDriver:ExecuteScript', { script: `return (async () => { ${body} })();`, args: [] });
    step = 'Firefox quitting';
    await session.send('Marionette:Quit', {});
    await exited;
    return value;
  };
  try {
    return await Promise.race([run(), outOfTime]);
  } finally {
    clearTimeout(timer);
    session?.close();
    firefox.kill();
    await exited;
  }
}
