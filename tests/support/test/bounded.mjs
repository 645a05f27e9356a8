// Bounded waits and requests for the end-to-end suites: a failure says which step it was and what
// it last saw, never only that something timed out.

const seconds = (ms) => `${Number((ms / 1000).toFixed(3))} s`;
const SHOWN_CHARS = 2000;

// A state as a failure message shows it: an error by its message, anything else as JSON, cut short.
export function shown(state) {
  let text;
  if (state instanceof Error) text = `${state.name === 'Error' ? 'error' : state.name}: ${state.message}`;
  else if (typeof state === 'function') text = String(state);
  else {
    try {
      text = JSON.stringify(state) ?? String(state);
    } catch {
      text = String(state);
    }
  }
  return text.length > SHOWN_CHARS ? `${text.slice(0, SHOWN_CHARS)}… (${text.length} chars)` : text;
}

export class WaitTimeout extends Error {
  constructor(what, timeoutMs, seen) {
    super(`timed out after ${seconds(timeoutMs)} waiting for ${what}; last seen: ${seen}`);
    this.name = 'WaitTimeout';
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Settles like `promise`, or throws WaitTimeout for `what` once `timeoutMs` have passed.
export async function within(what, promise, timeoutMs, seen = () => 'no answer yet') {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new WaitTimeout(what, timeoutMs, seen())), timeoutMs);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls `probe` until it gives a value `accept` takes (by default any truthy value; a thrown error
// counts as not yet) and gives that value. `options` is the time-out in ms, or { timeoutMs,
// intervalMs, accept, seen }: on a time-out the message shows `seen()` if given, else the probe's
// last value or error. A probe still running at the deadline does not hold the wait up.
export async function until(what, probe, options = {}, intervalMs = 250) {
  const { timeoutMs = 20_000, intervalMs: interval = intervalMs, accept = Boolean, seen } = typeof options === 'number' ? { timeoutMs: options } : options;
  const deadline = Date.now() + timeoutMs;
  let last = 'nothing (the first probe had not answered)';
  const describe = () => shown(seen ? seen() : last);
  const hung = Symbol('hung');
  for (;;) {
    let timer;
    const value = await Promise.race([
      Promise.resolve().then(probe).catch((e) => (e instanceof Error ? e : new Error(String(e)))),
      new Promise((resolve) => {
        timer = setTimeout(() => resolve(hung), Math.max(deadline - Date.now(), 0));
      }),
    ]);
    clearTimeout(timer);
    if (value === hung) throw new WaitTimeout(what, timeoutMs, `${describe()} (the probe then running had not answered)`);
    if (!(value instanceof Error) && accept(value)) return value;
    last = value;
    if (Date.now() >= deadline) throw new WaitTimeout(what, timeoutMs, describe());
    await pause(Math.min(interval, Math.max(deadline - Date.now(), 0)));
  }
}

// One HTTP request, bounded, its whole body read: { status, headers, text, data } (data: the body
// parsed as JSON, or null). Its failures name the method and path only: never the query, the
// headers or the body, where tokens and secrets travel.
export async function request(url, { method = 'GET', headers = {}, body, timeoutMs = 30_000 } = {}) {
  const name = `${method} ${new URL(url).pathname}`;
  // An error text that quotes the address keeps only its path.
  const told = (text) => String(text).split(url).join(new URL(url).pathname);
  try {
    const res = await fetch(url, { method, headers, body, signal: AbortSignal.timeout(timeoutMs) });
    const text = await res.text();
    let data = null;
    try {
      data = JSON.parse(text);
    } catch {}
    return { status: res.status, headers: res.headers, text, data };
  } catch (e) {
    if (e?.name === 'TimeoutError') throw new Error(`${name}: no answer within ${seconds(timeoutMs)}`, { cause: e });
    const cause = e?.cause?.message ?? e?.cause?.code;
    throw new Error(told(`${name}: ${e?.message ?? e}${cause ? ` (${cause})` : ''}`));
  }
}
