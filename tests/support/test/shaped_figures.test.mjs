// The step's figures of the shaped-upload benchmark: how long the target took to go under the cap
// and to come back, the peak delay, the longest time without a frame and the time back to the
// baseline delay, from readings a sender that follows the link and one that does not would give.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { stepFigures } from '../bench/shaped_figures.mjs';

const T0 = 1_000_000;
const marks = { from: T0, drop: T0 + 5000, lift: T0 + 25_000, to: T0 + 45_000 };
// One counter reading per 100 ms at the delay delayAt(t) (ms since T0); none where it is null.
const counters = (delayAt) =>
  Array.from({ length: 450 }, (_, i) => i * 100)
    .filter((t) => delayAt(t) != null)
    .map((t) => ({ receivedAtMs: T0 + t, value: T0 + t - delayAt(t) }));
const targets = (kbpsAt) => Array.from({ length: 45 }, (_, s) => ({ at: T0 + s * 1000, kbps: kbpsAt(s * 1000) }));

test('step figures: a sender that follows the link against one that keeps its rate and stalls', () => {
  const follows = stepFigures({
    counters: counters((t) => (t >= 5000 && t < 6500 ? 400 : 80)),
    targets: targets((t) => (t >= 6000 && t < 25_000 ? 1200 : t >= 27_000 || t < 5000 ? 6000 : 3000)),
    marks,
    stepKbps: 1500,
  });
  assert.deepEqual(follows, {
    baselineDelayMsP95: 80,
    targetBeforeKbps: 6000,
    targetDownS: 1,
    targetUpS: 2,
    peakDelayMs: 400,
    longestGapS: 0.1,
    recoveredS: 0,
  });

  const stalls = stepFigures({
    // No frame from the drop until 3 s after the lift, then late ones for 4 s more.
    counters: counters((t) => (t >= 5000 && t < 28_000 ? null : t >= 28_000 && t < 32_000 ? 900 : 80)),
    targets: targets((t) => (t < 5000 ? 6000 : 1800)),
    marks,
    stepKbps: 1500,
  });
  assert.equal(stalls.targetDownS, null, 'never under the cap');
  assert.equal(stalls.targetUpS, null, 'never back');
  assert.equal(stalls.peakDelayMs, 900);
  assert.equal(stalls.longestGapS, 23);
  assert.equal(stalls.recoveredS, 6.9, 'the last late frame, 6.9 s after the lift');

  const frozen = stepFigures({ counters: counters((t) => (t < 5000 ? 80 : null)), targets: targets(() => 6000), marks, stepKbps: 1500 });
  assert.equal(frozen.recoveredS, null, 'no frame after the lift at all');
  assert.equal(frozen.longestGapS, 40);
});
