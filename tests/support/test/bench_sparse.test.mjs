// The sparse-content figures: a change counts as shown only when the viewer presented its own
// counter value (a later value does not stand in for it), flashes lost are told apart from other
// changes, and the still picture's QP is read only from 2 s after a change on.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { changeFigures, stillQuality } from '../bench/sparse_content.mjs';

const WRAP = 2 ** 32;

test('sparse changes: shown by their own value only, flashes lost counted apart, delays across the counter wrap', () => {
  const changes = [
    { value: 1000, white: true },
    { value: 1200, white: false },
    { value: 3000, white: true },
    { value: 3200, white: false },
    { value: WRAP - 10, white: true },
  ];
  const counters = [
    { value: 1000, receivedAtMs: 1060 },
    { value: 1000, receivedAtMs: 1100 }, // presented again: its first presentation counts
    { value: 1200, receivedAtMs: 1290 },
    // the flash at 3000 never presented; its end is
    { value: 3200, receivedAtMs: 3270 },
    { value: WRAP - 10, receivedAtMs: WRAP + 40 }, // presented after the wrap (as ms since the epoch)
  ];
  const cases = [
    ['a flashing window', { flashing: true }, { changes: 5, changesLost: 1, flashes: 3, flashesLost: 1, changeMsP50: 60, changeMsP95: 90, changeMsMax: 90 }],
    ['a window of plain changes', {}, { changes: 5, changesLost: 1, flashes: null, flashesLost: null, changeMsP50: 60, changeMsP95: 90, changeMsMax: 90 }],
  ];
  for (const [what, options, expected] of cases) assert.deepEqual(changeFigures(changes, counters, options), expected, what);
  assert.equal(changeFigures(changes, [], { flashing: true }).changeMsMax, null, 'nothing presented: no delay');
});

test('still quality: QP of the frames encoded from 2 s after a change to the next, bytes per change', () => {
  const changes = [{ atMs: 0 }, { atMs: 3000 }, { atMs: 4000 }, { atMs: 7000 }];
  const samples = [
    { atMs: 0, qpSum: 0, framesEncoded: 0, bytesSent: 0 },
    { atMs: 2000, qpSum: 300, framesEncoded: 10, bytesSent: 50_000 }, // the refinement after the change
    { atMs: 3000, qpSum: 320, framesEncoded: 11, bytesSent: 51_000 }, // one frame at QP 20 once settled
    { atMs: 4000, qpSum: 600, framesEncoded: 21, bytesSent: 100_000 }, // a 1 s spell: not counted
    { atMs: 6000, qpSum: 900, framesEncoded: 31, bytesSent: 150_000 },
    { atMs: 7000, qpSum: 960, framesEncoded: 33, bytesSent: 152_000 }, // two at QP 30
  ];
  assert.deepEqual(stillQuality(samples, changes), { stillQp: 26.7, stillFramesEncoded: 3, kBPerChange: 38 });
  assert.equal(stillQuality(samples.map((s) => ({ ...s, qpSum: null })), changes).stillQp, null, 'no qpSum: no QP');
});
