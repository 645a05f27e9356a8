// Figures of the shaped-upload rows (shaped_upload.bench.mjs) and their table.
import { counterDelayMs, percentile } from './figures.mjs';

const median = (values) => percentile([...values].sort((a, b) => a - b), 0.5);
const seconds = (ms) => Math.round(ms / 100) / 10;

// Of the step (a cap from `marks.drop` to `marks.lift`, none after), from the counter readings and
// the publisher's target sampled every second ({ at, kbps }):
// targetDownS: from the drop to the first target at or under the cap (null: never);
// targetUpS: from the lift to the first target back at 80 % of the one before the drop;
// peakDelayMs: the highest delay from the drop to the end; longestGapS: the longest time without a
// frame from the drop to the end; recoveredS: from the lift to the last reading whose delay is
// over the baseline's p95 + 50 ms (0: none; null: no frame after the lift at all), the baseline
// being the readings before the drop.
export function stepFigures({ counters, targets, marks, stepKbps }) {
  const readings = counters.map((c) => ({ at: c.receivedAtMs, delay: counterDelayMs(c) })).sort((a, b) => a.at - b.at);
  const before = readings.filter((r) => r.at < marks.drop).map((r) => r.delay).sort((a, b) => a - b);
  const baselineP95 = percentile(before, 0.95);
  const after = readings.filter((r) => r.at >= marks.drop);
  const afterLift = readings.filter((r) => r.at >= marks.lift);
  const targetBefore = median(targets.filter((t) => t.at < marks.drop).map((t) => t.kbps));
  const down = targets.find((t) => t.at >= marks.drop && t.at < marks.lift && t.kbps <= stepKbps);
  const up = targetBefore != null ? targets.find((t) => t.at >= marks.lift && t.kbps >= 0.8 * targetBefore) : null;
  let gap = 0;
  for (let i = 0, last = marks.drop; i <= after.length; i++) {
    const at = i < after.length ? after[i].at : marks.to;
    gap = Math.max(gap, at - last);
    last = at;
  }
  const late = baselineP95 != null ? afterLift.filter((r) => r.delay > baselineP95 + 50).at(-1) : null;
  return {
    baselineDelayMsP95: baselineP95,
    targetBeforeKbps: targetBefore != null ? Math.round(targetBefore) : null,
    targetDownS: down ? seconds(down.at - marks.drop) : null,
    targetUpS: up ? seconds(up.at - marks.lift) : null,
    peakDelayMs: after.length ? Math.max(...after.map((r) => r.delay)) : null,
    longestGapS: seconds(gap),
    recoveredS: afterLift.length === 0 ? null : late ? seconds(late.at - marks.lift) : 0,
  };
}

const COLUMNS = [
  ['publisher', (r) => r.publisher],
  ['condition', (r) => r.label],
  ['degradation', (r) => r.degradation],
  ['sent kbit/s', (r) => r.sentKbps],
  ['rtx kbit/s', (r) => r.rtxKbps],
  ['target kbit/s', (r) => r.targetKbps],
  ['sent fps', (r) => r.sentFps],
  ['received fps', (r) => r.receivedFps],
  ['decoded fps', (r) => r.decodedFps],
  ['sent', (r) => r.sentSize],
  ['received', (r) => r.receivedSize],
  ['freezes', (r) => r.freezes],
  ['frozen s', (r) => r.frozenS],
  ['delay p50 ms', (r) => r.delayMsMedian],
  ['delay p95 ms', (r) => r.delayMsP95],
  ['NACKs', (r) => r.nacks],
  ['PLIs', (r) => r.plis],
  ['lost on link', (r) => r.linkLost],
  ['queue drops', (r) => r.linkQueueDropped],
  ['server lost', (r) => r.serverLost],
  ['unrepaired', (r) => (r.unrepaired != null ? `${r.unrepaired} of ${r.videoPackets} (${r.unrepairedPct} %)` : null)],
  ['concealed %', (r) => r.soundConcealedPct],
];

const STEP_COLUMNS = [
  ['publisher', (r) => r.publisher],
  ['degradation', (r) => r.degradation],
  ['target before kbit/s', (r) => r.targetBeforeKbps],
  ['target under cap s', (r) => r.targetDownS ?? 'never'],
  ['target back s', (r) => r.targetUpS ?? 'never'],
  ['peak delay ms', (r) => r.peakDelayMs],
  ['longest gap s', (r) => r.longestGapS],
  ['baseline p95 ms', (r) => r.baselineDelayMsP95],
  ['back to baseline s', (r) => r.recoveredS ?? 'never'],
];

function layout(head, rows) {
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => cells.map((c, i) => (i < 3 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  return [line(head), line(widths.map((w) => '-'.repeat(w))), ...rows.map(line)];
}

const cells = (columns, r) => columns.map(([, get], i) => (r.failed && i > 1 ? (i === 2 ? `failed: ${r.failed}` : '') : String(get(r) ?? '-')));

export function formatShapedTable(results, { width, height, fps, noise }) {
  const steps = results.filter((r) => r.condition === 'step');
  return [
    '',
    `${width}x${height} window at ${fps} fps with ${noise} of fresh noise every frame, 8 Mbit/s ceiling; each publisher`,
    `in a network of its own, its upload through tc tbf (burst 32 kbit, 100 ms of queue) and nftables dropping UDP at`,
    `random at the server's ingress; the viewer on the server's side. sent kbit/s: the publisher's RTP bytes (payload and`,
    `headers, retransmissions included); rtx: its retransmitted bytes; target: its mean targetBitrate; NACKs / PLIs: the`,
    `requests the publisher got; lost on link / queue drops: packets the loss rule / the full bucket dropped; server lost:`,
    `what the server reported lost before repair; unrepaired: video packets the viewer never got (inbound-rtp packetsLost;`,
    `its own link loses nothing); freezes and frozen s: the viewer's inbound-rtp; concealed %: of the viewer's sound.`,
    ...layout(COLUMNS.map(([name]) => name), results.map((r) => cells(COLUMNS, r))),
    ...(steps.length
      ? ['', 'the step: target under cap s from the drop, target back s (to 80 % of the one before) from the lift, peak delay and',
        'longest time without a frame from the drop on, back to baseline s: from the lift to the last frame later than the',
        'baseline p95 + 50 ms:',
        ...layout(STEP_COLUMNS.map(([name]) => name), steps.map((r) => cells(STEP_COLUMNS, r)))]
      : []),
  ].join('\n');
}
