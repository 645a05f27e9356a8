// Rounds of: a stack of its own (tests/stack/start.sh at a free port offset), LiveKit restarted in
// place a few times (livekit.sh restart), a viewer in a room, then tests/stack/stop.sh. Prints one
// JSON line per round (how long the stop took, what it said) and a summary: in how many rounds the
// stop said something of a part that was not so ("not this stack's", a kill, something left).
//
//   node bench/stack_stop.bench.mjs [--rounds 21] [--restarts 3] [--stack-dir <tests/stack of a checkout>]
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { TEST_SECRET_HEADER } from '../standin/app.mjs';
import { readEnv, request } from '../test/helpers.mjs';
import { startViewer } from '../viewer/lib.mjs';

const { values } = parseArgs({ options: { rounds: { type: 'string', default: '21' }, restarts: { type: 'string', default: '3' }, 'stack-dir': { type: 'string' } } });
const stackDir = path.resolve(values['stack-dir'] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '../../stack'));

const run = (script, args, env) =>
  new Promise((resolve) => execFile(path.join(stackDir, script), args, { env, timeout: 120_000 }, (err, stdout, stderr) => resolve({ status: err ? (err.code ?? err.signal) : 0, stderr })));

const portFree = (port) =>
  new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });

async function freeOffset() {
  for (let offset = 20000; offset <= 23900; offset += 100) {
    if ((await Promise.all([7880, 7881, 7882, 7443, 8787].map((p) => portFree(p + offset)))).every(Boolean)) return offset;
  }
  throw new Error('no free port offset');
}

const env = { ...process.env };
for (const name of ['VORLUNE_STACK_DISPLAY', 'XAUTHORITY', 'LIVEKIT_API_KEY', 'LIVEKIT_API_SECRET', 'VORLUNE_STANDIN_TEST_SECRET', 'PULSE_SERVER']) delete env[name];

const untrue = /not this stack's|did not stop|killing|still running/;
let flagged = 0;
const stops = [];
for (let round = 1; round <= Number(values.rounds); round++) {
  const state = mkdtempSync(path.join(os.tmpdir(), 'vorlune-stop-bench-'));
  const roundEnv = { ...env, VORLUNE_STACK_PORT_OFFSET: String(await freeOffset()) };
  const started = await run('start.sh', [state], roundEnv);
  if (started.status !== 0) {
    console.log(JSON.stringify({ round, error: `start failed (${started.status})`, stderr: started.stderr.trim().split('\n').slice(-3) }));
    await run('stop.sh', [state], roundEnv);
    continue;
  }
  let viewer;
  let stopped;
  let ms;
  let failed;
  try {
    for (let i = 0; i < Number(values.restarts); i++) await run('livekit.sh', ['restart', state], roundEnv);
    const stack = readEnv(path.join(state, 'env'));
    const headers = { 'content-type': 'application/json', [TEST_SECRET_HEADER]: stack.VORLUNE_STANDIN_TEST_SECRET };
    const { token } = (await request(`${stack.VORLUNE_APP_URL}/__test/token`, { method: 'POST', headers, body: JSON.stringify({ room: `stop-bench-${round}` }) })).data;
    viewer = await startViewer({ url: stack.VORLUNE_LIVEKIT_WS_URL, token, pageUrl: `${stack.VORLUNE_APP_URL}/__viewer/` });
    const since = Date.now();
    stopped = await run('stop.sh', [state], roundEnv);
    ms = Date.now() - since;
  } catch (err) {
    // A round whose restarts or viewer did not make it (a loaded machine) counts for nothing.
    failed = err;
  } finally {
    if (!stopped) await run('stop.sh', [state], roundEnv);
    await viewer?.leave().catch(() => {});
  }
  if (failed) {
    console.log(JSON.stringify({ round, error: String(failed.message).split('\n')[0] }));
    rmSync(state, { recursive: true, force: true });
    continue;
  }
  const said = stopped.stderr.trim().split('\n').filter(Boolean);
  const wrong = stopped.status !== 0 || said.some((line) => untrue.test(line));
  flagged += wrong ? 1 : 0;
  stops.push(ms);
  console.log(JSON.stringify({ round, stopMs: ms, status: stopped.status, said }));
  if (stopped.status === 0) rmSync(state, { recursive: true, force: true });
}
stops.sort((a, b) => a - b);
console.log(JSON.stringify({ rounds: Number(values.rounds), roundsCompleted: stops.length, restarts: Number(values.restarts), roundsWithAnUntrueWord: flagged, stopMs: { p50: stops[Math.floor(stops.length / 2)] ?? null, max: stops.at(-1) ?? null } }));
process.exit(0);
