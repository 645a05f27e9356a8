// Sparse content: a window that stays still but for a change now and then, and what a viewer makes
// of each change. The test source (--changes / --flash) prints the clock counter value of every
// change it draws; the viewer records the first presentation (requestVideoFrameCallback) of every
// counter value it reads. A change is shown when its value was presented; its delay is the
// presentation time minus the value.
import readline from 'node:readline';

import { spawnInOwnHome } from '../browsers/home.mjs';
import { inOwnSession } from './own_session.mjs';
import { counterDelayMs, percentile } from './figures.mjs';
import { windowOnceMapped } from './native_driver.mjs';

// The kinds of sparse window: a change every second, one every 3 s, a 200 ms flash every 2 s.
export const SPARSE_KINDS = {
  '1000': { label: 'change every 1 s', args: ['--changes', '1000'], periodMs: 1000 },
  '3000': { label: 'change every 3 s', args: ['--changes', '3000'], periodMs: 3000 },
  flash: { label: '200 ms flash every 2 s', args: ['--flash', '2000', '--flash-ms', '200'], periodMs: 2000 },
};

// Starts the test source as a sparse window; resolves once mapped with { id, stop, drawn }, where
// drawn collects { value, white, atMs } for each change as the source reports it drawn.
export async function startSparseSource(bin, { kind, title, width, height, tone = 440, ownSession = false }) {
  const args = ['--title', title, '--size', `${width}x${height}`, '--tone', String(tone), ...SPARSE_KINDS[kind].args];
  const [program, argv] = ownSession ? inOwnSession(bin, args) : [bin, args];
  const child = spawnInOwnHome('sparse-source', program, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
  const drawn = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = /^drawn (\d+) (white|dark)$/.exec(line);
    if (m) drawn.push({ value: Number(m[1]), white: m[2] === 'white', atMs: Date.now() });
  });
  const source = await windowOnceMapped(child, title);
  return { ...source, drawn };
}

// Per change: shown or not, and its delay to the viewer's presented frame. `counters` are the
// viewer's readings ({ value, receivedAtMs }); `changes` the source's drawn ones. Flashes are
// the changes that turn a flashing window white.
export function changeFigures(changes, counters, { flashing = false } = {}) {
  const presented = new Map();
  for (const c of counters) if (!presented.has(c.value)) presented.set(c.value, c.receivedAtMs);
  const delays = [];
  let lost = 0;
  let flashes = 0;
  let flashesLost = 0;
  for (const change of changes) {
    const at = presented.get(change.value);
    const isFlash = flashing && change.white;
    if (isFlash) flashes++;
    if (at == null) {
      lost++;
      if (isFlash) flashesLost++;
      continue;
    }
    delays.push(counterDelayMs({ value: change.value, receivedAtMs: at }));
  }
  delays.sort((a, b) => a - b);
  return {
    changes: changes.length,
    changesLost: lost,
    flashes: flashing ? flashes : null,
    flashesLost: flashing ? flashesLost : null,
    changeMsP50: percentile(delays, 0.5),
    changeMsP95: percentile(delays, 0.95),
    changeMsMax: delays.at(-1) ?? null,
  };
}

// The still picture's quality and cost from the sender's outbound RTP counters sampled over the
// row (samples: { atMs, qpSum, framesEncoded, bytesSent, framesSent }): the mean QP of the frames
// encoded from 2 s after a change until the next change (only spells longer than 2 s count), and
// the bytes sent per change.
export function stillQuality(samples, changes) {
  const at = (ms) => samples.reduce((best, s) => (s.atMs <= ms ? s : best), null);
  let qp = 0;
  let frames = 0;
  for (let i = 0; i + 1 < changes.length; i++) {
    if (changes[i + 1].atMs - changes[i].atMs <= 2000) continue;
    const a = at(changes[i].atMs + 2000);
    const b = at(changes[i + 1].atMs);
    if (!a || !b || a.qpSum == null || b.qpSum == null) continue;
    qp += b.qpSum - a.qpSum;
    frames += b.framesEncoded - a.framesEncoded;
  }
  const first = samples[0];
  const last = samples.at(-1);
  const bytes = first?.bytesSent != null && last?.bytesSent != null ? last.bytesSent - first.bytesSent : null;
  return {
    stillQp: frames > 0 ? Math.round((qp / frames) * 10) / 10 : null,
    stillFramesEncoded: frames,
    kBPerChange: bytes != null && changes.length ? Math.round(bytes / changes.length / 100) / 10 : null,
  };
}

// Watches a sparse window through `viewer` until `count` changes have been drawn after the
// warm-up (and 1.5 s more for the last to arrive), sampling the sender's counters every 250 ms.
export async function measureSparse({ viewer, source, kind, count, cpuSeconds, sender, warmupMs = 3000 }) {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await viewer.waitFor((r) => r.video?.frames > 0, 30_000);
  await sleep(warmupMs);
  const from = source.drawn.length;
  const samples = [];
  const sample = async () => {
    const s = await sender().catch(() => null);
    if (s) samples.push({ atMs: Date.now(), qpSum: s.qpSum ?? null, framesEncoded: s.framesEncoded ?? 0, bytesSent: s.bytesSent ?? null, framesSent: s.framesSent ?? 0 });
  };
  await sample();
  const c0 = cpuSeconds();
  const t0 = Date.now();
  const timeoutAt = t0 + (count + 3) * SPARSE_KINDS[kind].periodMs + 10_000;
  while (source.drawn.length - from < count && Date.now() < timeoutAt) {
    await sleep(250);
    await sample();
  }
  const until = Date.now() + 1500;
  while (Date.now() < until) {
    await sleep(250);
    await sample();
  }
  const c1 = cpuSeconds();
  const elapsed = (Date.now() - t0) / 1000;
  const changes = source.drawn.slice(from, from + count);
  const report = await viewer.report();
  const first = samples[0];
  const last = samples.at(-1);
  return {
    kind: SPARSE_KINDS[kind].label,
    ...changeFigures(changes, report.counters, { flashing: kind === 'flash' }),
    ...stillQuality(samples, changes),
    sentFps: first && last && elapsed > 0 ? Math.round(((last.framesSent - first.framesSent) / elapsed) * 10) / 10 : null,
    cpuSecondsPerMinute: elapsed > 0 ? Math.round(((c1 - c0) / elapsed) * 600) / 10 : null,
  };
}

const COLUMNS = [
  ['publisher', (r) => r.publisher],
  ['content', (r) => r.kind],
  ['fps', (r) => r.fps],
  ['load', (r) => r.load],
  ['changes', (r) => r.changes],
  ['not shown', (r) => r.changesLost],
  ['flashes lost', (r) => (r.flashes != null ? `${r.flashesLost}/${r.flashes}` : null)],
  ['change p50 ms', (r) => r.changeMsP50],
  ['change p95 ms', (r) => r.changeMsP95],
  ['change max ms', (r) => r.changeMsMax],
  ['still QP after 2 s', (r) => r.stillQp],
  ['kB/change', (r) => r.kBPerChange],
  ['sent fps', (r) => r.sentFps],
  ['CPU s/min', (r) => r.cpuSecondsPerMinute],
];

export function formatSparseTable(results) {
  if (!results.length) return '';
  const head = `| ${COLUMNS.map(([name]) => name).join(' | ')} |`;
  const rule = `|${COLUMNS.map(() => '---').join('|')}|`;
  const rows = results.map((r) => (r.failed ? `| ${r.publisher} | ${r.kind ?? ''} | failed: ${r.failed} |` : `| ${COLUMNS.map(([, get]) => get(r) ?? '–').join(' | ')} |`));
  return ['', 'Sparse content: per change, delay to the viewer\'s presented frame', '', head, rule, ...rows].join('\n');
}
