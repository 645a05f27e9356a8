// The benchmark's stall figures: how long after a stall of the sound server the sound at the
// viewer's ear is back near its delay before it, read from bursts played every 3 s of wall clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { BURST_PERIOD_MS, soundDelayFigures } from '../bench/sound_delay.mjs';

const base = 1_000_000 * BURST_PERIOD_MS;
const stallAt = base + 1500;
// A burst played at the n-th multiple after `base`, heard `delay` ms later.
const heard = (delays) => delays.map((d, n) => base + n * BURST_PERIOD_MS + d);

test('stall figures: seconds until every burst is back within 80 ms of the delay before, or how long it was watched without', () => {
  const cases = [
    // bursts at -1.5 s (the one before), then +1.5, +4.5, +7.5, +10.5 s after the stall
    ['back at once', [100, 170, 110, 100, 105], 1.5],
    ['back within 5 s', [100, 400, 150, 120, 110], 4.5],
    ['one burst back, the next late again', [100, 180, 300, 160, 120], 7.5],
    ['exactly 80 ms above is back', [100, 180, 180, 180, 180], 1.5],
    ['never back', [100, 500, 400, 300, 200], null],
  ];
  for (const [name, delays, back] of cases) {
    const bursts = heard(delays);
    const { stall } = soundDelayFigures(bursts, { from: base - 3000, to: base + 20_000, videoDelayMs: 50, stallAt });
    assert.equal(stall.beforeMs, 100, name);
    assert.equal(stall.backAfterS, back, name);
    assert.equal(stall.backLastS, 10.5, name);
  }
});

test('stall figures: within 5 s and after 5 s are filled from the bursts on either side of stall + 5 s', () => {
  const { stall } = soundDelayFigures(heard([100, 400, 150, 120, 110]), { from: base - 3000, to: base + 20_000, videoDelayMs: 50, stallAt });
  assert.deepEqual([stall.peakWithin5sMs, stall.after5sMs, stall.after5sMaxMs], [400, 110, 120]);
});

test('stall figures: no burst before the stall gives no recovery time', () => {
  const { stall } = soundDelayFigures(heard([100, 400, 150]).slice(1), { from: base, to: base + 20_000, videoDelayMs: 50, stallAt });
  assert.equal(stall.backAfterS, null);
});
