// The stand-in as the stack runs it: `node standin/main.mjs` in a process of its own, on a port the
// system picks, so that its memory can be read apart from the test's.
import { spawn } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { KEY, SECRET, testRouteHeaders, webBuildFixture } from './helpers.mjs';

const main = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../standin/main.mjs');

// Resident and peak memory of process `pid` in MiB, from /proc/<pid>/status.
export function memoryMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1]);
  return { rss: Math.round(kib('VmRSS') / 102.4) / 10, peak: Math.round(kib('VmHWM') / 102.4) / 10 };
}

// Starts the stand-in; `livekitHttp` is where it asks about rooms (by default a closed loopback
// port: host tokens then answer 502, as with a media server that is down); `requestLinesBytes`, where
// given, is the budget of its request lines. Resolves once it listens.
export async function startStandinProcess({ livekitHttp = 'http://127.0.0.1:9', startTimeoutMs = 20_000, requestLinesBytes } = {}) {
  const { ['x-vorlune-test-secret']: testSecret } = testRouteHeaders();
  // The web build's folder goes with the process.
  const webBuild = webBuildFixture();
  const child = spawn(process.execPath, [main], {
    env: {
      PATH: process.env.PATH,
      LIVEKIT_API_KEY: KEY,
      LIVEKIT_API_SECRET: SECRET,
      VORLUNE_STANDIN_TEST_SECRET: testSecret,
      STANDIN_PORT: '0',
      STANDIN_WEB_BUILD: webBuild,
      STANDIN_LIVEKIT_HTTP: livekitHttp,
      ...(requestLinesBytes ? { STANDIN_REQUEST_LINES_BYTES: String(requestLinesBytes) } : {}),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    rmSync(path.dirname(webBuild), { recursive: true, force: true });
    resolve({ code, signal });
  }));
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`stand-in did not listen within ${startTimeoutMs} ms: ${output}`)), startTimeoutMs);
    const seen = (chunk) => {
      output += chunk;
      const m = /stand-in listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', seen);
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`stand-in ended before it listened (${signal ?? code}): ${output}`));
    });
  });
  // What it prints from now on: its per-request lines are counted and dropped but for the last,
  // anything else kept for a failure.
  output = '';
  child.stdout.removeAllListeners('data');
  const printed = { bytes: 0, lines: 0, longestLine: 0, lastLine: '' };
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    printed.bytes += Buffer.byteLength(chunk);
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      printed.lines += 1;
      printed.longestLine = Math.max(printed.longestLine, Buffer.byteLength(line) + 1);
      printed.lastLine = line;
    }
  });
  child.stderr.on('data', (chunk) => {
    output = (output + chunk).slice(-4000);
  });
  return {
    base,
    pid: child.pid,
    exited,
    stderr: () => output,
    // Its standard output since it listened: bytes, whole lines, the longest one's bytes (with its
    // end), the last one.
    printed: () => ({ ...printed }),
    alive: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGKILL');
      await exited;
    },
  };
}

// Sends `count` requests one after the other over one kept-alive connection (of `agent`, where
// given), as a loop of curl calls would (without their start-up): `method` `pathname` with `body`
// (a Buffer). Resolves with the statuses seen, by count; a dropped connection counts as 'dropped'.
export async function flood(base, { count, method = 'POST', pathname, body, headers = {}, agent: given }) {
  const agent = given ?? new http.Agent({ keepAlive: true, maxSockets: 1 });
  const statuses = {};
  try {
    for (let i = 0; i < count; i++) {
      const status = await new Promise((resolve) => {
        const req = http.request(`${base}${pathname}`, { method, agent, headers: { 'content-length': body.length, ...headers } }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
          res.on('error', () => resolve('dropped'));
        });
        req.on('error', () => resolve('dropped'));
        req.end(body);
      });
      statuses[status] = (statuses[status] ?? 0) + 1;
    }
  } finally {
    if (!given) agent.destroy();
  }
  return statuses;
}
