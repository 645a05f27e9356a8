// The stand-in's stream API, bearer checks, CORS, failure injection, request log and static
// serving, on an in-process instance whose "publisher in the room" answer the test controls.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import http from 'node:http';
import net from 'node:net';

import { ACCESS_LOG_LIMITS, AccessLog, cutToBytes } from '../standin/access_log.mjs';
import { MAX_HELD_BODY_BYTES } from '../standin/app.mjs';
import { LOG_LIMITS, RequestLog } from '../standin/request_log.mjs';
import { STORE_LIMITS, StoreFullError, StreamStore } from '../standin/streams.mjs';
import { bearer, call, claims, loggedAuthorization, startLocalStandin, testRouteHeaders, until } from './helpers.mjs';
import { flood, memoryMiB, startStandinProcess } from './standin_process.mjs';

let local;
let publisherRooms;
before(async () => {
  publisherRooms = new Set();
  local = await startLocalStandin({ publisher: async (room) => publisherRooms.has(room) });
});
after(() => local.close());

const create = async (body = { mode: 'work', audioRequested: true }) => (await call(local.base, 'POST', '/api/streams', { json: body })).data;

describe('streams', () => {
  test('create answers with slug, owner secret and an expiry in the future; read hides the secret', async () => {
    const res = await call(local.base, 'POST', '/api/streams', { json: { mode: 'gaming', audioRequested: false } });
    assert.equal(res.status, 201);
    const { slug, ownerSecret, expiresAt, status } = res.data;
    assert.match(slug, /^[a-z0-9]+$/);
    assert.ok(ownerSecret.length >= 20);
    assert.ok(Date.parse(expiresAt) > Date.now());
    assert.equal(status, 'created');

    const read = await call(local.base, 'GET', `/api/streams/${slug}`);
    assert.equal(read.status, 200);
    assert.deepEqual(
      { mode: read.data.mode, audioRequested: read.data.audioRequested, status: read.data.status, expiresAt: read.data.expiresAt, title: read.data.title },
      { mode: 'gaming', audioRequested: false, status: 'created', expiresAt, title: null },
    );
    assert.equal(read.data.ownerSecret, undefined);
    assert.ok(!read.text.includes(ownerSecret));
  });

  test('create refuses bodies it cannot use', async () => {
    for (const [body, why] of [
      ['{"mode":"work"', 'not JSON'],
      ['[]', 'not an object'],
      [JSON.stringify({ mode: 'cinema', audioRequested: true }), 'unknown mode'],
      [JSON.stringify({ mode: 'work', audioRequested: 'yes' }), 'audioRequested not a boolean'],
      [JSON.stringify({ audioRequested: true }), 'mode missing'],
    ]) {
      const res = await call(local.base, 'POST', '/api/streams', { body, headers: { 'content-type': 'application/json' } });
      assert.equal(res.status, 400, why);
      assert.ok(res.data.error, why);
    }
    assert.equal((await call(local.base, 'GET', '/api/streams')).status, 405);
  });

  test('unknown slugs and wrong methods', async () => {
    assert.equal((await call(local.base, 'GET', '/api/streams/nope')).status, 404);
    assert.equal((await call(local.base, 'POST', '/api/streams/nope/viewer-token')).status, 404);
    assert.equal((await call(local.base, 'POST', '/api/streams/nope/host-token', { headers: bearer('x') })).status, 404);
    const { slug } = await create();
    assert.equal((await call(local.base, 'GET', `/api/streams/${slug}/viewer-token`)).status, 405);
    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}`)).status, 405);
    assert.equal((await call(local.base, 'GET', `/api/streams/${slug}/other`)).status, 404);
  });
});

describe('tokens and the end notice', () => {
  test('viewer token: subscribe-only token for the stream\'s room; 409 once ended or expired', async () => {
    const { slug, ownerSecret } = await create();
    const res = await call(local.base, 'POST', `/api/streams/${slug}/viewer-token`);
    assert.equal(res.status, 200);
    const c = await claims(res.data.token);
    assert.equal(c.video.room, slug);
    assert.equal(c.video.roomJoin, true);
    assert.equal(c.video.canSubscribe, true);
    assert.equal(c.video.canPublish, false);

    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}/end`, { headers: bearer(ownerSecret) })).status, 200);
    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}/viewer-token`)).status, 409);

    const expired = (await call(local.base, 'POST', '/__test/streams', { json: { expiresAt: new Date(Date.now() - 1000).toISOString() } })).data;
    assert.equal((await call(local.base, 'POST', `/api/streams/${expired.slug}/viewer-token`)).status, 409);
  });

  test('viewer token: 409 once the room holds as many viewers as the stream allows', async () => {
    const counts = new Map();
    const full = await startLocalStandin({ viewers: async (room) => counts.get(room) ?? 0 });
    try {
      const { slug } = (await call(full.base, 'POST', '/__test/streams', { json: { maxViewers: 2 } })).data;
      const open = (await call(full.base, 'POST', '/__test/streams', { json: {} })).data;
      assert.equal((await call(full.base, 'GET', `/api/streams/${slug}`)).data.maxViewers, 2);
      counts.set(slug, 1).set(open.slug, 500);
      assert.equal((await call(full.base, 'POST', `/api/streams/${slug}/viewer-token`)).status, 200);
      assert.equal((await call(full.base, 'POST', `/api/streams/${open.slug}/viewer-token`)).status, 200, 'no limit by default');
      counts.set(slug, 2);
      const refused = await call(full.base, 'POST', `/api/streams/${slug}/viewer-token`);
      assert.equal(refused.status, 409);
      assert.equal(refused.data.error, 'stream is full');
    } finally {
      await full.close();
    }
  });

  test('host token and end check the bearer: 401 without one, 403 with a wrong one', async () => {
    const { slug, ownerSecret } = await create();
    for (const action of ['host-token', 'end']) {
      for (const [headers, status] of [
        [{}, 401],
        [{ authorization: ownerSecret }, 401],
        [{ authorization: `Basic ${ownerSecret}` }, 401],
        [{ authorization: 'Bearer ' }, 401],
        [bearer(ownerSecret + 'x'), 403],
        [bearer(ownerSecret.slice(1)), 403],
        [bearer('a'.repeat(ownerSecret.length)), 403],
      ]) {
        const res = await call(local.base, 'POST', `/api/streams/${slug}/${action}`, { headers });
        assert.equal(res.status, status, `${action} with ${JSON.stringify(headers)}`);
      }
    }
    // Another stream's secret opens nothing here.
    const other = await create();
    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(other.ownerSecret) })).status, 403);
    // Nothing of the refused calls changed the stream.
    assert.equal((await call(local.base, 'GET', `/api/streams/${slug}`)).data.status, 'created');
  });

  test('host token: a publishing token for the room; the stream counts as started', async () => {
    const { slug, ownerSecret } = await create();
    const res = await call(local.base, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) });
    assert.equal(res.status, 200);
    assert.deepEqual(Object.keys(res.data), ['token']);
    const c = await claims(res.data.token);
    assert.equal(c.video.room, slug);
    assert.equal(c.video.canPublish, true);
    assert.equal(c.video.canSubscribe, true);
    assert.notEqual((await call(local.base, 'GET', `/api/streams/${slug}`)).data.status, 'created');
  });

  test('host token: 409 while a publisher is in the room, and after the end', async () => {
    const { slug, ownerSecret } = await create();
    publisherRooms.add(slug);
    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) })).status, 409);
    publisherRooms.delete(slug);
    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) })).status, 200);
    await call(local.base, 'POST', `/api/streams/${slug}/end`, { headers: bearer(ownerSecret) });
    assert.equal((await call(local.base, 'GET', `/api/streams/${slug}`)).data.status, 'ended');
    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) })).status, 409);
    // The end notice may come twice (page unload and native side).
    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}/end`, { headers: bearer(ownerSecret) })).status, 200);
  });

  test('a media server that cannot be asked refuses the host token instead of letting two hosts in', async () => {
    const broken = await startLocalStandin({
      publisher: async () => {
        throw Object.assign(new Error('connect ECONNREFUSED'), { status: 502 });
      },
    });
    try {
      const { slug, ownerSecret } = (await call(broken.base, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } })).data;
      const res = await call(broken.base, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) });
      assert.ok(res.status >= 500, `status ${res.status}`);
    } finally {
      await broken.close();
    }
  });

  test('test hook mints tokens for any room', async () => {
    const res = await call(local.base, 'POST', '/__test/token', { json: { room: 'lab', identity: 'probe', publish: true } });
    assert.equal(res.status, 200);
    const c = await claims(res.data.token);
    assert.deepEqual([c.sub, c.video.room, c.video.canPublish], ['probe', 'lab', true]);
    const viewer = await claims((await call(local.base, 'POST', '/__test/token', { json: { room: 'lab' } })).data.token);
    assert.equal(viewer.video.canPublish, false);
    assert.equal((await call(local.base, 'POST', '/__test/token', { json: {} })).status, 400);
  });
});

describe('CORS', () => {
  test('preflight from the desktop shell and loopback pages is allowed with Authorization and Content-Type', async () => {
    for (const origin of ['vorlune://localhost', 'http://127.0.0.1:5173', 'http://localhost:8787', 'http://127.0.0.1']) {
      const res = await fetch(`${local.base}/api/streams`, {
        method: 'OPTIONS',
        headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type,authorization' },
      });
      assert.equal(res.status, 204, origin);
      assert.equal(res.headers.get('access-control-allow-origin'), origin);
      assert.match(res.headers.get('access-control-allow-headers'), /Authorization/i);
      assert.match(res.headers.get('access-control-allow-headers'), /Content-Type/i);
      assert.match(res.headers.get('access-control-allow-methods'), /POST/);
    }
    // The answer to the real request carries the origin too, so the page may read it.
    const res = await fetch(`${local.base}/api/streams`, {
      method: 'POST',
      headers: { origin: 'vorlune://localhost', 'content-type': 'application/json' },
      body: JSON.stringify({ mode: 'work', audioRequested: true }),
    });
    assert.equal(res.status, 201);
    assert.equal(res.headers.get('access-control-allow-origin'), 'vorlune://localhost');
  });

  test('other origins get no CORS grant', async () => {
    for (const origin of ['https://evil.example', 'http://127.0.0.1.evil.example', 'null', 'vorlune://x/../y']) {
      const res = await fetch(`${local.base}/api/streams`, { method: 'OPTIONS', headers: { origin, 'access-control-request-method': 'POST' } });
      assert.equal(res.status, 403, origin);
      assert.equal(res.headers.get('access-control-allow-origin'), null, origin);
    }
  });
});

describe('test hooks', () => {
  test('request log keeps method, path, headers, body and time; reset clears it', async () => {
    await call(local.base, 'POST', '/__test/reset');
    const before = Date.now();
    const { slug, ownerSecret } = await create({ mode: 'work', audioRequested: false });
    await call(local.base, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) });
    const log = (await call(local.base, 'GET', '/__test/requests')).data;
    assert.deepEqual(log.map((r) => `${r.method} ${r.path} ${r.status}`), ['POST /api/streams 201', `POST /api/streams/${slug}/host-token 200`]);
    assert.deepEqual(JSON.parse(log[0].body), { mode: 'work', audioRequested: false });
    assert.equal(log[0].headers['content-type'], 'application/json');
    assert.equal(log[1].headers.authorization, loggedAuthorization(`Bearer ${ownerSecret}`));
    assert.ok(!JSON.stringify(log).includes(ownerSecret), 'no secret in the request log');
    assert.equal(log[1].body, '');
    assert.ok(log[0].timeMs >= before && Date.parse(log[0].time) === log[0].timeMs);
    await call(local.base, 'POST', '/__test/reset');
    assert.deepEqual((await call(local.base, 'GET', '/__test/requests')).data, []);
  });

  test('failure injection: status, method and path match, count, raw body, delay', async () => {
    await call(local.base, 'POST', '/__test/reset');
    const { slug, ownerSecret } = await create();
    const path = `/api/streams/${slug}/host-token`;
    await call(local.base, 'POST', '/__test/fail', { json: { path: 'host-token$', method: 'POST', status: 409, times: 2 } });
    assert.equal((await call(local.base, 'GET', `/api/streams/${slug}`)).status, 200, 'other paths untouched');
    assert.equal((await call(local.base, 'POST', path, { headers: bearer(ownerSecret) })).status, 409);
    assert.equal((await call(local.base, 'POST', path, { headers: bearer(ownerSecret) })).status, 409);
    assert.equal((await call(local.base, 'POST', path, { headers: bearer(ownerSecret) })).status, 200, 'used up after two');

    await call(local.base, 'POST', '/__test/fail', { json: { path: '^/api/streams$', method: 'GET', status: 500 } });
    assert.equal((await call(local.base, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } })).status, 201, 'method differs');

    await call(local.base, 'POST', '/__test/fail', { json: { path: 'viewer-token', body: '{"token": ' } });
    const malformed = await call(local.base, 'POST', `/api/streams/${slug}/viewer-token`);
    assert.deepEqual([malformed.status, malformed.text], [200, '{"token": ']);

    await call(local.base, 'POST', '/__test/fail', { json: { path: 'viewer-token', status: 429, body: 'slow down', delayMs: 300 } });
    const t0 = Date.now();
    const late = await call(local.base, 'POST', `/api/streams/${slug}/viewer-token`);
    assert.ok(Date.now() - t0 >= 290);
    assert.deepEqual([late.status, late.text], [429, 'slow down']);

    // A delay alone answers normally, late.
    await call(local.base, 'POST', '/__test/fail', { json: { path: 'viewer-token', delayMs: 200 } });
    const t1 = Date.now();
    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}/viewer-token`)).status, 200);
    assert.ok(Date.now() - t1 >= 190);

    for (const bad of [{ path: '(' }, { status: 99 }, { delayMs: -1 }, { body: 5 }, { times: 1.5 }]) {
      assert.equal((await call(local.base, 'POST', '/__test/fail', { json: bad })).status, 400, JSON.stringify(bad));
    }
  });

  test('a hanging answer never comes, until reset drops the connection', async () => {
    await call(local.base, 'POST', '/__test/reset');
    const { slug } = await create();
    await call(local.base, 'POST', '/__test/fail', { json: { path: 'viewer-token', hang: true } });
    const pending = fetch(`${local.base}/api/streams/${slug}/viewer-token`, { method: 'POST' }).then(
      (r) => `answered ${r.status}`,
      () => 'dropped',
    );
    const first = await Promise.race([pending, new Promise((r) => setTimeout(() => r('still waiting'), 500))]);
    assert.equal(first, 'still waiting');
    await call(local.base, 'POST', '/__test/reset');
    assert.equal(await pending, 'dropped');
    assert.equal((await call(local.base, 'POST', `/api/streams/${slug}/viewer-token`)).status, 200, 'rule gone after reset');
  });
});

describe('the request log\'s size', () => {
  test('the log keeps a stream API POST body up to its cap, marks a cut one, and keeps no other request\'s body', async () => {
    const cap = LOG_LIMITS.bodyBytes;
    const { slug, ownerSecret } = await create();
    const end = `/api/streams/${slug}/end`;
    const euros = '€'.repeat(Math.ceil(cap / 3) + 10);
    for (const [why, method, path, body, logged, truncated, status] of [
      ['a create body', 'POST', '/api/streams', '{"mode":"work","audioRequested":true}', '{"mode":"work","audioRequested":true}', false, 201],
      ['a body of exactly the cap', 'POST', end, 'a'.repeat(cap), 'a'.repeat(cap), false, 200],
      ['a body past the cap', 'POST', end, 'b'.repeat(cap + 1), 'b'.repeat(cap), true, 200],
      ['a cut that would split a character', 'POST', end, euros, '€'.repeat(Math.floor(cap / 3)), true, 200],
      ['a POST to no route', 'POST', '/nothing-here', 'c'.repeat(cap), '', false, 405],
      ['a GET of a page', 'GET', '/', 'd'.repeat(100), '', false, 200],
      ['another method of the stream API', 'PUT', '/api/streams', 'e'.repeat(100), '', false, 405],
    ]) {
      await call(local.base, 'POST', '/__test/reset');
      // Not fetch: it sends no body with a GET.
      const statuses = await flood(local.base, { count: 1, method, pathname: path, body: Buffer.from(body), headers: path === end ? bearer(ownerSecret) : {} });
      assert.deepEqual(statuses, { [status]: 1 }, why);
      const [entry, ...more] = (await call(local.base, 'GET', '/__test/requests')).data;
      assert.deepEqual(more, [], why);
      assert.deepEqual([entry.method, entry.path, entry.status], [method, path, status], why);
      assert.equal(entry.body, logged, why);
      assert.equal(entry.bodyTruncated, truncated, why);
    }
  });

  test('a body over the limit is answered 413 and the connection serves the next request', async () => {
    const agent = new (await import('node:http')).Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const statuses = await flood(local.base, { count: 3, pathname: '/api/streams', body: Buffer.alloc((1 << 20) + 1, 'x'), agent });
      assert.deepEqual(statuses, { 413: 3 });
      const after = await flood(local.base, { count: 1, pathname: '/api/streams', body: Buffer.from('{"mode":"work","audioRequested":true}'), agent });
      assert.deepEqual(after, { 201: 1 });
    } finally {
      agent.destroy();
    }
  });

  test('the log drops its oldest entries past its entry count or its byte budget, never the newest', () => {
    const add = (log, bodyBytes) => log.add({ method: 'POST', path: '/api/streams', query: '', headers: {}, body: Buffer.alloc(bodyBytes, 'x') }).id;
    for (const [why, limits, bodies, kept] of [
      ['within both', { entries: 5, bytes: 100_000 }, [10, 10, 10], [1, 2, 3]],
      ['past the count', { entries: 2, bytes: 100_000 }, [10, 10, 10, 10], [3, 4]],
      ['past the bytes', { entries: 100, bytes: 3_000 }, [1_000, 1_000, 1_000, 1_000], [3, 4]],
      ['one larger than the budget', { entries: 100, bytes: 500, bodyBytes: 10_000 }, [10, 5_000], [2]],
    ]) {
      const log = new RequestLog(limits);
      const ids = bodies.map((n) => add(log, n));
      assert.deepEqual(log.entries().map((e) => e.id), kept.map((k) => ids[k - 1]), why);
      if (kept.length > 1) assert.ok(log.bytes <= limits.bytes, `${why}: ${log.bytes} bytes`);
      log.clear();
      assert.deepEqual([log.entries(), log.bytes], [[], 0], why);
    }
  });

  // Against the stand-in as the stack runs it, one fresh process per case. Without the bounds,
  // 400 such requests grew it by about 425 MiB and 4,000 ended it at its heap limit.
  const FLOOD = 1_200;
  const MIB = 1 << 20;
  const refusedOrAccepted = [
    ['refused before its body matters: POST to no route', async () => ({ pathname: '/nothing-here' }), 1_000_000, 405],
    ['read and refused: a create body that is not JSON', async () => ({ pathname: '/api/streams' }), 1_000_000, 400],
    ['accepted: end notices with the owner\'s bearer', async (base) => {
      const { slug, ownerSecret } = (await call(base, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } })).data;
      return { pathname: `/api/streams/${slug}/end`, headers: bearer(ownerSecret) };
    }, 1_000_000, 200],
    ['over the body limit', async () => ({ pathname: '/api/streams' }), 1_500_000, 413],
  ];
  for (const [why, target, bodyBytes, status] of refusedOrAccepted) {
    test(`a flood of large requests (${why}) keeps the log within its byte budget and the memory bounded; the stream calls after it are logged whole`, { timeout: 240_000 }, async () => {
      const standin = await startStandinProcess();
      try {
        const start = memoryMiB(standin.pid);
        const statuses = await flood(standin.base, { count: FLOOD, body: Buffer.alloc(bodyBytes, 'z'), ...(await target(standin.base)) });
        assert.deepEqual(statuses, { [status]: FLOOD }, standin.stderr());
        const end = memoryMiB(standin.pid);
        const log = await call(standin.base, 'GET', '/__test/requests');
        const logBytes = Buffer.byteLength(log.text);
        console.log(`# ${FLOOD} × ${bodyBytes} B, ${why}: RSS ${start.rss} → ${end.rss} MiB (peak ${end.peak}), log ${log.data.length} entries, ${(logBytes / MIB).toFixed(1)} MiB as JSON`);
        assert.ok(logBytes <= LOG_LIMITS.bytes, `log of ${logBytes} bytes`);
        // A guard only: a log that kept the bodies would grow by more than the flood's size, and
        // this one keeps 16 MiB of it.
        const floodMiB = (FLOOD * bodyBytes) / MIB;
        assert.ok(end.rss - start.rss < floodMiB / 2, `RSS grew from ${start.rss} to ${end.rss} MiB under ${floodMiB.toFixed(0)} MiB of requests`);

        // What the readers of the log look for: the stream's create, host-token and end, whole.
        const { slug, ownerSecret } = (await call(standin.base, 'POST', '/api/streams', { json: { mode: 'gaming', audioRequested: false } })).data;
        await call(standin.base, 'POST', `/api/streams/${slug}/host-token`, { headers: bearer(ownerSecret) });
        await call(standin.base, 'POST', `/api/streams/${slug}/end`, { headers: bearer(ownerSecret) });
        const latest = (await call(standin.base, 'GET', '/__test/requests')).data.slice(-3);
        assert.deepEqual(
          latest.map((r) => [r.method, r.path, r.status, r.body, r.bodyTruncated]),
          [
            ['POST', '/api/streams', 201, '{"mode":"gaming","audioRequested":false}', false],
            // No media server here to ask whether the room has a publisher.
            ['POST', `/api/streams/${slug}/host-token`, 502, '', false],
            ['POST', `/api/streams/${slug}/end`, 200, '', false],
          ],
        );
        assert.equal(latest[1].headers.authorization, loggedAuthorization(`Bearer ${ownerSecret}`));
        assert.ok(latest[0].id < latest[1].id && latest[1].id < latest[2].id);
      } finally {
        await standin.stop();
      }
    });
  }
});

// Sends the requests ({ method, path, headers, body }) over `concurrency` kept-alive connections;
// resolves with { status, text } of each, in order.
async function sendAll(base, requests, concurrency = 8) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  const answers = new Array(requests.length);
  let next = 0;
  const worker = async () => {
    while (next < requests.length) {
      const i = next++;
      const { method = 'POST', path, headers = {}, body = '' } = requests[i];
      answers[i] = await new Promise((resolve) => {
        const req = http.request(`${base}${path}`, { method, agent, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), ...headers } }, (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve({ status: res.statusCode, text }));
          res.on('error', () => resolve({ status: 'dropped', text }));
        });
        req.on('error', () => resolve({ status: 'dropped', text: '' }));
        req.end(body);
      });
    }
  };
  try {
    await Promise.all(Array.from({ length: concurrency }, worker));
  } finally {
    agent.destroy();
  }
  return answers;
}

const countStatuses = (answers) => answers.reduce((counts, { status }) => ({ ...counts, [status]: (counts[status] ?? 0) + 1 }), {});

describe('what the stand-in keeps, whatever the rate of requests', () => {
  test('the store refuses a create past its open streams, keeps the latest ended or expired ones and drops the older', () => {
    let now = 1_000_000;
    const store = new StreamStore({ ttlMs: 1000, now: () => now, limits: { open: 3, closed: 2 } });
    const make = () => store.create({ mode: 'work', audioRequested: true });
    const [a, b, c] = [make(), make(), make()];
    assert.throws(make, (err) => err instanceof StoreFullError && /^3 streams are open, as many as the stand-in keeps/.test(err.message));

    store.end(a);
    const d = make();
    store.end(b);
    store.end(c);
    store.end(c);
    assert.equal(store.get(a.slug), undefined, 'the oldest ended one went');
    assert.deepEqual([store.get(b.slug)?.status, store.get(c.slug)?.status], ['ended', 'ended'], 'the latest ended ones stay readable');
    assert.deepEqual([store.openCount, store.closedCount], [1, 2]);

    const [e, f] = [make(), make()];
    assert.throws(make, StoreFullError);
    now += 2000;
    const g = make();
    assert.ok(store.get(g.slug), 'expired ones make room');
    assert.deepEqual([d, b, c].map((x) => store.get(x.slug)), [undefined, undefined, undefined], 'and count among the closed, of which the oldest go');
    assert.ok([e, f].every((x) => store.isClosed(store.get(x.slug))), 'the latest closed ones, expired, stay');
    assert.deepEqual([store.openCount, store.closedCount], [1, 2]);

    // A test's stream that is created ended takes no open place.
    store.create({ mode: 'work', audioRequested: true, status: 'ended' });
    assert.equal(store.openCount, 1);
  });

  // Without the bounds every create was kept: about 64 MB per 61,000 streams, up to the heap's end.
  test(`a flood of creates and end notices leaves the stand-in bounded and answering: past ${STORE_LIMITS.open} open streams a create is refused with 503 and why, and of the ended ones the oldest go`, { timeout: 240_000 }, async () => {
    const standin = await startStandinProcess();
    try {
      const createBody = JSON.stringify({ mode: 'work', audioRequested: true });
      const over = 100;
      const rounds = [];
      let first;
      let last;
      const start = memoryMiB(standin.pid);
      for (let round = 0; round < 2; round++) {
        const created = await sendAll(standin.base, Array.from({ length: STORE_LIMITS.open + over }, () => ({ path: '/api/streams', body: createBody })));
        assert.deepEqual(countStatuses(created), { 201: STORE_LIMITS.open, 503: over }, `round ${round}`);
        const refused = JSON.parse(created.at(-1).text);
        assert.equal(refused.error, `${STORE_LIMITS.open} streams are open, as many as the stand-in keeps: end one, or wait until one expires`);
        const streams = created.filter((a) => a.status === 201).map((a) => JSON.parse(a.text));
        const ended = await sendAll(standin.base, streams.map(({ slug, ownerSecret }) => ({ path: `/api/streams/${slug}/end`, headers: bearer(ownerSecret) })));
        assert.deepEqual(countStatuses(ended), { 200: streams.length }, `round ${round}`);
        first ??= streams;
        last = streams;
        rounds.push(memoryMiB(standin.pid).rss);
      }
      const end = memoryMiB(standin.pid);
      console.log(`# 2 rounds of ${STORE_LIMITS.open + over} creates and ${STORE_LIMITS.open} ends: RSS ${start.rss} → ${rounds.join(' → ')} MiB (peak ${end.peak})`);
      // Round 2 replaces what round 1 left; an unbounded store would grow by as much again.
      assert.ok(rounds[1] - rounds[0] < (rounds[0] - start.rss) / 2, `RSS ${start.rss} → ${rounds.join(' → ')} MiB over the rounds`);

      const read = async (slug) => (await call(standin.base, 'GET', `/api/streams/${slug}`)).status;
      assert.deepEqual([await read(first[0].slug), await read(first.at(-1).slug)], [404, 404], 'the first round\'s ended streams went');
      const latest = await call(standin.base, 'GET', `/api/streams/${last.at(-1).slug}`);
      assert.deepEqual([latest.status, latest.data.status], [200, 'ended'], 'the last round\'s read as ended');
      assert.equal((await call(standin.base, 'POST', '/api/streams', { json: { mode: 'gaming', audioRequested: false } })).status, 201, 'and a create goes through');
      assert.ok(standin.alive(), standin.stderr());
    } finally {
      await standin.stop();
    }
  });

  // Opens `connections` connections to `base`, each sending a create with a body of `size` bytes
  // but its last byte, waits for `held` (the bodies still arriving), calls `whileHeld`, then sends
  // the last bytes; resolves with the answers' statuses, by count, and what whileHeld gave.
  async function bodiesArriving(base, { connections, size, held: heldNow = () => new Promise((r) => setTimeout(r, 1000)), whileHeld = () => {} }) {
    const chunk = Buffer.alloc(size - 1, 'x');
    const sockets = await Promise.all(Array.from({ length: connections }, () => new Promise((resolve, reject) => {
      const socket = net.connect(Number(new URL(base).port), '127.0.0.1', () => resolve(socket));
      socket.on('error', reject);
    })));
    const answers = sockets.map((socket) => new Promise((resolve) => {
      let text = '';
      socket.setEncoding('latin1');
      socket.on('data', (d) => (text += d));
      socket.on('close', () => resolve(/^HTTP\/1\.1 (\d+)/.exec(text)?.[1] ?? 'dropped'));
    }));
    await Promise.all(sockets.map((socket) => new Promise((resolve) => {
      socket.write(`POST /api/streams HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${size}\r\nConnection: close\r\n\r\n`);
      socket.write(chunk, resolve);
    })));
    await heldNow();
    const held = whileHeld();
    for (const socket of sockets) socket.end('x');
    const statuses = (await Promise.all(answers)).reduce((counts, s) => ({ ...counts, [s]: (counts[s] ?? 0) + 1 }), {});
    return { statuses, held };
  }
  const CONNECTIONS = 400;
  const BODY = (1 << 20) - 1;
  // 400: read whole, and not JSON; 503: refused for the budget.
  const onlyReadOrRefused = (statuses) => assert.deepEqual(Object.keys(statuses).filter((s) => s !== '400' && s !== '503'), [], JSON.stringify(statuses));

  // The rest of what arrives waits in the connections' buffers, or is read and dropped.
  test('bodies still arriving are held within one budget across all connections, each read whole or refused 503, and what they held comes back when they end', { timeout: 120_000 }, async () => {
    let most = 0;
    const watch = setInterval(() => (most = Math.max(most, local.standin.bodies.held)), 2);
    try {
      // Until the budget is full: no body can end before its last byte.
      const full = () => until('the budget to fill', () => local.standin.bodies.held > MAX_HELD_BODY_BYTES - BODY, { timeoutMs: 30_000, intervalMs: 5 });
      const { statuses } = await bodiesArriving(local.base, { connections: CONNECTIONS, size: BODY, held: full });
      onlyReadOrRefused(statuses);
    } finally {
      clearInterval(watch);
    }
    assert.ok(most <= MAX_HELD_BODY_BYTES, `${most} bytes held at most, of ${CONNECTIONS * BODY} arriving`);
    await until('every body to be given back', () => local.standin.bodies.held === 0, { timeoutMs: 10_000 });
    assert.equal((await call(local.base, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } })).status, 201, 'a create after them');
  });

  test('a body the budget has no room for is read to its end and refused 503, saying why; the connection serves the next request', async () => {
    const small = await startLocalStandin({ bodyBudgetBytes: 1000 });
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const refused = await sendAll(small.base, [{ path: '/api/streams', body: 'x'.repeat(1001) }], 1);
      assert.deepEqual([refused[0].status, JSON.parse(refused[0].text).error], [503, 'the stand-in holds as many request bodies as it keeps; try again later']);
      assert.equal(small.standin.bodies.held, 0);
      assert.deepEqual(await flood(small.base, { count: 1, pathname: '/api/streams', body: Buffer.alloc(1001, 'x'), agent }), { 503: 1 });
      assert.deepEqual(await flood(small.base, { count: 1, pathname: '/api/streams', body: Buffer.from('{"mode":"work","audioRequested":true}'), agent }), { 201: 1 });
    } finally {
      agent.destroy();
      await small.close();
    }
  });

  // 400 connections that each held a 1 MiB - 1 byte body kept it at 514 MB until they closed.
  test(`${CONNECTIONS} bodies of 1 MiB arriving at once, twice, leave the stand-in's memory far below what arrived, and it still answers`, { timeout: 120_000 }, async () => {
    const standin = await startStandinProcess();
    try {
      const start = memoryMiB(standin.pid);
      for (let round = 0; round < 2; round++) {
        const { statuses, held } = await bodiesArriving(standin.base, { connections: CONNECTIONS, size: BODY, whileHeld: () => memoryMiB(standin.pid) });
        console.log(`# round ${round}: ${CONNECTIONS} bodies of ${BODY} B arriving at once: RSS ${start.rss} → ${held.rss} MiB (peak ${held.peak}); answers ${JSON.stringify(statuses)}`);
        onlyReadOrRefused(statuses);
        // A guard only: the peak holds the budget and the chunks read and dropped that the collector
        // had not yet freed; bodies kept whole would hold all that arrived.
        const arrivingMiB = (CONNECTIONS * BODY) / (1 << 20);
        assert.ok(held.peak - start.rss < arrivingMiB / 2, `peak ${held.peak} MiB from ${start.rss} MiB with ${arrivingMiB.toFixed(0)} MiB arriving`);
        assert.equal((await call(standin.base, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } })).status, 201, `round ${round}: a create after them`);
      }
      assert.ok(standin.alive(), standin.stderr());
    } finally {
      await standin.stop();
    }
  });

  test('a request line in the log is cut to its length, a character split by the cut left out, and past the byte budget one last line says that no more are written', () => {
    for (const [text, limit, cut] of [
      ['short', 20, 'short'],
      ['x'.repeat(100), 40, `${'x'.repeat(25)}… (100 bytes)`],
      ['€'.repeat(20), 40, `${'€'.repeat(8)}… (60 bytes)`],
    ]) {
      assert.equal(cutToBytes(text, limit), cut);
      assert.ok(Buffer.byteLength(cutToBytes(text, limit)) <= limit);
    }
    const written = [];
    const log = new AccessLog((line) => written.push(line), { lineBytes: 64, totalBytes: 200 });
    for (let i = 0; i < 10; i++) log.line(`GET /${String(i).repeat(200)} 200 1ms`);
    assert.ok(written.slice(0, -1).every((line) => Buffer.byteLength(line) <= 64 && line.endsWith('\n')), written.join(''));
    assert.equal(written.length, 4, written.join(''));
    assert.equal(written.at(-1), 'stand-in: the request lines reached 200 bytes; no more are written\n');
    assert.deepEqual([log.written <= 200, log.dropped], [true, 7]);
  });

  // One process sending 15 KB paths grew the log by 165 MiB in 10 s.
  test('a flood of requests with 15 KB paths leaves the stand-in\'s log within its byte budget, every line cut short, the last one saying so; it still answers', { timeout: 240_000 }, async () => {
    // A quarter of the budget, so that the flood stays short on a busy machine.
    const totalBytes = ACCESS_LOG_LIMITS.totalBytes / 4;
    const standin = await startStandinProcess({ requestLinesBytes: totalBytes });
    try {
      const { lineBytes } = ACCESS_LOG_LIMITS;
      // Each line holds at least the 256 bytes its target is cut to.
      const count = Math.ceil(totalBytes / 256) + 500;
      const statuses = countStatuses(await sendAll(standin.base, Array.from({ length: count }, () => ({ method: 'GET', path: `/api/${'p'.repeat(15_000)}` }))));
      assert.deepEqual(statuses, { 404: count });
      await until('the stand-in to print its last line', () => /no more are written$/.test(standin.printed().lastLine), { timeoutMs: 20_000 });
      const printed = standin.printed();
      console.log(`# ${count} requests of 15 KB paths: ${printed.bytes} bytes in ${printed.lines} lines, the longest ${printed.longestLine} bytes`);
      assert.ok(printed.bytes <= totalBytes + lineBytes, `${printed.bytes} bytes printed`);
      assert.ok(printed.longestLine <= lineBytes, `a line of ${printed.longestLine} bytes`);
      assert.equal(printed.lastLine, `stand-in: the request lines reached ${totalBytes} bytes; no more are written`);
      assert.equal((await call(standin.base, 'GET', '/__test/health')).status, 200);
    } finally {
      await standin.stop();
    }
  });
});

describe('what a page in the user\'s browser can reach', () => {
  test('test routes answer only with the run\'s secret', async () => {
    const routes = [['GET', '/__test/requests'], ['POST', '/__test/reset'], ['GET', '/__test/fail'], ['POST', '/__test/fail'],
      ['POST', '/__test/token'], ['POST', '/__test/streams']];
    const { 'x-vorlune-test-secret': secret } = testRouteHeaders();
    for (const given of [undefined, '', 'guess', secret.slice(1), `${secret}x`]) {
      for (const [method, route] of routes) {
        const headers = given === undefined ? {} : { 'x-vorlune-test-secret': given };
        // Straight fetch: call() would add the right secret.
        const res = await fetch(local.base + route, { method, headers, body: method === 'POST' ? '{"room":"lab"}' : undefined });
        assert.equal(res.status, 403, `${method} ${route} with ${JSON.stringify(given)}`);
      }
    }
    assert.equal((await fetch(`${local.base}/__test/health`)).status, 200, 'health tells nothing and stays open');
    assert.equal((await call(local.base, 'POST', '/__test/token', { json: { room: 'lab' } })).status, 200);
  });

  test('requests addressed to another name are refused (DNS rebinding), this machine\'s names answer', async () => {
    const port = new URL(local.base).port;
    const { request } = await import('node:http');
    const get = (host) => new Promise((resolve, reject) => {
      const req = request({ host: '127.0.0.1', port, path: '/api/streams', method: 'POST', headers: { host, 'content-type': 'application/json' } },
        (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
      req.end('{"mode":"work","audioRequested":true}');
    });
    for (const host of ['attacker.example', `attacker.example:${port}`, `127.0.0.1.attacker.example:${port}`, `localhost.attacker.example`, '10.0.0.1'])
      assert.equal(await get(host), 421, host);
    for (const host of [`127.0.0.1:${port}`, `localhost:${port}`, 'localhost', `[::1]:${port}`]) assert.equal(await get(host), 201, host);
  });
});

describe('static files', () => {
  test('serves the build with content types and falls back to 200.html', async () => {
    for (const [path, type, body] of [
      ['/', 'text/html', 'home'],
      ['/index.html', 'text/html', 'home'],
      ['/_app/immutable/start.js', 'text/javascript', 'export'],
      ['/_app/immutable/plex.woff2', 'font/woff2', 'wOF2'],
      ['/docs', 'text/html', 'docs'],
      ['/s/some-slug', 'text/html', 'fallback'],
      ['/broadcast/abc', 'text/html', 'fallback'],
    ]) {
      const res = await call(local.base, 'GET', path);
      assert.equal(res.status, 200, path);
      assert.ok(res.headers.get('content-type').startsWith(type), `${path}: ${res.headers.get('content-type')}`);
      assert.ok(res.text.includes(body), path);
    }
  });

  test('paths that climb out of the build get the fallback, never the outside file', async () => {
    for (const path of ['/../standin-outside.txt', '/%2e%2e/standin-outside.txt', '/_app/%2e%2e%2f%2e%2e%2f..%2fstandin-outside.txt', '/%00', '/%zz']) {
      const res = await call(local.base, 'GET', path);
      assert.ok(!res.text.includes('secret outside'), path);
    }
  });
});
