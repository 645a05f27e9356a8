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

export function delayFigures(counters) {
  const delays = counters.map(counterDelayMs).sort((a, b) => a - b);
  return { delayMsMedian: percentile(delays, 0.5), delayMsP95: percentile(delays, 0.95), counterReadings: delays.length };
}

export function perMinute(cpuSeconds, elapsedSeconds) {
  return elapsedSeconds > 0 ? Math.round((cpuSeconds / elapsedSeconds) * 60 * 10) / 10 : null;
}

const COLUMNS = [
  ['publisher', (r) => r.publisher + (r.how && r.how !== 'window via getDisplayMedia' ? ` [${r.how}]` : '')],
  ['fps', (r) => r.fps],
  ['received', (r) => r.receivedSize],
  ['codec', (r) => r.codec?.replace(/^video\//, '')],
  ['pushed fps', (r) => r.pushedFps],
  ['sent fps', (r) => r.sentFps],
  ['received fps', (r) => r.receivedFps],
  ['decoded fps', (r) => r.receiverDecodedFps],
  ['presented fps', (r) => r.decodedFps],
  ['delay p50 ms', (r) => r.delayMsMedian],
  ['delay p95 ms', (r) => r.delayMsP95],
  ['CPU s/min', (r) => r.cpuSecondsPerMinute],
  ['peak MiB', (r) => r.peakMemoryMiB],
  ['sound kbit/s', (r) => r.audioKbps],
];

export function formatTable(results, { seconds, width, height }) {
  const rows = results.map((r) => COLUMNS.map(([name, get], i) => (r.failed && i > 1 ? (i === 2 ? `failed: ${r.failed}` : '') : String(get(r) ?? '-'))));
  const head = COLUMNS.map(([name]) => name);
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  return [
    '',
    `${width}x${height} window, ${seconds} s measured per row; CPU of the native program's process, or of all the`,
    `publishing browser's processes; peak memory: VmHWM (native), highest sampled sum of PSS over the browser's processes;`,
    `pushed fps: frames the native capture pushed (status ticks); sent fps: the publisher's own outbound RTP framesSent;`,
    `received / decoded fps: the viewer's inbound RTP counts; presented fps: frames its page was shown;`,
    `sound kbit/s: bytes of the sound track the viewer received.`,
    line(head),
    line(widths.map((w) => '-'.repeat(w))),
    ...rows.map(line),
  ].join('\n');
}
