// The benchmark's delay figures: a stream that queues what it cannot send shows its growing delay
// as drift, whatever order the readings were collected in; a live one with jitter does not.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { delayFigures } from '../bench/figures.mjs';

// Readings one per 100 ms of receive time, each with the given delay.
const readings = (delays) => delays.map((d, i) => ({ receivedAtMs: 1_000_000 + i * 100, value: 1_000_000 + i * 100 - d }));

test('delay drift: grows with a queue, stays at zero for a live stream with jitter, and reads readings in receive order', () => {
  const queueing = readings(Array.from({ length: 30 }, (_, i) => 80 + i * 10));
  const jittery = readings(Array.from({ length: 30 }, (_, i) => 80 + ((i * 7) % 5) * 10));
  const cases = [
    ['a queue growing 10 ms a reading', queueing, 200],
    ['the same readings shuffled', [...queueing].reverse(), 200],
    ['a live stream with jitter', jittery, 0],
    ['too few readings to split', readings([80, 90]), null],
  ];
  for (const [what, counters, drift] of cases) assert.equal(delayFigures(counters).delayDriftMs, drift, what);
});
