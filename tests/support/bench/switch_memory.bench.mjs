// The streaming program's memory over a long stream with many source switches: one driver process
// streams a 1080p60 window and switches every `--switch-seconds` between a moving window, a still
// window and the screen, with a browser viewer watching; every `--sample-seconds` a line of its
// resident memory and what makes it up. Asserts nothing.
//   VORLUNE_BUILD_DIR=<build> node bench/switch_memory.bench.mjs [--minutes 30] [--switch-seconds 20]
//       [--sample-seconds 60] [--settle-minutes 5] [--size 1920x1080] [--fps 60] [--viewer yes]
//   --short: 1 minute, a switch every 2 s, a line every 10 s, settled after 20 s.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { startViewer } from '../viewer/lib.mjs';
import { testRouteHeaders } from '../test/helpers.mjs';
import { nativeBinaries, startDriver, startSource } from './native_driver.mjs';
import { descriptors, processStatus, residentParts, shmSegments, socketCount } from './process_memory.mjs';
import { startStillSource } from './switch_storm.mjs';

const { values } = parseArgs({
  options: {
    minutes: { type: 'string', default: '30' },
    'switch-seconds': { type: 'string', default: '20' },
    'sample-seconds': { type: 'string', default: '60' },
    'settle-minutes': { type: 'string', default: '5' },
    size: { type: 'string', default: '1920x1080' },
    fps: { type: 'string', default: '60' },
    viewer: { type: 'string', default: 'yes' },
    short: { type: 'boolean', default: false },
  },
});
if (values.short) Object.assign(values, { minutes: '1', 'switch-seconds': '2', 'sample-seconds': '10', 'settle-minutes': String(20 / 60) });

const env = process.env;
const missing = ['VORLUNE_APP_URL', 'VORLUNE_LIVEKIT_URL', 'DISPLAY'].filter((k) => !env[k]);
const build = env.VORLUNE_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../../build');
const bins = nativeBinaries(build);
for (const bin of Object.values(bins)) if (!existsSync(bin)) missing.push(`${bin} (build it first)`);
if (missing.length) {
  console.error(`bench: needs ${missing.join(', ')}`);
  process.exit(2);
}

const minutes = Number(values.minutes);
const switchMs = Number(values['switch-seconds']) * 1000;
const sampleMs = Number(values['sample-seconds']) * 1000;
const settleMs = Number(values['settle-minutes']) * 60_000;
const fps = Number(values.fps);
const [width, height] = values.size.split('x').map(Number);
const app = env.VORLUNE_APP_URL;
const livekit = env.VORLUNE_LIVEKIT_URL;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (text) => console.error(`# ${text}`);
const mib = (kib) => Math.round((kib / 1024) * 10) / 10;

async function post(pathname, body) {
  const res = await fetch(app + pathname, { method: 'POST', headers: { 'content-type': 'application/json', ...testRouteHeaders() }, body: body ? JSON.stringify(body) : undefined });
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new Error(`${pathname}: HTTP ${res.status} ${JSON.stringify(data)}`);
  return data;
}

async function heapStats(driver) {
  const answer = await driver.call('heap_stats', {}, 10_000).catch(() => null);
  return answer?.ok ? answer.value : null;
}

const moving = await startSource(bins.source, { title: 'Vorlune memory, moving', width, height, fps, tone: 440 });
const still = await startStillSource(bins.source, { title: 'Vorlune memory, still', width, height, tone: 330 });
const targets = [
  { name: 'moving', id: moving.id },
  { name: 'still', id: still.id },
  { name: 'screen', id: null },
];
const driver = startDriver(bins.driver, { ownSession: true });
let viewer = null;
const rows = [];
try {
  const stream = await post('/api/streams', { mode: 'work', audioRequested: true });
  const started = await driver.call('start_stream', {
    args: { slug: stream.slug, owner_secret: stream.ownerSecret, app_url: app, livekit_url: livekit, fps, degradation: 'maintain-resolution', window_id: moving.id, max_bitrate_bps: 8_000_000 },
  }, 60_000);
  if (!started.ok) throw new Error(`start_stream: ${JSON.stringify(started.error)}`);
  await driver.waitForLive();
  if (values.viewer !== 'no') {
    const token = (await post(`/api/streams/${encodeURIComponent(stream.slug)}/viewer-token`)).token;
    viewer = await startViewer({ url: livekit, token, ownSoundClock: true });
  }
  log(`driver ${driver.pid}: ${minutes} min at ${width}x${height}@${fps}, a switch every ${switchMs / 1000} s (moving → still → screen), a line every ${sampleMs / 1000} s`);
  const t0 = Date.now();
  let switches = 0, refused = 0, at = 0, slowest = 0;
  let nextSwitch = t0 + switchMs;
  let nextSample = t0;
  console.log(['min', 'switches', 'source', 'RSS MiB', 'anon MiB', 'peak MiB', 'heap', 'arenas (n)', 'other anon', 'files', 'in use MiB', 'free held MiB', 'mmapped MiB', 'threads', 'fds', 'sockets', 'shm segs'].join('\t'));
  while (!driver.status) {
    const now = Date.now();
    if (now >= nextSample) {
      const s = processStatus(driver.pid);
      const p = residentParts(driver.pid);
      const h = await heapStats(driver);
      const row = { at: (now - t0) / 60_000, switches, source: targets[at].name, rss: s.rss, anon: s.anon, hwm: s.hwm, parts: p, heap: h, threads: s.threads, fds: descriptors(driver.pid), sockets: socketCount(driver.pid), shm: shmSegments(driver.pid) };
      rows.push(row);
      console.log([row.at.toFixed(1), switches, row.source, mib(s.rss), mib(s.anon), mib(s.hwm), mib(p.heap), `${mib(p.arenas)} (${p.arenaCount})`, mib(p.anon), mib(p.file),
        h ? mib(h.in_use / 1024) : '-', h ? mib(h.free / 1024) : '-', h ? mib(h.mmapped / 1024) : '-', s.threads, row.fds, row.sockets, row.shm].join('\t'));
      nextSample += sampleMs;
      if (now - t0 >= minutes * 60_000) break;
    }
    if (now >= nextSwitch) {
      at = (at + 1) % targets.length;
      // On a loaded machine an answer may be slow: one that does not come is counted, not fatal.
      const asked = Date.now();
      const answer = await driver.call('switch_source', { window_id: targets[at].id }, 60_000).catch((e) => ({ ok: false, error: e.message.split('\n')[0] }));
      slowest = Math.max(slowest, Date.now() - asked);
      switches++;
      if (!answer.ok) {
        refused++;
        log(`switch to ${targets[at].name} refused: ${JSON.stringify(answer.error)}`);
      }
      if (Date.now() > nextSwitch + switchMs) nextSwitch = Date.now();
      nextSwitch += switchMs;
    }
    await sleep(Math.max(0, Math.min(nextSample, nextSwitch) - Date.now()));
  }
  if (driver.status) log(`the driver ended: ${JSON.stringify(driver.status)}\n${driver.stderr()}`);
  const settled = rows.filter((r) => r.at * 60_000 >= settleMs - 1);
  const first = settled[0];
  const last = rows.at(-1);
  const lo = Math.min(...settled.map((r) => r.rss));
  const hi = Math.max(...settled.map((r) => r.rss));
  const anonLo = Math.min(...settled.map((r) => r.anon));
  const anonHi = Math.max(...settled.map((r) => r.anon));
  console.log(
    `switch memory: ${switches} switches (${refused} refused, slowest answer ${slowest} ms) in ${last.at.toFixed(1)} min; RSS ${mib(rows[0].rss)} MiB at start, ` +
      `${first ? mib(first.rss) : '-'} at ${first ? first.at.toFixed(1) : '-'} min, ${mib(last.rss)} at the end, ` +
      `${settled.length ? `${mib(lo)}–${mib(hi)} after ${(settleMs / 60_000).toFixed(1)} min (spread ${mib(hi - lo)} MiB, end − settled ${mib(last.rss - first.rss)} MiB; anonymous ${mib(anonLo)}–${mib(anonHi)}, spread ${mib(anonHi - anonLo)} MiB)` : 'no sample after the settling time'}; ` +
      `peak ${mib(last.hwm)} MiB; threads ${rows[0].threads} → ${last.threads}, fds ${rows[0].fds} → ${last.fds}, shm segments ${rows[0].shm} → ${last.shm}` +
      (last.heap && rows[0].heap ? `; malloc in use ${mib(rows[0].heap.in_use / 1024)} → ${mib(last.heap.in_use / 1024)} MiB, arenas ${rows[0].heap.arenas} → ${last.heap.arenas}` : ''),
  );
  await driver.call('stop_stream', {}, 30_000);
  await driver.waitFor((s) => s.state === 'ended', 30_000).catch(() => {});
} finally {
  await viewer?.leave().catch(() => {});
  await driver.stop();
  moving.stop();
  still.stop();
}
