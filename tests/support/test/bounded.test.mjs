// The bounded waits and requests say which step failed and what it last saw, and keep tokens out.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { request, until, within } from './bounded.mjs';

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
