// Bounded waits and requests for the end-to-end suites: a failure says which step it was and what
// it last saw, never only that something timed out. In a test declared with this module's `test`
// and given a time-out, every wait and request shares the test's deadline: the one that runs out
// of it names itself, before the runner's bare "test timed out" can.
import { AsyncLocalStorage } from 'node:async_hooks';
import http from 'node:http';
import * as nodeTest from 'node:test';

export { after, afterEach, before, beforeEach, describe } from 'node:test';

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

// The test running now: { timeoutMs, started, end (ms since the epoch its waits must be done by),
// active (the waits under way, by what they wait for), finished (the last one done, with when) }.
const running = new AsyncLocalStorage();

// Time a test keeps past its waits' deadline for what follows a failed wait: its clean-up and the
// failure's report.
export const deadlineMargin = (timeoutMs) => Math.min(10_000, timeoutMs / 10);

// `timeoutMs` cut to the current test's deadline: { timeoutMs, capped } (capped: the deadline
// came first, and says so: "the rest of the test's 150 s").
function bounded(timeoutMs) {
  const test = running.getStore();
  if (!test) return { timeoutMs, capped: '' };
  const left = Math.max(test.end - Date.now(), 0);
  return left < timeoutMs ? { timeoutMs: left, capped: ` (the rest of the test's ${seconds(test.timeoutMs)})` } : { timeoutMs, capped: '' };
}

// Runs `step` as a wait the current test knows is under way: what a test that ran out of time
// was doing is named by it.
async function tracked(what, step) {
  const test = running.getStore();
  if (!test) return step();
  const entry = { what };
  test.active.add(entry);
  try {
    return await step();
  } finally {
    test.active.delete(entry);
    test.finished = { what, at: Date.now() - test.started };
  }
}

// `timeoutMs`, or what is left of the current test's time where that is less (at least 1 ms: to
// Playwright and puppeteer 0 means no bound): the bound to give a step that bounds itself (a
// browser's start, a page load).
export const timeLeft = (timeoutMs) => Math.max(bounded(timeoutMs).timeoutMs, 1);

// Runs `fn`, a step that bounds itself, under the name `what`: a test that runs out of time during
// it names it.
export const step = (what, fn) => tracked(what, fn);

export class WaitTimeout extends Error {
  constructor(what, timeoutMs, seen, capped = '') {
    super(`timed out after ${seconds(timeoutMs)}${capped} waiting for ${what}; last seen: ${seen}`);
    this.name = 'WaitTimeout';
  }
}

export class TestOutOfTime extends Error {
  constructor(test) {
    const doing = test.active.size
      ? `while waiting for ${[...test.active].map((a) => a.what).join(', and ')}`
      : test.finished
        ? `outside any bounded wait; the last one done: ${test.finished.what}, ${seconds(test.finished.at)} in`
        : 'before any bounded wait';
    super(`the test ran out of its ${seconds(test.timeoutMs)} ${doing}`);
    this.name = 'TestOutOfTime';
  }
}

// Runs `fn` with a deadline `timeoutMs` from now, less the margin, that every bounded wait in it
// shares; fails with TestOutOfTime halfway through the margin, where a step that no bound covers
// has held it that long.
export function withDeadline(timeoutMs, fn) {
  const margin = deadlineMargin(timeoutMs);
  const started = Date.now();
  const test = { timeoutMs, started, end: started + timeoutMs - margin, active: new Set(), finished: null };
  return running.run(test, async () => {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new TestOutOfTime(test)), timeoutMs - margin / 2);
    });
    try {
      return await Promise.race([fn(), late]);
    } finally {
      clearTimeout(timer);
    }
  });
}

// node:test's test() whose `timeout` option (where one is given) is the deadline of its waits.
export function test(name, options, fn) {
  if (typeof name === 'function') return nodeTest.test(name);
  if (typeof options === 'function') [options, fn] = [{}, options];
  if (typeof fn !== 'function' || fn.length > 1 || !Number.isFinite(options?.timeout)) return nodeTest.test(name, options, fn);
  return nodeTest.test(name, options, (t) => withDeadline(options.timeout, () => fn(t)));
}
export const it = test;

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Settles like `promise`, or throws WaitTimeout for `what` once `timeoutMs` have passed.
export async function within(what, promise, ownTimeoutMs, seen = () => 'no answer yet') {
  const { timeoutMs, capped } = bounded(ownTimeoutMs);
  return tracked(what, async () => {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new WaitTimeout(what, timeoutMs, seen(), capped)), timeoutMs);
    });
    try {
      return await Promise.race([promise, late]);
    } finally {
      clearTimeout(timer);
    }
  });
}

// Polls `probe` until it gives a value `accept` takes (by default any truthy value; a thrown error
// counts as not yet) and gives that value. `options` is the time-out in ms, or { timeoutMs,
// intervalMs, accept, seen }: on a time-out the message shows `seen()` if given, else the probe's
// last value or error. A probe still running at the deadline does not hold the wait up.
export function until(what, probe, options = {}, intervalMs = 250) {
  const { timeoutMs: own = 20_000, intervalMs: interval = intervalMs, accept = Boolean, seen } = typeof options === 'number' ? { timeoutMs: options } : options;
  return tracked(what, () => poll(what, probe, { ...bounded(own), interval, accept, seen }));
}

async function poll(what, probe, { timeoutMs, capped, interval, accept, seen }) {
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
    if (value === hung) throw new WaitTimeout(what, timeoutMs, `${describe()} (the probe then running had not answered)`, capped);
    if (!(value instanceof Error) && accept(value)) return value;
    last = value;
    if (Date.now() >= deadline) throw new WaitTimeout(what, timeoutMs, describe(), capped);
    await pause(Math.min(interval, Math.max(deadline - Date.now(), 0)));
  }
}

// One HTTP request, bounded, its whole body read: { status, headers, text, data } (data: the body
// parsed as JSON, or null). Its failures name the method and path only: never the query, the
// headers or the body, where tokens and secrets travel. With `socketPath` the request goes to the
// server on that unix socket (the URL gives its path and Host).
export function request(url, { method = 'GET', headers = {}, body, timeoutMs = 30_000, socketPath } = {}) {
  const name = `${method} ${new URL(url).pathname}`;
  return tracked(name, () => send(url, name, { method, headers, body, socketPath, ...bounded(timeoutMs) }));
}

// fetch's answer, as far as send() reads it, from a server on a unix socket.
function fetchOverSocket(socketPath, url, { method, headers, body, signal }) {
  const { pathname, search, host } = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath, path: pathname + search, method, headers: { host, ...headers }, signal }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        const answer = new Headers();
        for (const [k, v] of Object.entries(res.headers)) answer.set(k, Array.isArray(v) ? v.join(', ') : v);
        resolve({ status: res.statusCode, headers: answer, text: async () => text });
      });
    });
    req.on('error', (e) => reject(signal.aborted ? signal.reason : new Error('fetch failed', { cause: e })));
    req.end(body);
  });
}

async function send(url, name, { method, headers, body, socketPath, timeoutMs, capped }) {
  // An error text that quotes the address keeps only its path.
  const told = (text) => String(text).split(url).join(new URL(url).pathname);
  try {
    const options = { method, headers, body, signal: AbortSignal.timeout(timeoutMs) };
    const res = await (socketPath ? fetchOverSocket(socketPath, url, options) : fetch(url, options));
    const text = await res.text();
    let data = null;
    try {
      data = JSON.parse(text);
    } catch {}
    return { status: res.status, headers: res.headers, text, data };
  } catch (e) {
    if (e?.name === 'TimeoutError') throw new Error(`${name}: no answer within ${seconds(timeoutMs)}${capped}`, { cause: e });
    const cause = e?.cause?.message ?? e?.cause?.code;
    throw new Error(told(`${name}: ${e?.message ?? e}${cause ? ` (${cause})` : ''}`));
  }
}
