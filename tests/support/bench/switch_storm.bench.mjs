// Rounds of quick source switches (see switch_storm.mjs) on a few cores beside busy loops; prints
// the rounds run, the crashes with how each died, and the switches made. Asserts nothing.
//   VORLUNE_BUILD_DIR=<build> node bench/switch_storm.bench.mjs [--rounds 20] [--cycles 3]
//       [--switches 30] [--load 3] [--cores 2] [--seed N]
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { startCpuLoad } from './cpu_load.mjs';
import { nativeBinaries } from './native_driver.mjs';
import { pauses, startStormSources, stormRound } from './switch_storm.mjs';

const { values } = parseArgs({
  options: {
    rounds: { type: 'string', default: '20' },
    cycles: { type: 'string', default: '3' },
    switches: { type: 'string', default: '30' },
    load: { type: 'string', default: '3' },
    cores: { type: 'string', default: '2' },
    seed: { type: 'string' },
  },
});
const build = process.env.VORLUNE_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../../build');
const bins = nativeBinaries(build);
const app = process.env.VORLUNE_APP_URL;
const livekit = process.env.VORLUNE_LIVEKIT_URL;
if (!app || !livekit) throw new Error('needs VORLUNE_APP_URL and VORLUNE_LIVEKIT_URL (the local stack)');

const cpus = /^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync('/proc/self/status', 'utf8'))[1];
const list = cpus.split(',').flatMap((part) => {
  const [from, to = from] = part.split('-').map(Number);
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
});
const cores = list.slice(-Number(values.cores)).join(',');
execFileSync('taskset', ['-a', '-p', '-c', cores, String(process.pid)], { stdio: 'ignore' });
const seed = values.seed ? Number(values.seed) : Date.now() % 2 ** 32;
const load = startCpuLoad(Number(values.load));
const sources = await startStormSources(bins.source);
const nextPause = pauses(seed);
let crashes = 0, switches = 0, refused = 0;
try {
  for (let round = 1; round <= Number(values.rounds); round++) {
    const r = await stormRound({ driverBin: bins.driver, sources, app, livekit, cycles: Number(values.cycles), switches: Number(values.switches), nextPause });
    crashes += r.crashed;
    switches += r.switches;
    refused += r.refused.length;
    const crash = r.crashed ? ` CRASHED: ${r.crash.split('\n')[0]}` : '';
    const errors = r.errors.length ? ` errors: ${r.errors.join('; ')}` : '';
    const reasons = [...new Set(r.refused)].map((e) => e.split('\n')[0]);
    console.log(`round ${round}: ${r.switches} switches, ${r.refused.length} refused${crash}${errors}`);
    if (reasons.length) console.log(`  refused: ${reasons.join(' | ')}`);
    if (r.crashed) console.log(r.crash.split('\n').slice(1).filter((l) => /malloc|free\(\)|corrupt|Segmentation|Abort|signal/i.test(l)).slice(-3).join('\n'));
  }
} finally {
  sources.stop();
  await load.stop();
}
console.log(`switch storm: ${values.rounds} rounds, ${crashes} crashed, ${switches} switches, ${refused} refused; cores ${cores}, ${values.load} busy loops, pauses seed ${seed}`);
