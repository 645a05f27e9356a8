// Failure injection: rules that make matching requests answer with another status or body, late,
// or never. A rule is used `times` times (default 1; 0 or less: until reset).
export class FaultRules {
  #rules = [];

  // Throws on a malformed rule, so that a test learns about its typo at once.
  add(spec) {
    if (!spec || typeof spec !== 'object') throw new Error('rule must be a JSON object');
    const path = new RegExp(spec.path ?? '.*');
    const method = spec.method ? String(spec.method).toUpperCase() : null;
    const status = spec.status ?? null;
    if (status !== null && !(Number.isInteger(status) && status >= 100 && status <= 599)) {
      throw new Error('status must be an integer from 100 to 599');
    }
    const delayMs = spec.delayMs ?? 0;
    if (!(Number.isFinite(delayMs) && delayMs >= 0)) throw new Error('delayMs must be a number >= 0');
    if (spec.body !== undefined && typeof spec.body !== 'string') throw new Error('body must be a string');
    const times = spec.times ?? 1;
    if (!Number.isInteger(times)) throw new Error('times must be an integer');
    const rule = {
      path,
      method,
      status,
      delayMs,
      body: spec.body ?? null,
      hang: spec.hang === true,
      remaining: times > 0 ? times : Infinity,
    };
    this.#rules.push(rule);
    return rule;
  }

  // The first live rule for this request, used up by one; or null.
  take(method, pathname) {
    const rule = this.#rules.find(
      (r) => r.remaining > 0 && (!r.method || r.method === method) && r.path.test(pathname),
    );
    if (!rule) return null;
    rule.remaining -= 1;
    if (rule.remaining <= 0) this.#rules.splice(this.#rules.indexOf(rule), 1);
    return rule;
  }

  list() {
    return this.#rules.map((r) => ({
      path: r.path.source,
      method: r.method,
      status: r.status,
      delayMs: r.delayMs,
      body: r.body,
      hang: r.hang,
      remaining: Number.isFinite(r.remaining) ? r.remaining : null,
    }));
  }

  clear() {
    this.#rules = [];
  }
}
