// The benchmark's processes on a user's terms: once the benchmark has run itself without the right
// to raise priority, neither it nor anything it starts can go below nice 0, and the per-row
// reading of the processes' priorities sees what they run at; the programs it starts (busy loops
// included) each get a session, and so a scheduling group, of their own, and end with it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startCpuLoad } from '../bench/cpu_load.mjs';
import { inOwnSession } from '../bench/own_session.mjs';
import { mayRaisePriority, watchPriorities } from '../bench/priority.mjs';
import { treePids } from '../viewer/cpu.mjs';

const priorityModule = fileURLToPath(new URL('../bench/priority.mjs', import.meta.url));

// A node program that first runs itself without the right, then reports what it may do.
const probe = `
import os from 'node:os';
import { spawnSync } from 'node:child_process';
import { mayRaisePriority, runWithoutRaisedPriority } from ${JSON.stringify(priorityModule)};
runWithoutRaisedPriority();
let raised = 'yes';
try { os.setPriority(0, -5); } catch (err) { raised = err.code ?? err.message; }
const child = spawnSync('nice', ['-n', '-5', 'true'], { encoding: 'utf8' });
console.log(JSON.stringify({ may: mayRaisePriority(), raised, childStatus: child.status, childErr: child.stderr, argv: process.argv.slice(2) }));
process.exit(Number(process.argv[2] ?? 0));
`;

test('a run without the right to raise priority can neither raise its own nor a child\'s, and keeps its arguments and exit status', () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vorlune-priority-'));
  const script = path.join(dir, 'probe.mjs');
  writeFileSync(script, probe);
  let run;
  try {
    run = spawnSync(process.execPath, [script, '7', 'x y'], { encoding: 'utf8' });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  assert.equal(run.status, 7, run.stderr);
  const seen = JSON.parse(run.stdout.trim().split('\n').at(-1));
  assert.equal(seen.may, false);
  assert.notEqual(seen.raised, 'yes', 'the process lowered its own nice value');
  // GNU nice runs the command anyway after a failed raise, saying so on stderr.
  assert.match(seen.childErr, /cannot set niceness|Permission denied/, `a child raised its priority: ${JSON.stringify(seen)}`);
  assert.deepEqual(seen.argv, ['7', 'x y']);
});

test('the right to raise priority is seen where it is held, or where a root program would gain it', () => {
  const status = (uid, eff, bnd, amb = '0000000000000000') =>
    `Name:\tnode\nUid:\t${uid}\t${uid}\t${uid}\t${uid}\nCapInh:\t0000000000000000\nCapPrm:\t${eff}\nCapEff:\t${eff}\nCapBnd:\t${bnd}\nCapAmb:\t${amb}\n`;
  const cases = [
    ['root', status(0, '000001ffffffffff', '000001ffffffffff'), true],
    ['root without it in the bounding set either', status(0, '000001ffff7fffff', '000001ffff7fffff'), false],
    ['root that dropped it but keeps it in the bounding set', status(0, '000001ffff7fffff', '000001ffffffffff'), true],
    ['a user with a full bounding set only', status(1000, '0000000000000000', '000001ffffffffff'), false],
    ['a user holding only it', status(1000, '0000000000800000', '0000000000000000'), true],
    ['a user passing it on as an ambient right', status(1000, '0000000000000000', '000001ffffffffff', '0000000000800000'), true],
  ];
  for (const [who, text, expected] of cases) assert.equal(mayRaisePriority(text), expected, who);
});

test('the priority reading finds the lowest nice value across a process tree, in a grandchild too', async () => {
  // A shell, its child shell and their sleeping grandchild; the two shells are then put at nice 15
  // and the grandchild at 6, so only a reading that walks the whole tree sees 6.
  const tree = spawn('sh', ['-c', 'sh -c "sleep 30 & wait" & wait'], { stdio: 'ignore' });
  try {
    let pids = [];
    for (let i = 0; i < 50 && pids.length < 3; i++) {
      await new Promise((r) => setTimeout(r, 50));
      pids = treePids(tree.pid);
    }
    assert.equal(pids.length, 3, 'the tree did not start');
    const grandchild = pids.find((pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'sleep');
    for (const pid of pids) os.setPriority(pid, pid === grandchild ? 6 : 15);
    assert.deepEqual(watchPriorities(tree.pid, 50).stop(), { lowestNice: 6, realtimeThreads: 0 });
  } finally {
    for (const pid of treePids(tree.pid).reverse()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
  }
});

// Session id (field 6 of /proc/<pid>/stat) and autogroup of a process.
function sessionOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const sid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[3]);
  let group = null;
  try {
    group = readFileSync(`/proc/${pid}/autogroup`, 'utf8').split(' ')[0];
  } catch {}
  return { sid, group };
}

test('busy loops in sessions of their own each run in their own session and scheduling group, apart from the caller', async () => {
  const load = startCpuLoad(2, { ownSessions: true });
  try {
    await new Promise((r) => setTimeout(r, 200));
    const mine = sessionOf(process.pid);
    const loops = load.pids.map(sessionOf);
    for (const [i, loop] of loops.entries()) {
      assert.equal(loop.sid, load.pids[i], 'a loop does not lead a session of its own');
      if (mine.group) assert.notEqual(loop.group, mine.group);
    }
    if (loops[0].group) assert.notEqual(loops[0].group, loops[1].group);
  } finally {
    await load.stop();
  }
});

test('a program started in its own session ends when the process that started it is killed', async () => {
  // A parent node process starts a long sleep so, reports its pid and is killed.
  const parent = spawn(process.execPath, ['--input-type=module', '-e', `
    import { spawn } from 'node:child_process';
    const [command, args] = ${JSON.stringify(inOwnSession('sleep', ['60']))};
    const child = spawn(command, args, { stdio: 'ignore' });
    console.log(child.pid);
    setInterval(() => {}, 1000);
  `], { stdio: ['ignore', 'pipe', 'inherit'] });
  const pid = Number(await new Promise((resolve) => parent.stdout.once('data', (d) => resolve(String(d).trim()))));
  const alive = () => {
    try {
      return !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
      return false;
    }
  };
  try {
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(alive(), true);
    assert.equal(sessionOf(pid).sid, pid);
    parent.kill('SIGKILL');
    for (let i = 0; i < 40 && alive(); i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(alive(), false, 'the program outlived the process that started it');
  } finally {
    parent.kill('SIGKILL');
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
});
