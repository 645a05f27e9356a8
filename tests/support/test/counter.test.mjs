// The frame counter codec: what the browser viewer reads must be what a publisher drew, also after
// the picture was scaled and blurred on its way through an encoder.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { counterBits, drawCounter, readCounter } from '../viewer/page/counter.js';

// A minimal RGBA raster with the two canvas calls drawCounter makes.
function raster(width, height, fill = [40, 90, 160]) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; i++) data.set([...fill, 255], i * 4);
  const ctx = {
    fillStyle: '#000',
    fillRect(x, y, w, h) {
      const v = this.fillStyle === '#fff' ? 255 : 0;
      for (let yy = y; yy < Math.min(height, y + h); yy++)
        for (let xx = x; xx < Math.min(width, x + w); xx++) data.set([v, v, v, 255], (yy * width + xx) * 4);
    },
  };
  return { data, width, height, ctx };
}

// Box-filtered downscale by an arbitrary factor, as a scaler in the media path would do it.
function scale(img, factor) {
  const width = Math.round(img.width * factor);
  const height = Math.round(img.height * factor);
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const x0 = Math.floor(x / factor), x1 = Math.max(x0 + 1, Math.floor((x + 1) / factor));
      const y0 = Math.floor(y / factor), y1 = Math.max(y0 + 1, Math.floor((y + 1) / factor));
      const sum = [0, 0, 0];
      for (let yy = y0; yy < y1; yy++)
        for (let xx = x0; xx < x1; xx++) for (let c = 0; c < 3; c++) sum[c] += img.data[(yy * img.width + xx) * 4 + c];
      const n = (x1 - x0) * (y1 - y0);
      data.set([sum[0] / n, sum[1] / n, sum[2] / n, 255], (y * width + x) * 4);
    }
  return { data, width, height };
}

// Limited-range levels and noise, as a lossy encoder leaves them.
function degrade(img, seed = 7) {
  let s = seed;
  const noise = () => ((s = (s * 1103515245 + 12345) & 0x7fffffff) % 41) - 20;
  const data = img.data.map((v, i) => (i % 4 === 3 ? v : 16 + (v * 219) / 255 + noise()));
  return { ...img, data };
}

const VALUES = [0, 1, 2, 255, 0x5a5a5a5a, 123456789, 0x7fffffff, 0x80000000, 0xffffffff];

test('reads back every value drawn, at full size, scaled and degraded', () => {
  for (const [block, factor] of [[16, 1], [16, 0.5], [16, 0.75], [8, 1], [16, 2 / 3], [12, 0.4]]) {
    for (const value of VALUES) {
      const img = raster(1000, 64);
      drawCounter(img.ctx, value, block);
      const seen = degrade(factor === 1 ? img : scale(img, factor));
      assert.equal(readCounter(seen), value >>> 0, `value ${value}, block ${block}, scale ${factor}`);
    }
  }
});

test('finds no counter where none was drawn, or where one is damaged', () => {
  assert.equal(readCounter(raster(800, 64)), null, 'plain picture');
  assert.equal(readCounter(raster(800, 64, [255, 255, 255])), null, 'all white');

  const cut = raster(300, 64); // too narrow for 40 blocks of 16
  drawCounter(cut.ctx, 42, 16);
  assert.equal(readCounter(cut), null, 'cut off at the right edge');

  const flipped = raster(800, 64);
  drawCounter(flipped.ctx, 42, 16);
  // Flip one data bit: the check byte no longer matches.
  const bit = counterBits(42)[5];
  flipped.ctx.fillStyle = bit ? '#000' : '#fff';
  flipped.ctx.fillRect(5 * 16, 16, 16, 16);
  assert.equal(readCounter(flipped), null, 'one data bit flipped');

  const noClock = raster(800, 64);
  drawCounter(noClock.ctx, 42, 16);
  noClock.ctx.fillStyle = '#fff';
  noClock.ctx.fillRect(0, 0, 800, 16); // clock row gone
  assert.equal(readCounter(noClock), null, 'no clock row');
});

test('the data row holds the value MSB first and then the check byte', () => {
  const bits = counterBits(0x80000001);
  assert.equal(bits.length, 40);
  assert.deepEqual(bits.slice(0, 32), [1, ...Array(30).fill(0), 1]);
  // check = 0x80 ^ 0 ^ 0 ^ 0x01 ^ 0xA5 = 0x24
  assert.deepEqual(bits.slice(32), [0, 0, 1, 0, 0, 1, 0, 0]);
});
