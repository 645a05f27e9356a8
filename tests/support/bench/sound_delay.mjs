// The sound's delay at the viewer, from the 3 kHz bursts the bench's source program plays whenever
// it plays at a wall-clock multiple of BURST_PERIOD_MS (vorlune_test_source --bursts): the viewer's
// page notes when each begins in what it plays (viewer/page/sound_probe.js), the time past the
// multiple is the delay. Also: the stack's sound server held up for a moment, and the closing
// table of these figures for every row.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { percentile } from './figures.mjs';

export const BURST_PERIOD_MS = 3000;
export const STALL_MS = 300;
// How near the delay before the stall a burst's must be to count as back.
export const BACK_WITHIN_MS = 80;
// How long a stall row watches after the stall: bursts at about +1.5 and +4.5 s fill "within 5 s",
// those at +7.5 and +10.5 s (heard up to a second and a half later) "after 5 s".
export const STALL_TAIL_MS = 12_000;

const delayOf = (at) => ((at % BURST_PERIOD_MS) + BURST_PERIOD_MS) % BURST_PERIOD_MS;
const sorted = (values) => [...values].sort((a, b) => a - b);

// The stack's own PulseAudio held up (SIGSTOP) for `ms`, then let go. Null when the stack has no
// sound server of its own (it then uses the desktop's, which is not ours to stop).
export async function stallSoundServer(ms = STALL_MS) {
  const state = process.env.VORLUNE_STACK_STATE;
  let group = 0;
  try {
    group = Number(readFileSync(path.join(state ?? '', 'pids/pulse.pid'), 'utf8').trim());
  } catch {}
  if (!state || !(group > 1)) return null;
  const at = Date.now();
  process.kill(-group, 'SIGSTOP');
  try {
    await new Promise((r) => setTimeout(r, ms));
  } finally {
    process.kill(-group, 'SIGCONT');
  }
  return at;
}

// Chromium lists no monitor of an output among its microphones: for a browser publisher to
// capture what the sound server plays, the default output's monitor is offered as a source of
// its own (module-remap-source) and made the default one. Gives the undo, or null where pactl
// cannot do it.
export function offerOutputAsMicrophone() {
  const pactl = (...args) => execFileSync('pactl', args, { encoding: 'utf8', timeout: 10_000 }).trim();
  try {
    const sink = pactl('get-default-sink');
    const source = pactl('get-default-source');
    const module = pactl('load-module', 'module-remap-source', `master=${sink}.monitor`, 'source_name=vorlune_bench_capture');
    pactl('set-default-source', 'vorlune_bench_capture');
    return () => {
      try {
        pactl('set-default-source', source);
        pactl('unload-module', module);
      } catch {}
    };
  } catch {
    return null;
  }
}

// Sound figures of one row from the bursts heard between `from` and `to` (wall-clock ms), beside
// the picture's median delay; with `stallAt`, also how the delay came back after the stall.
export function soundDelayFigures(bursts, { from, to, videoDelayMs, stallAt = null }) {
  const heard = (bursts ?? []).filter((at) => at >= from && at <= to);
  const delays = (list) => sorted(list.map(delayOf));
  const all = delays(heard);
  const figures = {
    soundDelayMsMedian: percentile(all, 0.5),
    soundDelayMsP95: percentile(all, 0.95),
    bursts: all.length,
    soundPictureOffsetMs: percentile(all, 0.5) != null && videoDelayMs != null ? percentile(all, 0.5) - videoDelayMs : null,
  };
  if (stallAt != null) {
    const before = delays(heard.filter((at) => at < stallAt));
    const soon = delays(heard.filter((at) => at >= stallAt && at < stallAt + 5000));
    const later = delays(heard.filter((at) => at >= stallAt + 5000));
    const beforeMs = percentile(before, 0.5);
    figures.stall = {
      beforeMs,
      peakWithin5sMs: soon.length ? soon.at(-1) : null,
      after5sMs: percentile(later, 0.5),
      after5sMaxMs: later.length ? later.at(-1) : null,
      ...backAfterStall(heard.filter((at) => at >= stallAt), { stallAt, beforeMs }),
    };
  }
  return figures;
}

// Seconds from the stall to the burst (played at its wall-clock multiple) from which on every burst
// heard is within BACK_WITHIN_MS of the delay before the stall; with `backLastS`, the last burst
// heard, so that a row that never came back says how long it was watched.
export function backAfterStall(heardAfter, { stallAt, beforeMs }) {
  if (beforeMs == null || !heardAfter.length) return { backAfterS: null, backLastS: null };
  const played = (at) => at - delayOf(at);
  const seconds = (at) => Math.round((played(at) - stallAt) / 100) / 10;
  let back = null;
  for (const at of [...heardAfter].sort((a, b) => a - b)) {
    if (delayOf(at) > beforeMs + BACK_WITHIN_MS) back = null;
    else if (back == null) back = at;
  }
  return { backAfterS: back == null ? null : seconds(back), backLastS: seconds(Math.max(...heardAfter)) };
}

const cell = (v) => (v == null ? '-' : String(v));

// One line per row: the sound's delay (p50 / p95), its offset from the picture's median delay
// (positive: the sound comes later), and for the stall rows the delay before, at worst within 5 s
// of the stall, and after those 5 s (median / worst).
export function formatSoundTable(results) {
  const head = ['publisher', 'fps', 'load', 'round', 'sound delay p50 / p95 ms', 'sound - picture ms', 'bursts', 'stall: before', 'within 5 s', 'after 5 s p50 / max', `back within ${BACK_WITHIN_MS} ms after s`];
  const rows = results.map((r) => [
    r.publisher, cell(r.fps), cell(r.load), cell(r.round),
    r.failed ? 'failed' : `${cell(r.soundDelayMsMedian)} / ${cell(r.soundDelayMsP95)}`,
    cell(r.soundPictureOffsetMs), cell(r.bursts),
    cell(r.stall?.beforeMs), cell(r.stall?.peakWithin5sMs),
    r.stall ? `${cell(r.stall.after5sMs)} / ${cell(r.stall.after5sMaxMs)}` : '-',
    !r.stall ? '-' : r.stall.backAfterS != null ? String(r.stall.backAfterS) : r.stall.backLastS != null ? `not by ${r.stall.backLastS}` : '-',
  ]);
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  return ['', `sound at the viewer: 3 kHz bursts every ${BURST_PERIOD_MS} ms of wall clock, found in what the viewer's page plays;`,
    `sound - picture: the sound's median delay minus the picture's (clock counter); stall rows: the stack's sound server`,
    `held up ${STALL_MS} ms (SIGSTOP / SIGCONT) a few seconds into the window and watched ${STALL_TAIL_MS / 1000} s after it; back: seconds`,
    `from the stall to the burst from which on every one is within ${BACK_WITHIN_MS} ms of the delay before it.`,
    line(head), line(widths.map((w) => '-'.repeat(w))), ...rows.map(line)].join('\n');
}
