// Figures from raw readings, and the closing table.

const WRAP = 2 ** 32;

// Delay of one counter reading: receive time minus the clock value it carries (Unix ms modulo 2^32),
// as a signed difference across the wrap.
export function counterDelayMs({ value, receivedAtMs }) {
  let d = (((receivedAtMs - value) % WRAP) + WRAP) % WRAP;
  if (d >= WRAP / 2) d -= WRAP;
  return d;
}

export function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * p) - 1)];
}

// Median and p95 of the readings' delays, and the drift: the median of the last third of the
// readings (in the order received) minus that of the first third. A stream that queues what it
// cannot send in time shows a delay that grows over the row; a live one drifts around zero.
export function delayFigures(counters) {
  const inOrder = [...counters].sort((a, b) => a.receivedAtMs - b.receivedAtMs).map(counterDelayMs);
  const delays = [...inOrder].sort((a, b) => a - b);
  const third = Math.floor(inOrder.length / 3);
  const median = (part) => percentile([...part].sort((a, b) => a - b), 0.5);
  const delayDriftMs = third > 0 ? median(inOrder.slice(-third)) - median(inOrder.slice(0, third)) : null;
  return { delayMsMedian: percentile(delays, 0.5), delayMsP95: percentile(delays, 0.95), delayDriftMs, counterReadings: delays.length };
}

// The viewer's sound receiver over the window: the share of the samples it played that it made up
// for missing sound (concealed / totalSamplesReceived, in %), how many concealments began per
// second, and its mean jitter-buffer wait per sample; and of the sound as its page played it, the
// dropouts per second (runs of 2 ms or more of silence in the tone) and their share of the time.
export function soundFigures(a, b) {
  const grown = (field) => (a?.[field] != null && b?.[field] != null ? b[field] - a[field] : null);
  const span = ((b?.atMs ?? 0) - (a?.atMs ?? 0)) / 1000;
  const played = grown('totalSamplesReceived');
  const concealed = grown('concealedSamples');
  const events = grown('concealmentEvents');
  const emitted = grown('jitterBufferEmitted');
  const waited = grown('jitterBufferDelayS');
  const heard = a?.played && b?.played ? b.played.samples - a.played.samples : 0;
  const dropouts = a?.played && b?.played ? b.played.dropouts - a.played.dropouts : null;
  const silent = a?.played && b?.played ? b.played.silentSamples - a.played.silentSamples : null;
  return {
    soundDropoutsPerS: dropouts != null && span > 0 ? Math.round((dropouts / span) * 100) / 100 : null,
    soundSilentPct: heard > 0 && silent != null ? Math.round((silent / heard) * 10000) / 100 : null,
    soundConcealedPct: played > 0 && concealed != null ? Math.round((concealed / played) * 10000) / 100 : null,
    soundConcealmentsPerS: events != null && span > 0 ? Math.round((events / span) * 100) / 100 : null,
    soundBufferMs: emitted > 0 && waited != null ? Math.round((waited / emitted) * 10000) / 10 : null,
  };
}

export function perMinute(cpuSeconds, elapsedSeconds) {
  return elapsedSeconds > 0 ? Math.round((cpuSeconds / elapsedSeconds) * 60 * 10) / 10 : null;
}

const COLUMNS = [
  ['publisher', (r) => r.publisher + (r.how && r.how !== 'window via getDisplayMedia' ? ` [${r.how}]` : '')],
  ['fps', (r) => r.fps],
  ['load', (r) => r.load],
  ['received', (r) => r.receivedSize],
  ['codec', (r) => r.codec?.replace(/^video\//, '')],
  ['pushed fps', (r) => r.pushedFps],
  ['sent fps', (r) => r.sentFps],
  ['received fps', (r) => r.receivedFps],
  ['decoded fps', (r) => r.receiverDecodedFps],
  ['presented fps', (r) => r.decodedFps],
  ['delay p50 ms', (r) => r.delayMsMedian],
  ['delay p95 ms', (r) => r.delayMsP95],
  ['drift ms', (r) => r.delayDriftMs],
  ['encode ms', (r) => r.encodeMs],
  ['pacer ms', (r) => r.pacerMs],
  ['buffer ms', (r) => r.bufferMs],
  ['sync ms', (r) => r.syncMs],
  ['CPU s/min', (r) => r.cpuSecondsPerMinute],
  ['run-queue ms/s', (r) => r.runQueueMsPerS],
  ['peak MiB', (r) => r.peakMemoryMiB],
  ['sound kbit/s', (r) => r.audioKbps],
  ['concealed %', (r) => r.soundConcealedPct],
  ['concealments/s', (r) => r.soundConcealmentsPerS],
  ['sound buffer ms', (r) => r.soundBufferMs],
  ['dropouts/s', (r) => r.soundDropoutsPerS],
  ['silent %', (r) => r.soundSilentPct],
  ['lowest nice', (r) => r.lowestNice],
  ['RT threads', (r) => r.realtimeThreads],
];

// Left-aligned first column, the others right-aligned, two spaces apart.
function layout(head, rows) {
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  return [line(head), line(widths.map((w) => '-'.repeat(w))), ...rows.map(line)];
}

export function formatTable(results, { seconds, width, height }) {
  const rows = results.map((r) => COLUMNS.map(([name, get], i) => (r.failed && i > 2 ? (i === 3 ? `failed: ${r.failed}` : '') : String(get(r) ?? '-'))));
  return [
    '',
    `${width}x${height} window, ${seconds} s measured per row; CPU of the native program's process, or of all the`,
    `publishing browser's processes; run-queue ms/s: how long their threads waited, runnable, for a core, per second;`,
    `peak memory: VmHWM (native), highest sampled sum of PSS over the browser's processes;`,
    `pushed fps: frames the native capture pushed (status ticks); sent fps: the publisher's own outbound RTP framesSent;`,
    `received / decoded fps: the viewer's inbound RTP counts; presented fps: frames its page was shown;`,
    `drift ms: median delay of the last third of the readings minus that of the first (grows where frames queue);`,
    `encode ms: the publisher's mean encode time per frame; pacer ms: its mean pacer wait per packet (outbound RTP);`,
    `buffer ms: the viewer's mean jitter-buffer wait per video frame (inbound RTP jitterBufferDelay); sync ms: of its aim`,
    `per frame, what it added beyond its own minimum to keep the picture in step with the sound (target - minimum delay);`,
    `load: busy loops running during the row; sound kbit/s: bytes of the sound track the viewer received;`,
    `concealed %: samples the viewer's sound receiver made up (concealedSamples / totalSamplesReceived);`,
    `concealments/s: its concealmentEvents per second; sound buffer ms: its mean jitter-buffer wait per sample;`,
    `dropouts/s, silent %: runs of 2 ms or more of silence in the tone as the viewer's page played it, per second and in time;`,
    `every process of a row (publisher, viewer, busy loops) runs as a user's does: without the right to raise its priority`,
    `(CAP_SYS_NICE), each program in a session (a scheduling group) of its own; lowest nice, RT threads: the lowest nice`,
    `value and the real-time threads among them, sampled each second.`,
    ...layout(COLUMNS.map(([name]) => name), rows),
  ].join('\n');
}

const ratio = (a, b) => (a != null && b ? (Math.round((a / b) * 100) / 100).toFixed(2) : '-');
const pair = (r) => (!r ? '-' : r.failed ? 'failed' : `${r.delayMsMedian ?? '-'} / ${r.delayMsP95 ?? '-'}`);

// Per frame rate, load and round: the native and the Chromium delay side by side, with the ratio
// native / Chromium of each percentile (below 1: the native stream is the faster).
export function formatComparison(results) {
  const native = results.filter((r) => r.publisher.startsWith('native'));
  const paired = new Set();  // a load listed twice pairs its rows in order
  const rows = native.map((n) => {
    const c = results.find((r) => r.publisher === 'chromium' && !paired.has(r) && r.fps === n.fps && r.load === n.load && r.round === n.round);
    paired.add(c);
    const ok = !n.failed && c && !c.failed;
    return [String(n.fps), String(n.load), String(n.round), pair(n), pair(c),
      ok ? ratio(n.delayMsMedian, c.delayMsMedian) : '-', ok ? ratio(n.delayMsP95, c.delayMsP95) : '-'];
  });
  return ['', 'glass-to-glass delay ms (p50 / p95), same window, same run:',
    ...layout(['fps', 'load', 'round', 'native', 'chromium', 'p50 ratio', 'p95 ratio'], rows)].join('\n');
}
