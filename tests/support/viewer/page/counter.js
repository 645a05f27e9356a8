// The frame counter drawn into a picture as two rows of square blocks at its top-left corner.
//
// Encoding (the native publisher tests draw exactly this):
//   B = the block size in pixels of the picture as drawn (16 recommended; at least 8).
//   Row 0, y in [0, B): the clock: 40 blocks, block i (x in [i*B, (i+1)*B)) white when i is even,
//     black when i is odd.
//   Row 1, y in [B, 2B): the data: 40 blocks, block i white for a 1 bit, black for a 0 bit:
//     blocks 0..31 the 32-bit unsigned value, most significant bit first;
//     blocks 32..39 the check byte = (v >> 24) ^ (v >> 16) ^ (v >> 8) ^ v ^ 0xA5, low 8 bits, MSB first.
//   White is RGB (255, 255, 255), black (0, 0, 0). The rest of the picture is free.
// The reader finds the block edges on the clock row, so the picture may be scaled on the way (any
// factor that leaves blocks at least 4 pixels wide), and ignores frames whose check byte is wrong.
// The value is the sender's choice: a frame index, or the wall clock in Unix ms modulo 2^32 (then
// the receiving time minus the value is the latency, on one machine).

export const COUNTER_BLOCKS = 40;
export const COUNTER_DATA_BITS = 32;

export function checkByte(value) {
  const v = value >>> 0;
  return ((v >>> 24) ^ (v >>> 16) ^ (v >>> 8) ^ v ^ 0xa5) & 0xff;
}

// The 40 data-row bits for a value.
export function counterBits(value) {
  const v = value >>> 0;
  const check = checkByte(v);
  const bits = [];
  for (let i = 31; i >= 0; i--) bits.push((v >>> i) & 1);
  for (let i = 7; i >= 0; i--) bits.push((check >>> i) & 1);
  return bits;
}

// Draws the counter on a 2D canvas context.
export function drawCounter(ctx, value, block = 16) {
  const bits = counterBits(value);
  for (let i = 0; i < COUNTER_BLOCKS; i++) {
    ctx.fillStyle = i % 2 === 0 ? '#fff' : '#000';
    ctx.fillRect(i * block, 0, block, block);
    ctx.fillStyle = bits[i] ? '#fff' : '#000';
    ctx.fillRect(i * block, block, block, block);
  }
}

function luma(data, width, x, y) {
  const o = (y * width + x) * 4;
  return 0.299 * data[o] + 0.587 * data[o + 1] + 0.114 * data[o + 2];
}

// Reads the counter from RGBA pixels (an ImageData-like {data, width, height} holding at least the
// top rows of the picture). Returns the value, or null when no valid counter is there.
export function readCounter({ data, width, height }) {
  const bright = (x, y) => luma(data, width, x, y) >= 128;
  // First guess of the block size: the first white run, a little below the top edge.
  const probeY = Math.min(2, height - 1);
  if (!bright(0, probeY)) return null;
  let run = 0;
  while (run < width && bright(run, probeY)) run++;
  if (run < 4 || run >= width) return null;
  // The clock row's edges, at its middle.
  const clockY = Math.floor(run / 2);
  if (clockY >= height) return null;
  const edges = [0];
  let state = true;
  for (let x = 0; x < width && edges.length < COUNTER_BLOCKS; x++) {
    const b = bright(x, clockY);
    if (b !== state) {
      edges.push(x);
      state = b;
    }
  }
  if (edges.length < COUNTER_BLOCKS) return null;
  const block = edges[COUNTER_BLOCKS - 1] / (COUNTER_BLOCKS - 1);
  // A clock edge far from where the block size puts it means this is not a counter.
  for (let i = 1; i < COUNTER_BLOCKS; i++) {
    if (Math.abs(edges[i] - i * block) > block / 3) return null;
  }
  const dataY = Math.floor(block * 1.5);
  if (dataY >= height) return null;
  const bits = [];
  for (let i = 0; i < COUNTER_BLOCKS; i++) {
    const x = Math.floor((i + 0.5) * block);
    if (x >= width) return null;
    bits.push(bright(x, dataY) ? 1 : 0);
  }
  let value = 0;
  for (let i = 0; i < COUNTER_DATA_BITS; i++) value = (value * 2 + bits[i]) >>> 0;
  let check = 0;
  for (let i = COUNTER_DATA_BITS; i < COUNTER_BLOCKS; i++) check = (check << 1) | bits[i];
  return check === checkByte(value) ? value : null;
}

// Reads the counter from a presented video frame (the element and requestVideoFrameCallback's
// metadata), drawing only its top rows into the given canvas; the value, or null.
export function readFrameCounter(canvas, ctx, el, meta) {
  if (!(meta.width > 0)) return null;
  const rows = Math.min(meta.height, Math.max(64, Math.ceil(meta.height / 8)));
  if (canvas.width !== meta.width || canvas.height !== rows) {
    canvas.width = meta.width;
    canvas.height = rows;
  }
  ctx.drawImage(el, 0, 0, meta.width, rows, 0, 0, meta.width, rows);
  return readCounter(ctx.getImageData(0, 0, meta.width, rows));
}
