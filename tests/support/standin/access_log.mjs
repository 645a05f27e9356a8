// The stand-in's line per request in the stack's log, bounded: each line is cut to a length (a
// request target can run to the server's header limit), and once the lines written reach a byte
// budget one last line says so and nothing more is written, so that no flood of requests fills the
// disk. The log is for reading after a failed test; a run's own requests stay far below it.
export const ACCESS_LOG_LIMITS = Object.freeze({ lineBytes: 512, totalBytes: 4 << 20 });

// `text` cut to at most `limit` bytes of UTF-8 with its cut marked; a character split by the cut is
// left out.
export function cutToBytes(text, limit) {
  const bytes = Buffer.from(text);
  if (bytes.length <= limit) return text;
  const marker = `… (${bytes.length} bytes)`;
  const room = Math.max(0, limit - Buffer.byteLength(marker));
  return new TextDecoder().decode(bytes.subarray(0, room), { stream: true }) + marker;
}

export class AccessLog {
  #write;
  #limits;
  #written = 0;
  #full = false;
  #dropped = 0;

  // `write` takes one line with its end.
  constructor(write, limits = {}) {
    this.#write = write;
    this.#limits = { ...ACCESS_LOG_LIMITS, ...limits };
  }

  get written() {
    return this.#written;
  }

  get dropped() {
    return this.#dropped;
  }

  line(text) {
    if (this.#full) {
      this.#dropped += 1;
      return;
    }
    const line = `${cutToBytes(text.replace(/[\r\n]/g, ' '), this.#limits.lineBytes - 1)}\n`;
    const bytes = Buffer.byteLength(line);
    if (this.#written + bytes > this.#limits.totalBytes) {
      this.#full = true;
      this.#dropped += 1;
      this.#write(`stand-in: the request lines reached ${this.#limits.totalBytes} bytes; no more are written\n`);
      return;
    }
    this.#written += bytes;
    this.#write(line);
  }
}
