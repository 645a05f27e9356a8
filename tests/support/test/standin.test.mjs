// The stand-in's stream API, bearer checks, CORS, failure injection, request log and static
// serving, on an in-process instance whose "publisher in the room" answer the test controls.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bearer, call, claims, loggedAuthorization, startLocalStandin, testRouteHeaders } from './helpers.mjs';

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
