// The stand-in of the Vorlune web service: the stream API the pages and the native side call, CORS
// for the desktop shell's pages, the built web pages, the browser viewer page, and test hooks
// (request log, failure injection, token minting) that answer only with the run's test secret.
// It answers only requests addressed to 127.0.0.1 or localhost.
import { createHash, timingSafeEqual } from 'node:crypto';
import http from 'node:http';
import { RoomServiceClient } from 'livekit-server-sdk';

import { FaultRules } from './faults.mjs';
import { RequestLog } from './request_log.mjs';
import { serveStatic } from './static.mjs';
import { MODES, StoreFullError, StreamStore } from './streams.mjs';
import { mintToken, randomIdentity } from './tokens.mjs';
import { serveViewer } from './viewer_assets.mjs';

const MAX_BODY_BYTES = 1 << 20;
// What the bodies still arriving may hold together, across all connections: past it a body is read
// on and dropped, and its request refused, so that many slow or open-ended uploads at once cannot
// fill the memory.
export const MAX_HELD_BODY_BYTES = 16 << 20;

// Pages served by the desktop shell's own scheme, and pages on this machine's loopback.
const ALLOWED_ORIGINS = [/^vorlune:\/\/[^/]*$/, /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/];

// The header that carries the per-run secret of the test routes (request log, token minting,
// failure injection): without it a page in the user's browser could use them.
export const TEST_SECRET_HEADER = 'x-vorlune-test-secret';

// Only names of this machine: a page on another name that resolves here (DNS rebinding) is refused.
const ALLOWED_HOST = /^(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/i;

export function hostAllowed(host) {
  return typeof host === 'string' && ALLOWED_HOST.test(host);
}

// How the request log keeps an Authorization value: its scheme and a fingerprint of the
// credential, never the credential itself.
export function redactedAuthorization(value) {
  const match = /^(\S+)\s+(.*)$/.exec(value);
  const [scheme, credential] = match ? [match[1], match[2]] : ['', value];
  const digest = createHash('sha256').update(credential).digest('hex').slice(0, 16);
  return `${scheme}${scheme ? ' ' : ''}sha256:${digest}`;
}

function sameSecret(given, expected) {
  if (typeof given !== 'string' || !expected) return false;
  const a = Buffer.from(given);
  const b = Buffer.from(expected);
  return a.length === b.length && timingSafeEqual(a, b);
}

export function originAllowed(origin) {
  return typeof origin === 'string' && ALLOWED_ORIGINS.some((re) => re.test(origin));
}

class HttpError extends Error {
  constructor(status, message, headers = {}) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

// The bytes held for bodies still arriving, counted against one budget.
export class BodyBudget {
  #limit;
  #held = 0;

  constructor(limit = MAX_HELD_BODY_BYTES) {
    this.#limit = limit;
  }

  get held() {
    return this.#held;
  }

  take(bytes) {
    if (this.#held + bytes > this.#limit) return false;
    this.#held += bytes;
    return true;
  }

  give(bytes) {
    this.#held -= bytes;
  }
}

// A body over the limit, or one the budget has no room for, is read to its end and dropped, so
// that the refusal reaches the client: a connection closed on unread data is reset, and the reset
// can take the answer with it. What it held goes back to the budget however the request ends.
function readBody(req, budget) {
  return new Promise((resolve, reject) => {
    let chunks = [];
    let size = 0;
    let held = 0;
    let refusal = null;
    const drop = (error) => {
      chunks = null;
      refusal ??= error;
      budget.give(held);
      held = 0;
    };
    req.on('data', (chunk) => {
      size += chunk.length;
      if (!chunks) return;
      if (size > MAX_BODY_BYTES) drop(new HttpError(413, 'request body too large'));
      else if (!budget.take(chunk.length)) drop(new HttpError(503, 'the stand-in holds as many request bodies as it keeps; try again later', { 'retry-after': '1' }));
      else {
        held += chunk.length;
        chunks.push(chunk);
      }
    });
    req.on('close', () => drop(null));
    req.on('end', () => {
      if (!chunks) return reject(refusal);
      const body = Buffer.concat(chunks);
      drop(null);
      resolve(body);
    });
    req.on('error', reject);
  });
}

function loggedHeaders(headers) {
  const copy = { ...headers };
  if (typeof copy.authorization === 'string') copy.authorization = redactedAuthorization(copy.authorization);
  delete copy[TEST_SECRET_HEADER];
  return copy;
}

function parseJsonObject(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new HttpError(400, 'body is not JSON');
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new HttpError(400, 'body must be a JSON object');
  return value;
}

function bearerSecret(req) {
  const match = /^Bearer +(\S+)\s*$/i.exec(req.headers.authorization ?? '');
  if (!match) throw new HttpError(401, 'missing bearer token', { 'www-authenticate': 'Bearer' });
  return match[1];
}

// Asks the LiveKit server whether anyone who may publish is in the room. A room that does not
// exist has nobody in it.
export function liveKitPublisherCheck({ httpUrl, apiKey, apiSecret }) {
  const rooms = new RoomServiceClient(httpUrl, apiKey, apiSecret);
  return async (room) => {
    try {
      const participants = await rooms.listParticipants(room);
      return participants.some((p) => p.permission?.canPublish);
    } catch (err) {
      if (err?.status === 404 || /does not exist|not found/i.test(String(err?.message))) return false;
      throw new HttpError(502, `media server did not answer: ${err?.message ?? err}`);
    }
  };
}

// Counts the room's participants who may not publish (its viewers), for the viewer limit.
export function liveKitViewerCount({ httpUrl, apiKey, apiSecret }) {
  const rooms = new RoomServiceClient(httpUrl, apiKey, apiSecret);
  return async (room) => {
    try {
      const participants = await rooms.listParticipants(room);
      return participants.filter((p) => !p.permission?.canPublish).length;
    } catch (err) {
      if (err?.status === 404 || /does not exist|not found/i.test(String(err?.message))) return 0;
      throw new HttpError(502, `media server did not answer: ${err?.message ?? err}`);
    }
  };
}

export function createStandin({
  apiKey,
  apiSecret,
  webBuild,
  publisherInRoom,
  viewersInRoom = async () => 0,
  testSecret,
  store = new StreamStore(),
  tokenTtl = '6h',
  bodyBudgetBytes = MAX_HELD_BODY_BYTES,
}) {
  const faults = new FaultRules();
  const requestLog = new RequestLog();
  const hanging = new Set();
  const bodies = new BodyBudget(bodyBudgetBytes);

  async function token(room, identity, publish, ttl = tokenTtl) {
    return mintToken({ apiKey, apiSecret, room, identity, publish, ttl });
  }

  function createOr503(fields) {
    try {
      return store.create(fields);
    } catch (err) {
      if (err instanceof StoreFullError) throw new HttpError(503, err.message, { 'retry-after': '60' });
      throw err;
    }
  }

  function streamOr404(slug) {
    const stream = store.get(slug);
    if (!stream) throw new HttpError(404, 'no such stream');
    return stream;
  }

  function checkOwner(req, stream) {
    const secret = bearerSecret(req);
    if (!store.ownerMatches(stream, secret)) throw new HttpError(403, 'owner secret does not match');
  }

  function validateCreate(body) {
    if (!MODES.includes(body.mode)) throw new HttpError(400, `mode must be one of ${MODES.join(', ')}`);
    if (typeof body.audioRequested !== 'boolean') throw new HttpError(400, 'audioRequested must be a boolean');
  }

  async function api(req, res, method, pathname, bodyBuffer) {
    if (pathname === '/api/streams') {
      if (method !== 'POST') throw new HttpError(405, 'method not allowed', { allow: 'POST' });
      const body = parseJsonObject(bodyBuffer?.toString('utf8') ?? '');
      validateCreate(body);
      return sendJson(res, 201, createOr503({ mode: body.mode, audioRequested: body.audioRequested }));
    }
    const m = /^\/api\/streams\/([^/]+)(?:\/(viewer-token|host-token|end))?$/.exec(pathname);
    if (!m) throw new HttpError(404, 'no such resource');
    let slug;
    try {
      slug = decodeURIComponent(m[1]);
    } catch {
      throw new HttpError(404, 'no such stream');
    }
    const action = m[2];
    const wanted = action ? 'POST' : 'GET';
    if (method !== wanted) throw new HttpError(405, 'method not allowed', { allow: wanted });
    const stream = streamOr404(slug);

    switch (action) {
      case undefined:
        return sendJson(res, 200, store.publicRecord(stream));
      case 'viewer-token': {
        if (store.isClosed(stream)) throw new HttpError(409, 'stream ended or expired');
        if (stream.maxViewers != null && (await viewersInRoom(slug)) >= stream.maxViewers) throw new HttpError(409, 'stream is full');
        return sendJson(res, 200, { token: await token(slug, randomIdentity('viewer'), false) });
      }
      case 'host-token': {
        checkOwner(req, stream);
        if (store.isClosed(stream)) throw new HttpError(409, 'stream ended or expired');
        if (await publisherInRoom(slug)) throw new HttpError(409, 'a publisher is already in the room');
        const jwt = await token(slug, randomIdentity('host'), true);
        if (stream.status === 'created') stream.status = 'live';
        return sendJson(res, 200, { token: jwt });
      }
      case 'end': {
        checkOwner(req, stream);
        store.end(stream);
        return sendJson(res, 200, { status: 'ended' });
      }
    }
  }

  async function testHooks(req, res, method, pathname) {
    const route = `${method} ${pathname}`;
    // Health says nothing; everything else needs the run's secret.
    if (route === 'GET /__test/health') return sendJson(res, 200, { ok: true });
    if (!sameSecret(req.headers[TEST_SECRET_HEADER], testSecret)) throw new HttpError(403, 'test routes need the run\'s test secret');
    // Read only past the secret: a request without it is answered without its body.
    const bodyText = method === 'POST' ? (await readBody(req, bodies)).toString('utf8') : '';
    switch (route) {
      case 'GET /__test/requests':
        return sendJson(res, 200, requestLog.entries());
      case 'POST /__test/reset': {
        requestLog.clear();
        faults.clear();
        for (const r of hanging) r.destroy();
        hanging.clear();
        return sendJson(res, 200, { ok: true });
      }
      case 'GET /__test/fail':
        return sendJson(res, 200, faults.list());
      case 'POST /__test/fail': {
        const spec = parseJsonObject(bodyText || '{}');
        try {
          faults.add(spec);
        } catch (err) {
          throw new HttpError(400, err.message);
        }
        return sendJson(res, 201, { ok: true, rules: faults.list() });
      }
      case 'POST /__test/token': {
        const body = parseJsonObject(bodyText);
        if (typeof body.room !== 'string' || !body.room) throw new HttpError(400, 'room must be a non-empty string');
        const identity = typeof body.identity === 'string' && body.identity ? body.identity : randomIdentity('test');
        const jwt = await token(body.room, identity, body.publish === true, body.ttl ?? tokenTtl);
        return sendJson(res, 200, { token: jwt, room: body.room, identity });
      }
      case 'POST /__test/streams': {
        // Creates a stream with any record fields (title, status, expiresAt, maxViewers) for tests; answers
        // with the whole record, owner secret included.
        const body = parseJsonObject(bodyText || '{}');
        const stream = createOr503({
          mode: body.mode ?? 'work',
          audioRequested: body.audioRequested ?? true,
          title: body.title ?? null,
          status: body.status ?? 'created',
          expiresAt: body.expiresAt,
          maxViewers: body.maxViewers,
        });
        return sendJson(res, 201, stream);
      }
    }
    throw new HttpError(404, 'no such test hook');
  }

  function applyCors(req, res) {
    const origin = req.headers.origin;
    if (!originAllowed(origin)) return false;
    res.setHeader('access-control-allow-origin', origin);
    res.setHeader('vary', 'Origin');
    res.setHeader('access-control-allow-methods', 'GET, POST, OPTIONS');
    res.setHeader('access-control-allow-headers', 'Authorization, Content-Type');
    res.setHeader('access-control-max-age', '600');
    return true;
  }

  async function handle(req, res) {
    if (!hostAllowed(req.headers.host)) throw new HttpError(421, 'this server answers for 127.0.0.1 and localhost only');
    const url = new URL(req.url, 'http://standin.invalid');
    const { pathname } = url;
    const method = req.method.toUpperCase();
    const isTestHook = pathname.startsWith('/__test/');
    // Only the stream API takes bodies, with POST; any other request is answered without its body
    // being read (the server drops it unbuffered).
    const body = method === 'POST' && pathname.startsWith('/api/') ? await readBody(req, bodies) : null;

    if (!isTestHook) {
      const entry = requestLog.add({ method, path: pathname, query: url.search, headers: loggedHeaders(req.headers), body });
      res.on('finish', () => {
        entry.status = res.statusCode;
      });
    }

    if (method === 'OPTIONS') {
      const allowed = applyCors(req, res);
      res.writeHead(allowed ? 204 : 403);
      return res.end();
    }
    applyCors(req, res);

    if (!isTestHook && !pathname.startsWith('/__viewer')) {
      const rule = faults.take(method, pathname);
      if (rule) {
        if (rule.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
        if (rule.hang) {
          hanging.add(res.socket);
          res.socket.on('close', () => hanging.delete(res.socket));
          return;
        }
        if (rule.status !== null || rule.body !== null) {
          const body = rule.body ?? JSON.stringify({ error: 'injected failure' });
          res.writeHead(rule.status ?? 200, { 'content-type': 'application/json; charset=utf-8' });
          return res.end(body);
        }
      }
    }

    if (isTestHook) return testHooks(req, res, method, pathname);
    if (pathname.startsWith('/api/')) return api(req, res, method, pathname, body);
    if (pathname === '/__viewer' || pathname.startsWith('/__viewer/')) return serveViewer(pathname, res);
    if (method !== 'GET' && method !== 'HEAD') throw new HttpError(405, 'method not allowed', { allow: 'GET, HEAD' });
    return serveStatic(webBuild, pathname, res);
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      if (res.headersSent) return res.destroy();
      const status = err instanceof HttpError ? err.status : 500;
      sendJson(res, status, { error: err?.message ?? String(err) }, err?.headers ?? {});
    });
  });
  server.on('close', () => {
    for (const s of hanging) s.destroy();
  });
  return { server, store, faults, requestLog, bodies };
}
