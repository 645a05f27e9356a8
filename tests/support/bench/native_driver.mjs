// The native programs the benchmark drives: the window to capture (vorlune_test_source) and the
// in-process command dispatcher (vorlune_stream_driver), plus their figures from /proc.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { spawnInOwnHome } from '../browsers/home.mjs';
import { inOwnSession } from './own_session.mjs';
import { until, within } from '../test/bounded.mjs';
import { LIVE_WAIT_MS, stderrTail } from '../test/session_bounds.mjs';

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

export function nativeBinaries(buildDir) {
  return {
    driver: path.join(buildDir, 'tests/e2e/vorlune_stream_driver'),
    source: path.join(buildDir, 'tests/e2e/vorlune_test_source'),
  };
}

// The program and its arguments, in a session of its own when asked (see own_session.mjs).
const command = (bin, args, ownSession) => (ownSession ? inOwnSession(bin, args) : [bin, args]);

// A window with the clock counter and a moving picture, redrawn `fps` times a second; resolves
// with its X window id once mapped.
// bursts: the period (ms) of the 3 kHz bursts in its sound (see sound_delay.mjs); 0 for none.
// noise: "<w>x<h>", a region of fresh random pixels every frame at the bottom-right corner, so that
// the frames fill packets; none by default.
export function startSource(bin, { title, width, height, fps, tone = 440, bursts = 0, noise = null, ownSession = false }) {
  const args = ['--title', title, '--size', `${width}x${height}`, '--fps', String(fps), '--counter', 'clock', '--tone', String(tone), ...(bursts ? ['--bursts', String(bursts)] : []), ...(noise ? ['--noise', noise] : [])];
  const child = spawnInOwnHome('test-source', ...command(bin, args, ownSession), {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return windowOnceMapped(child, title);
}

// A test source's window, once the source has printed its id ("window <id>"); its end before
// then, or 10 s without it, is a failure.
export function windowOnceMapped(child, title) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error(`${title}: no window within 10 s`));
    }, 10_000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^window (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, id: Number(m[1]), stop: () => child.kill() });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${title} exited with ${code}`));
    });
  });
}

// call(cmd, payload) resolves with the answer line; waitFor(pred) with the first status snapshot
// that satisfies it. inNetwork: (command, args) => [command, args], to run it in another network
// (a shaped link's publisher side); it must exec the command, so that the pid stays the driver's.
export function startDriver(bin, { ownSession = false, inNetwork = (c, a) => [c, a] } = {}) {
  const child = spawnInOwnHome('stream-driver', ...inNetwork(...command(bin, [], ownSession)), { stdio: ['pipe', 'pipe', 'pipe'] });
  const stderr = stderrTail(child.stderr);
  const pending = new Map();
  const snapshots = [];
  let next = 1;
  let exited = null;
  let status = null;
  child.on('exit', (code, signal) => {
    status = { code, signal };
    exited = `driver exited (${code ?? signal})`;
    for (const resolve of pending.values()) resolve({ ok: false, error: exited });
    pending.clear();
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg.event === 'publisher://snapshot') snapshots.push({ at: Date.now(), ...msg.payload });
    else if (msg.id && pending.has(msg.id)) {
      pending.get(msg.id)(msg);
      pending.delete(msg.id);
    }
  });
  return {
    pid: child.pid,
    snapshots,
    // How the process ended ({ code, signal }), null while it runs; the tail of its stderr.
    get status() {
      return status;
    },
    stderr,
    call(cmd, payload = {}, timeoutMs = 30_000) {
      if (exited) return Promise.resolve({ ok: false, error: exited });
      const id = next++;
      child.stdin.write(JSON.stringify({ id, cmd, payload }) + '\n');
      return within(`the driver's answer to ${cmd}`, new Promise((resolve) => pending.set(id, resolve)), timeoutMs, () => JSON.stringify(snapshots.slice(-3)));
    },
    async waitFor(pred, timeoutMs = 30_000, what = `a snapshot where ${pred}`) {
      const { hit } = await until(what, async () => ({ hit: snapshots.find(pred), exited }), {
        timeoutMs,
        intervalMs: 100,
        accept: (v) => v.hit || v.exited,
        seen: () => ({ last: snapshots.slice(-3), stderr: stderr() }),
      });
      if (!hit) throw new Error(`${exited} while waiting for ${what}\n${stderr()}`);
      return hit;
    },
    // The session's first "live", or its "error" (it fails at once with the session's text); the
    // wait outlasts the session's own bounds.
    async waitForLive() {
      const hit = await this.waitFor((s) => s.state === 'live' || s.state === 'error', LIVE_WAIT_MS, 'the session live');
      if (hit.state === 'error') throw new Error(`the session failed instead of going live: ${hit.error}\n${stderr()}`);
      return hit;
    },
    async stop() {
      if (exited) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(timer);
    },
  };
}

// User + system seconds of one process (all its threads).
export function processCpuSeconds(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;
}

// Peak resident set (VmHWM) and current resident set of one process, in KiB.
export function processMemoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  return { peak: field('VmHWM'), resident: field('VmRSS') };
}
