// The stand-in's log of the requests it was sent, for tests that ask what it got. It keeps the
// latest entries within a count and a byte budget, and of each body only its start, so that no
// flood of requests, however large, makes it grow without bound.
export const LOG_LIMITS = Object.freeze({
  entries: 10_000,
  bytes: 16 << 20,
  bodyBytes: 16 << 10,
});

// What an entry costs beside its body, headers and path: its other fields and the object itself.
const ENTRY_OVERHEAD_BYTES = 256;

// `buffer` as text, cut to its first `limit` bytes; a character split by the cut is left out.
function bodyText(buffer, limit) {
  if (buffer.length <= limit) return { text: buffer.toString('utf8'), truncated: false };
  return { text: new TextDecoder().decode(buffer.subarray(0, limit), { stream: true }), truncated: true };
}

export class RequestLog {
  #limits;
  #entries = [];
  #costs = [];
  #bytes = 0;
  #nextId = 1;

  constructor(limits = {}) {
    this.#limits = { ...LOG_LIMITS, ...limits };
  }

  // Logs a request; `body` is its body as read (a Buffer), or null where it was not read. Returns
  // the entry, whose `status` the caller sets once the answer is sent.
  add({ method, path, query, headers, body }) {
    const { text, truncated } = body ? bodyText(body, this.#limits.bodyBytes) : { text: '', truncated: false };
    // One reading of the clock for both: two may fall on either side of a millisecond.
    const now = Date.now();
    const entry = {
      id: this.#nextId++,
      time: new Date(now).toISOString(),
      timeMs: now,
      method,
      path,
      query,
      headers,
      body: text,
      bodyTruncated: truncated,
      status: null,
    };
    const cost =
      ENTRY_OVERHEAD_BYTES + Buffer.byteLength(text) + Buffer.byteLength(path) + Buffer.byteLength(query) + Buffer.byteLength(JSON.stringify(headers));
    this.#entries.push(entry);
    this.#costs.push(cost);
    this.#bytes += cost;
    while (this.#entries.length > 1 && (this.#entries.length > this.#limits.entries || this.#bytes > this.#limits.bytes)) {
      this.#entries.shift();
      this.#bytes -= this.#costs.shift();
    }
    return entry;
  }

  // The entries kept, oldest first.
  entries() {
    return this.#entries;
  }

  // What the kept entries cost, as counted against the byte budget.
  get bytes() {
    return this.#bytes;
  }

  clear() {
    this.#entries = [];
    this.#costs = [];
    this.#bytes = 0;
  }
}
