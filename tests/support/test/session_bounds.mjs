// How long a stream's start may take before the program's session reports a failure itself: each
// of its steps has a bound of its own (the host token: the HTTP client's 20 s; the room join: 11 s;
// an earlier, stopped session leaving its room: 30 s; the two track publications: 22 s each, the
// offer/answer round inside them 10 s). A test's wait for "live" outlasts them all, so that a start
// that hangs fails with the session's own error, naming its step, and not with the test's time-out.
export const SESSION_START_BOUND_MS = 20_000 + 11_000 + 30_000 + 2 * 22_000;
// What a wait for "live" allows: the bounds above and a margin for a loaded machine.
export const LIVE_WAIT_MS = SESSION_START_BOUND_MS + 15_000;

// Lines kept of a program's standard error, for the message of a failed wait.
export function stderrTail(stream, { lines = 40, echo = process.stderr } = {}) {
  let kept = [];
  let partial = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    echo?.write(chunk);
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    kept = kept.concat(parts).slice(-lines);
  });
  return () => [...kept, ...(partial ? [partial] : [])].join('\n');
}
