// A browser whose automation port takes no pipe (Firefox's Marionette and WebDriver BiDi) started
// in a network namespace of its own (see ../test/driver_network.mjs): its port is on a loopback no
// other local user reaches, and this process talks to it through a unix socket in a folder of its
// user's alone (0700). What the browser needs of the stack (the stand-in, LiveKit over TLS,
// LiveKit's media port) and `reach` (addresses of the test's own listeners) is relayed to it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { programReach } from '../test/desktop_webdriver.mjs';

const networkScript = path.join(path.dirname(fileURLToPath(import.meta.url)), '../test/driver_network.mjs');

// Runs `command` (its argv) in there with `env` and `cwd`; it serves its automation port `port`.
// `reachUdp`: UDP addresses ({ host, port }) of the test's own to relay as well.
// `stderr()`: the last of what the browser wrote there; `exited`: resolves with its status;
// `stop()`: ends it (SIGTERM, after 10 s SIGKILL to its whole group) and resolves once it is gone.
export function startInOwnNetwork({ command, port, env = process.env, cwd, reach = [], reachUdp = [], onStderr }) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vorlune-browser-net-'));
  const socketPath = path.join(folder, 'automation');
  // The stack's addresses are the test process's, whatever home the browser gets.
  const { tcp, udp } = programReach({ ...process.env, ...env }, reach);
  const config = { socket: socketPath, tcp, udp: [...udp, ...reachUdp], command, port, cwd };
  // Its standard input stays open for as long as this process lives: the browser goes with it.
  const child = spawn(process.execPath, [networkScript, JSON.stringify(config)], { env, detached: true, stdio: ['pipe', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-4000);
    onStderr?.(String(d));
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  exited.then(() => rmSync(folder, { recursive: true, force: true }));
  const signal = (name) => {
    try {
      process.kill(-child.pid, name);
    } catch {}
  };
  return {
    socketPath,
    pid: child.pid,
    exited,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) signal('SIGTERM');
      let timer;
      const gone = await Promise.race([exited.then(() => true), new Promise((resolve) => (timer = setTimeout(resolve, 10_000, false)))]);
      clearTimeout(timer);
      if (!gone) signal('SIGKILL');
      await exited;
    },
    kill() {
      if (child.exitCode === null && child.signalCode === null) signal('SIGKILL');
    },
  };
}
