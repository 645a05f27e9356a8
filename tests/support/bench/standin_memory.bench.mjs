// The stand-in's memory under a flood of large requests: per case and count, a fresh stand-in
// process (standin/main.mjs), `count` requests with a body of `--body-bytes` one after the other,
// then its resident memory, its peak and the size of its request log as GET /__test/requests
// answers it. Needs no stack (host tokens are not asked for).
//
//   node bench/standin_memory.bench.mjs [--requests 400,4000] [--body-bytes 1000000] [--only refused,create,end]
import { randomBytes } from 'node:crypto';
import { parseArgs } from 'node:util';

import { call } from '../test/helpers.mjs';
import { flood, memoryMiB, startStandinProcess } from '../test/standin_process.mjs';

const { values } = parseArgs({
  options: {
    requests: { type: 'string', default: '400,4000' },
    'body-bytes': { type: 'string', default: '1000000' },
    only: { type: 'string', default: 'refused,create,end' },
  },
});
const counts = values.requests.split(',').map(Number);
const body = Buffer.from(randomBytes(Math.ceil(Number(values['body-bytes']) * 0.75)).toString('base64').slice(0, Number(values['body-bytes'])));

// Where each case sends its requests, given a stand-in at `base`.
const CASES = {
  // Refused before the body matters: no such route for POST (405).
  refused: async () => ({ pathname: '/nothing-here' }),
  // Read and refused: a body the stream API cannot use (400).
  create: async () => ({ pathname: '/api/streams', headers: { 'content-type': 'application/json' } }),
  // Accepted: the end notice of a stream, with its owner's bearer (200).
  end: async (base) => {
    const { slug, ownerSecret } = (await call(base, 'POST', '/api/streams', { json: { mode: 'work', audioRequested: true } })).data;
    return { pathname: `/api/streams/${slug}/end`, headers: { authorization: `Bearer ${ownerSecret}` } };
  },
};

const rows = [];
for (const name of values.only.split(',')) {
  for (const count of counts) {
    const standin = await startStandinProcess();
    try {
      const start = memoryMiB(standin.pid);
      const target = await CASES[name](standin.base);
      const t0 = Date.now();
      const statuses = await flood(standin.base, { count, body, ...target });
      const seconds = (Date.now() - t0) / 1000;
      const row = { case: name, requests: count, bodyBytes: body.length, statuses, seconds, rssStartMiB: start.rss };
      if (standin.alive()) {
        const end = memoryMiB(standin.pid);
        Object.assign(row, { rssEndMiB: end.rss, peakMiB: end.peak });
        // Reading a log that large can be what ends it.
        const log = await call(standin.base, 'GET', '/__test/requests', { timeoutMs: 120_000 }).catch((err) => ({ err }));
        if (log.err) row.logRead = log.err.message;
        else Object.assign(row, { logEntries: log.data.length, logJsonMiB: Math.round(log.text.length / 1024 / 102.4) / 10 });
      }
      if (!standin.alive() || row.logRead) {
        await Promise.race([standin.exited, new Promise((r) => setTimeout(r, 2000))]);
      }
      if (!standin.alive()) {
        const { code, signal } = await standin.exited;
        Object.assign(row, { died: signal ?? code, lastWords: standin.stderr().split('\n').filter(Boolean).slice(-3).join(' | ') });
      }
      console.log(JSON.stringify(row));
      rows.push(row);
    } finally {
      await standin.stop();
    }
  }
}

const cell = (v) => (v === undefined ? '' : String(v));
const head = ['case', 'requests', 'statuses', 'RSS start MiB', 'RSS end MiB', 'peak MiB', 'log entries', 'log JSON MiB', 'died'];
const table = rows.map((r) => [r.case, r.requests, Object.entries(r.statuses).map(([s, n]) => `${s}×${n}`).join(' '), r.rssStartMiB, r.rssEndMiB, r.peakMiB, r.logEntries, r.logJsonMiB, r.died].map(cell));
const widths = head.map((h, i) => Math.max(h.length, ...table.map((t) => t[i].length)));
for (const line of [head, widths.map((w) => '-'.repeat(w)), ...table]) console.log(line.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  '));
