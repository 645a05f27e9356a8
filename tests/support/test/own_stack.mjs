// A stack of a test's own beside the running one: tests/stack/start.sh at a free port offset in a
// private state folder, what it started, and who holds its display.
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { readEnv, readOr } from './helpers.mjs';

export const stackDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../stack');

const run = (file, args, options) =>
  new Promise((resolve) => execFile(file, args, { timeout: 120_000, ...options }, (err, stdout, stderr) => resolve({ status: err ? (err.code ?? err.signal) : 0, stdout, stderr })));

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// An offset whose five stack ports are all free.
export async function freeOffset() {
  for (let offset = 22000; offset <= 23900; offset += 100) {
    const ports = [7880, 7881, 7882, 7443, 8787].map((p) => p + offset);
    if ((await Promise.all(ports.map(portFree))).every(Boolean)) return offset;
  }
  throw new Error('no free port offset for a second stack');
}

// The caller's environment without the running stack's settings, with `extra` over it.
function childEnv(extra) {
  const env = { ...process.env };
  for (const name of ['VORLUNE_STACK_DISPLAY', 'XAUTHORITY', 'LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'VORLUNE_STANDIN_TEST_SECRET', 'PULSE_SERVER']) delete env[name];
  return { ...env, ...extra };
}

// Runs start.sh for a new state folder: { state, offset, status, stderr, env (null unless it
// started), stop() }. stop() may be called whether or not the start succeeded; it removes the
// state folder. The state folder and the offset may be given (a test that watches the start).
export async function startOwnStack(extra = {}, { state = mkdtempSync(path.join(os.tmpdir(), 'vorlune-own-stack-')), offset } = {}) {
  offset ??= await freeOffset();
  const env = childEnv({ VORLUNE_STACK_PORT_OFFSET: String(offset), ...extra });
  const started = await run(path.join(stackDir, 'start.sh'), [state], { env });
  return {
    state,
    offset,
    status: started.status,
    stderr: started.stderr,
    env: started.status === 0 ? readEnv(path.join(state, 'env')) : null,
    // The state folder goes once everything stopped; what still runs keeps it, for a look.
    async stop() {
      const stopped = await run(path.join(stackDir, 'stop.sh'), [state], { env });
      if (stopped.status === 0) rmSync(state, { recursive: true, force: true });
      return stopped;
    },
  };
}

const statOf = (pid) => {
  const stat = readOr(`/proc/${pid}/stat`);
  const [state, , pgrp] = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
  return stat === '' ? null : { state, pgrp: Number(pgrp) };
};

// Every running process of the parts the stack at `state` started (their process groups), as
// { pid, part }. A start that failed leaves no pid files: then every running process that carries
// the stack's mark (spawn puts it in every part's environment), as part "marked".
export function stackProcesses(state) {
  const pids = path.join(state, 'pids');
  if (!existsSync(pids)) {
    const mark = `VORLUNE_STACK_STATE=${state}`;
    return readdirSync('/proc')
      .filter((e) => /^\d+$/.test(e) && Number(e) !== process.pid)
      .filter((pid) => statOf(pid)?.state !== 'Z' && readOr(`/proc/${pid}/environ`).split('\0').includes(mark))
      .map((pid) => ({ pid: Number(pid), part: 'marked' }));
  }
  const groups = new Map(
    readdirSync(pids)
      .filter((f) => f.endsWith('.pid'))
      .map((f) => [Number(readFileSync(path.join(pids, f), 'utf8')), f.slice(0, -'.pid'.length)]),
  );
  return readdirSync('/proc')
    .filter((e) => /^\d+$/.test(e))
    .map((pid) => ({ pid: Number(pid), stat: statOf(pid) }))
    .filter(({ stat }) => stat && stat.state !== 'Z' && groups.has(stat.pgrp))
    .map(({ pid, stat }) => ({ pid, part: groups.get(stat.pgrp) }));
}

// The pids of the processes holding the listening abstract socket of X display `display` (":N")
// in this network namespace: the server every X client reaches first.
export function displayHolders(display) {
  const name = `@/tmp/.X11-unix/X${display.replace(/^:/, '')}`;
  const inodes = new Set(
    readFileSync('/proc/net/unix', 'utf8')
      .trim()
      .split('\n')
      .slice(1)
      .map((line) => line.trim().split(/\s+/))
      .filter((cols) => cols[7] === name && cols[3] === '00010000')
      .map((cols) => `socket:[${cols[6]}]`),
  );
  const holders = [];
  for (const pid of readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    const held = fds.some((fd) => {
      try {
        return inodes.has(readlinkSync(`/proc/${pid}/fd/${fd}`));
      } catch {
        return false;
      }
    });
    if (held) holders.push(Number(pid));
  }
  return holders;
}

// The lowest display number whose abstract socket nobody holds here and that has no lock file:
// where an X server that picks its own number (Xvfb -displayfd) would go, and one that a server
// given the number can take.
export function freeDisplayNumber() {
  const taken = new Set([...readFileSync('/proc/net/unix', 'utf8').matchAll(/ @\/tmp\/\.X11-unix\/X(\d+)$/gm)].map((m) => Number(m[1])));
  for (let n = 0; n < 1000; n++) if (!taken.has(n) && !existsSync(`/tmp/.X${n}-lock`)) return n;
  throw new Error('no free X display number');
}

// The cookies (hex) of an X authority file: entries of family, address, number, name and data,
// each a big-endian 16-bit length and its bytes (the family a bare 16-bit number).
export function xauthCookies(file) {
  const bytes = readFileSync(file);
  const cookies = [];
  let at = 0;
  const field = () => {
    const length = bytes.readUInt16BE(at);
    const value = bytes.subarray(at + 2, at + 2 + length);
    at += 2 + length;
    return value;
  };
  while (at < bytes.length) {
    at += 2;
    field();
    field();
    const name = field().toString('latin1');
    const data = field();
    if (name === 'MIT-MAGIC-COOKIE-1') cookies.push(data.toString('hex'));
  }
  return cookies;
}
