// The bounded waits and requests say which step failed and what it last saw, and keep tokens out.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { request, step, timeLeft, until, withDeadline, within } from './bounded.mjs';

describe('until', () => {
  test('gives the first value of the probe it accepts (any truthy one by default), errors counting as not yet', async () => {
    let n = 0;
    const value = await until('the third try', async () => {
      n += 1;
      if (n === 1) throw new Error('not up');
      return n === 3 ? { n } : null;
    }, { timeoutMs: 2000, intervalMs: 5 });
    assert.deepEqual(value, { n: 3 });
    let count = 0;
    assert.equal(await until('a count of 2', async () => count++, { timeoutMs: 2000, intervalMs: 5, accept: (c) => c === 2 }), 2);
  });

  const timeouts = [
    { last: 'a value not accepted', probe: async () => ({ stage: 'connecting', viewers: 0 }), accept: (r) => r.viewers === 1, seen: '{"stage":"connecting","viewers":0}' },
    { last: 'an error', probe: async () => { throw new Error('connect ECONNREFUSED 127.0.0.1:9'); }, seen: 'error: connect ECONNREFUSED 127.0.0.1:9' },
    { last: 'a falsy value', probe: async () => 0, seen: '0' },
  ];
  for (const { last, probe, accept, seen } of timeouts) {
    test(`a time-out names what it waited for and the last state, here ${last}`, async () => {
      await assert.rejects(until('the viewer count', probe, { timeoutMs: 60, intervalMs: 10, accept }), (e) => {
        assert.equal(e.message, `timed out after 0.06 s waiting for the viewer count; last seen: ${seen}`);
        return true;
      });
    });
  }

  test('a time-out shows the state `seen` describes', async () => {
    const snapshots = [{ state: 'connecting' }, { state: 'error' }];
    await assert.rejects(until('a live snapshot', () => snapshots.find((s) => s.state === 'live'), { timeoutMs: 50, intervalMs: 10, seen: () => snapshots.map((s) => s.state) }),
      { message: 'timed out after 0.05 s waiting for a live snapshot; last seen: ["connecting","error"]' });
  });

  test('a probe that never answers does not hold the wait past its time-out', async () => {
    let calls = 0;
    const started = Date.now();
    await assert.rejects(until('a hung probe', () => (++calls === 1 ? null : new Promise(() => {})), { timeoutMs: 200, intervalMs: 10 }),
      { message: 'timed out after 0.2 s waiting for a hung probe; last seen: null (the probe then running had not answered)' });
    assert.ok(Date.now() - started < 2000, `${Date.now() - started} ms`);
  });

  test('a long state is cut short', async () => {
    await assert.rejects(until('a short one', async () => { throw new Error('y'.repeat(5000)); }, 20, 5), (e) => {
      assert.ok(e.message.length < 2200, `${e.message.length} chars`);
      assert.match(e.message, /^timed out after 0\.02 s waiting for a short one; last seen: error: y+… \(5007 chars\)$/);
      return true;
    });
  });
});

describe('within', () => {
  test('gives what the promise gives, or names what it waited for', async () => {
    assert.equal(await within('an answer', Promise.resolve(7), 1000), 7);
    await assert.rejects(within('the join', new Promise(() => {}), 30), { message: 'timed out after 0.03 s waiting for the join; last seen: no answer yet' });
    await assert.rejects(within('the join', Promise.reject(new Error('refused')), 1000), { message: 'refused' });
  });
});

describe('request', () => {
  let server, base, closedPort;
  before(async () => {
    const spare = http.createServer();
    await new Promise((r) => spare.listen(0, '127.0.0.1', r));
    closedPort = spare.address().port;
    await new Promise((r) => spare.close(r));
    server = http.createServer((req, res) => {
      if (req.url.startsWith('/slow')) return; // never answers
      if (req.url.startsWith('/half')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.write('{"par'); // the body never ends
      }
      res.writeHead(201, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ method: req.method, auth: req.headers.authorization ?? null }));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => {
    server.closeAllConnections();
    server.close();
  });

  test('gives the status, the text and the parsed body', async () => {
    const res = await request(`${base}/ok`, { method: 'POST', headers: { authorization: 'Bearer s3cret' } });
    assert.equal(res.status, 201);
    assert.deepEqual(res.data, { method: 'POST', auth: 'Bearer s3cret' });
  });

  const token = 'eyJhbGciOiJIUzI1NiJ9.secret-token';
  const failures = [
    { what: 'no answer', url: () => `${base}/slow/session/abc/execute/sync?access_token=${token}`, message: 'POST /slow/session/abc/execute/sync: no answer within 0.1 s' },
    { what: 'a body that never ends', url: () => `${base}/half/api/streams/x/end?token=${token}`, message: 'POST /half/api/streams/x/end: no answer within 0.1 s' },
    { what: 'a refused connection', url: () => `http://127.0.0.1:${closedPort}/api/streams?access_token=${token}`, message: /^POST \/api\/streams: fetch failed \(connect ECONNREFUSED 127\.0\.0\.1:\d+\)$/ },
  ];
  for (const { what, url, message } of failures) {
    test(`a request that fails (${what}) names its method and path, never its token or headers`, async () => {
      await assert.rejects(request(url(), { method: 'POST', headers: { authorization: `Bearer ${token}` }, body: token, timeoutMs: 100 }), (e) => {
        if (typeof message === 'string') assert.equal(e.message, message);
        else assert.match(e.message, message);
        const everything = `${e.message} ${e.stack} ${String(e.cause?.message ?? '')}`;
        assert.ok(!everything.includes('secret-token'), everything);
        return true;
      });
    });
  }
});

describe('a test\'s deadline', () => {
  const connecting = async () => ({ stage: 'connecting' });
  const live = (s) => s.stage === 'live';

  test('a wait is cut to what is left of the test\'s time and, running out, names itself and its last state', async () => {
    const started = Date.now();
    await assert.rejects(withDeadline(1000, async () => {
      await until('the first viewer', connecting, { timeoutMs: 600, intervalMs: 20, accept: live }).catch(() => {});
      await until('the second viewer', connecting, { timeoutMs: 600, intervalMs: 20, accept: live });
    }), (e) => {
      assert.equal(e.name, 'WaitTimeout');
      assert.match(e.message, /^timed out after 0\.\d+ s \(the rest of the test's 1 s\) waiting for the second viewer; last seen: \{"stage":"connecting"\}$/);
      return true;
    });
    // The deadline is the time-out less its margin (a tenth of it here).
    const took = Date.now() - started;
    assert.ok(took >= 880 && took < 1000, `${took} ms`);
  });

  const cases = [
    { what: 'within', wait: () => within('the join', new Promise(() => {}), 5000), message: /^timed out after 0\.\d+ s \(the rest of the test's 0\.5 s\) waiting for the join; last seen: no answer yet$/ },
    { what: 'request', wait: (base) => request(`${base}/slow/rtc?access_token=secret-token`, { timeoutMs: 5000 }), message: /^GET \/slow\/rtc: no answer within 0\.\d+ s \(the rest of the test's 0\.5 s\)$/ },
  ];
  let server, base;
  before(async () => {
    server = http.createServer(() => {}); // never answers
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => {
    server.closeAllConnections();
    server.close();
  });
  for (const { what, wait, message } of cases) {
    test(`${what} is cut to the test's deadline too`, async () => {
      await assert.rejects(withDeadline(500, () => wait(base)), { message });
    });
  }

  test('a step no wait bounds is named by the test running out, with the last wait done', async () => {
    await assert.rejects(withDeadline(400, async () => {
      await within('the page', Promise.resolve(), 100);
      await new Promise(() => {});
    }), (e) => {
      assert.equal(e.name, 'TestOutOfTime');
      assert.match(e.message, /^the test ran out of its 0\.4 s outside any bounded wait; the last one done: the page, 0(\.\d+)? s in$/);
      return true;
    });
    await assert.rejects(withDeadline(400, () => within('the hung join', new Promise(() => {}), 60_000, () => 'the page at "connecting"')), {
      name: 'WaitTimeout',
      message: /waiting for the hung join; last seen: the page at "connecting"$/,
    });
  });

  test('a step that bounds itself gets what is left of the test\'s time, never 0 (no bound), and is named if the test runs out in it', async () => {
    assert.equal(timeLeft(5000), 5000, 'outside any test');
    await withDeadline(1000, async () => {
      const left = timeLeft(150_000);
      assert.ok(left > 800 && left <= 900, `${left} ms`);
      assert.equal(timeLeft(100), 100);
    });
    await assert.rejects(withDeadline(1000, async () => {
      // A wait that takes all the test's time leaves none: past the deadline, right after it.
      await until('a never', () => false, { timeoutMs: 60_000, intervalMs: 10 }).catch(() => {});
      assert.equal(timeLeft(150_000), 1, 'past the deadline');
      await step('the browser starting', () => new Promise(() => {}));
    }), { name: 'TestOutOfTime', message: 'the test ran out of its 1 s while waiting for the browser starting' });
  });

  test('a wait keeps its own bound where the test has time, and outside any test', async () => {
    await assert.rejects(withDeadline(60_000, () => until('a count', connecting, { timeoutMs: 50, intervalMs: 10, accept: live })), {
      message: 'timed out after 0.05 s waiting for a count; last seen: {"stage":"connecting"}',
    });
    // A deadline does not outlive its test.
    await withDeadline(200, async () => {});
    await new Promise((r) => setTimeout(r, 250));
    await assert.rejects(until('a count', connecting, { timeoutMs: 50, intervalMs: 10, accept: live }), { message: 'timed out after 0.05 s waiting for a count; last seen: {"stage":"connecting"}' });
  });

  test('under node --test, a test whose waits add up past its time-out fails naming the wait, not with the runner\'s time-out', async () => {
    const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures/waits_past_deadline.mjs');
    // A runner of its own, not a part of this one.
    const env = { ...process.env };
    delete env.NODE_TEST_CONTEXT;
    const stdout = await new Promise((resolve) => {
      execFile(process.execPath, ['--test', '--test-reporter=tap', fixture], { env, timeout: 30_000 }, (err, out) => resolve(out));
    });
    assert.doesNotMatch(stdout, /test timed out after/);
    assert.match(stdout, /not ok 1 - two waits of 0\.7 s each in a test of 1 s\n[^]*?\n {2}error: .timed out after 0\.\d+ s \(the rest of the test's 1 s\) waiting for the second viewer; last seen: \{"stage":"connecting"\}.\n/);
    assert.match(stdout, /not ok 2 - a step no wait bounds, after a wait\n[^]*?\n {2}error: .the test ran out of its 1 s outside any bounded wait; the last one done: the page, 0(\.\d+)? s in.\n/);
  });
});
