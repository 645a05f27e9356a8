// The stand-in's stream records, in memory. A stream's LiveKit room is named after its slug.
import { randomBytes, timingSafeEqual } from 'node:crypto';

const SLUG_ALPHABET = 'abcdefghijkmnpqrstuvwxyz23456789';

function randomSlug(length = 10) {
  const bytes = randomBytes(length);
  let slug = '';
  for (const byte of bytes) slug += SLUG_ALPHABET[byte % SLUG_ALPHABET.length];
  return slug;
}

export const MODES = ['work', 'gaming'];

export class StreamStore {
  #streams = new Map();
  #ttlMs;
  #now;

  constructor({ ttlMs = 24 * 3600 * 1000, now = () => Date.now() } = {}) {
    this.#ttlMs = ttlMs;
    this.#now = now;
  }

  // fields: mode, audioRequested, and for tests title, status, expiresAt overrides and a viewer
  // limit (maxViewers; none by default).
  create({ mode, audioRequested, title = null, status = 'created', expiresAt, maxViewers = null }) {
    let slug;
    do slug = randomSlug(); while (this.#streams.has(slug));
    const stream = {
      slug,
      ownerSecret: randomBytes(24).toString('base64url'),
      mode,
      audioRequested,
      title,
      status,
      createdAt: new Date(this.#now()).toISOString(),
      expiresAt: expiresAt ?? new Date(this.#now() + this.#ttlMs).toISOString(),
      maxViewers,
    };
    this.#streams.set(slug, stream);
    return stream;
  }

  get(slug) {
    return this.#streams.get(slug);
  }

  // What anyone may read: everything but the owner secret.
  publicRecord(stream) {
    const { ownerSecret, ...record } = stream;
    return record;
  }

  isExpired(stream) {
    const at = Date.parse(stream.expiresAt);
    return Number.isFinite(at) && at <= this.#now();
  }

  isClosed(stream) {
    return stream.status === 'ended' || this.isExpired(stream);
  }

  ownerMatches(stream, secret) {
    const a = Buffer.from(stream.ownerSecret);
    const b = Buffer.from(secret ?? '');
    return a.length === b.length && timingSafeEqual(a, b);
  }
}
