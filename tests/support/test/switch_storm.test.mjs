// A host switching sources as fast as they can click, on a busy machine: the streaming program
// never dies. Everything runs on two cores (this process and so its children: the driver, the
// windows, the busy loops), already taken by two busy loops. Each round is one process of the
// in-process dispatcher going through start/stop cycles with quick switches between a moving
// window, a still window and the screen (see bench/switch_storm.mjs; the benchmark of the same
// name runs longer storms).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

import { startCpuLoad } from '../bench/cpu_load.mjs';
import { nativeBinaries } from '../bench/native_driver.mjs';
import { pauses, startStormSources, stormRound } from '../bench/switch_storm.mjs';
import { after, before, describe, step, test } from './bounded.mjs';
import { nativeDriverLack, skipForMissing } from './helpers.mjs';

const build = process.env.VORLUNE_BUILD_DIR;
const bins = build && nativeBinaries(build);
const app = process.env.VORLUNE_APP_URL;
const livekit = process.env.VORLUNE_LIVEKIT_URL;

const skip = skipForMissing(nativeDriverLack(bins, ['/usr/bin/taskset']));

const allowedCpus = () => /^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync('/proc/self/status', 'utf8'))[1];
const lastTwo = (list) =>
  list.split(',').flatMap((part) => {
    const [from, to = from] = part.split('-').map(Number);
    return Array.from({ length: to - from + 1 }, (_, i) => from + i);
  }).slice(-2).join(',');

describe('quick source switches on two busy cores', { skip }, () => {
  const mask = allowedCpus();
  let load, sources;
  before(async () => {
    execFileSync('taskset', ['-a', '-p', '-c', lastTwo(mask), String(process.pid)], { stdio: 'ignore' });
    load = startCpuLoad(2);
    sources = await step('the windows to switch between', () => startStormSources(bins.source));
  });
  after(async () => {
    sources?.stop();
    await load?.stop();
    execFileSync('taskset', ['-a', '-p', '-c', mask, String(process.pid)], { stdio: 'ignore' });
  });

  test('the streaming program lives through every round of switches, its exit included', { timeout: 240_000 }, async () => {
    const seed = Date.now() % 2 ** 32;
    const nextPause = pauses(seed);
    const rounds = [];
    for (let round = 0; round < 2; round++) {
      rounds.push(await stormRound({ driverBin: bins.driver, sources, app, livekit, cycles: 2, switches: 30, nextPause }));
    }
    const crashes = rounds.filter((r) => r.crashed);
    const switches = rounds.reduce((n, r) => n + r.switches, 0);
    console.log(`# switch storm: ${rounds.length} rounds, ${crashes.length} crashed, ${switches} switches (pauses seed ${seed})`);
    assert.deepEqual(crashes.map((r) => r.crash), []);
    assert.deepEqual(rounds.flatMap((r) => [...r.refused, ...r.errors]), []);
    assert.equal(switches, 2 * 2 * 30);
  });
});
