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

// What the store keeps, so that no rate of creates wears it out: streams still open (created or
// live, not expired) up to a count, beyond which a create is refused; of those that ended or
// expired, the latest up to a count (a viewer who comes late still reads "ended"), the older ones
// dropped.
export const STORE_LIMITS = Object.freeze({ open: 5_000, closed: 5_000 });

export class StoreFullError extends Error {}

export class StreamStore {
  #streams = new Map();
  // Slugs of the ended and expired ones, oldest first.
  #closed = new Set();
  #ttlMs;
  #now;
  #limits;

  constructor({ ttlMs = 24 * 3600 * 1000, now = () => Date.now(), limits = {} } = {}) {
    this.#ttlMs = ttlMs;
    this.#now = now;
    this.#limits = { ...STORE_LIMITS, ...limits };
  }

  get openCount() {
    return this.#streams.size - this.#closed.size;
  }

  get closedCount() {
    return this.#closed.size;
  }

  #markClosed(stream) {
    if (this.#closed.has(stream.slug)) return;
    this.#closed.add(stream.slug);
    for (const slug of this.#closed) {
      if (this.#closed.size <= this.#limits.closed) break;
      this.#closed.delete(slug);
      this.#streams.delete(slug);
    }
  }

  // Expired streams count as closed from the first look once the store is full.
  #sweepExpired() {
    for (const stream of this.#streams.values()) {
      if (!this.#closed.has(stream.slug) && this.isExpired(stream)) this.#markClosed(stream);
    }
  }

  // fields: mode, audioRequested, and for tests title, status, expiresAt overrides and a viewer
  // limit (maxViewers; none by default).
  create({ mode, audioRequested, title = null, status = 'created', expiresAt, maxViewers = null }) {
    if (this.openCount >= this.#limits.open) this.#sweepExpired();
    if (this.openCount >= this.#limits.open) {
      throw new StoreFullError(`${this.#limits.open} streams are open, as many as the stand-in keeps: end one, or wait until one expires`);
    }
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
    if (this.isClosed(stream)) this.#markClosed(stream);
    return stream;
  }

  // The owner's end notice: the stream stays readable as ended, among the closed ones.
  end(stream) {
    stream.status = 'ended';
    stream.endedAt = new Date(this.#now()).toISOString();
    this.#markClosed(stream);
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
