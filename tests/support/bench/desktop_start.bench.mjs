// The desktop program's start-up: WebKitWebDriver launches `vorlune` under the stack's display
// `--rounds` times with the same home folder; per launch, the time from the process's start to
// the home page's navigation start (the native side's share) and to its first contentful paint.
// The first launch runs with cold web-engine caches; the median is over the others (warm).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';

import { newSession, processStartMs, programEnv, startDriver, until } from '../test/desktop_webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const appBin = path.join(build, 'src/app/vorlune');
const { values } = parseArgs({ options: { rounds: { type: 'string', default: '8' } } });
const rounds = Math.max(2, Number(values.rounds));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const scratch = mkdtempSync(path.join(os.tmpdir(), 'vorlune-start-bench-'));
const env = programEnv(scratch);

const rows = [];
try {
  for (let round = 0; round < rounds; round++) {
    const driver = await startDriver({ env });
    let session;
    try {
      session = await newSession(driver, appBin);
      const [pid] = execFileSync('pgrep', ['-P', String(driver.pid)], { encoding: 'utf8' }).trim().split('\n').map(Number);
      const startMs = processStartMs(pid);
      const paint = await until('first contentful paint', () => session.execute(`
        const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
        return p && document.querySelector('h1') ? { origin: performance.timeOrigin, at: p.startTime } : null;`), 20_000, 25);
      rows.push({ navigation: paint.origin - startMs, paint: paint.origin + paint.at - startMs });
      console.log(JSON.stringify({ round, cold: round === 0, ...rows.at(-1) }));
    } finally {
      await driver.stop(session);
    }
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}

const warm = rows.slice(1);
const fmt = (ms) => `${Math.round(ms)} ms`.padStart(8);
console.log('\n| launch | process start to navigation start | process start to first contentful paint |');
console.log('|---|---|---|');
console.log(`| cold (first) | ${fmt(rows[0].navigation)} | ${fmt(rows[0].paint)} |`);
console.log(`| warm (median of ${warm.length}) | ${fmt(median(warm.map((r) => r.navigation)))} | ${fmt(median(warm.map((r) => r.paint)))} |`);
console.log('(process start from /proc ticks: ±10 ms)');
