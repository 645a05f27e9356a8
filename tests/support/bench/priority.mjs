// The benchmark on a user's terms. Run as root (as CI runs it), Chromium raises its own threads
// (compositor, IO, audio) to nice -8, which a user's browser may not do: the rows would compare a
// privileged browser with a native program at nice 0. So the benchmark
// runs itself, and with it every process it starts, without the right to raise priority
// (CAP_SYS_NICE dropped from the inheritable and the bounding set), and each row reports the
// lowest nice and any real-time thread among those processes, so a run shows it held.
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

import { treePids } from '../viewer/cpu.mjs';

const CAP_SYS_NICE = 23n;
const SCHED_FIFO = 1;
const SCHED_RR = 2;

function capabilitySet(status, name) {
  const hex = new RegExp(`^${name}:\\s*([0-9a-f]+)`, 'm').exec(status)?.[1];
  return hex ? BigInt(`0x${hex}`) : 0n;
}

// Whether this process, or a program it starts, could raise a thread's priority: the right in its
// effective, permitted or ambient set (the last passes to its programs), or, run as root, in its
// bounding set, from which a root program's permitted set is made at its start. A user's bounding
// set is full, and harmless: a program without file capabilities gains nothing from it.
export function mayRaisePriority(status = readFileSync('/proc/self/status', 'utf8')) {
  const bit = 1n << CAP_SYS_NICE;
  const root = /^Uid:\s*\d+\s+0\s/m.test(status);
  const held = capabilitySet(status, 'CapEff') | capabilitySet(status, 'CapPrm') | capabilitySet(status, 'CapAmb');
  return Boolean((held | (root ? capabilitySet(status, 'CapBnd') : 0n)) & bit);
}

// Where this process may raise priority, runs the same command again without that right and exits
// with its outcome; otherwise returns at once. The run ends with this process (a time-out that
// kills it ends the benchmark too).
export function runWithoutRaisedPriority() {
  if (!mayRaisePriority()) return;
  const run = spawnSync('setpriv', ['--inh-caps=-sys_nice', '--bounding-set=-sys_nice', '--pdeathsig', 'TERM', '--', process.execPath, ...process.execArgv, ...process.argv.slice(1)], { stdio: 'inherit' });
  if (run.error) {
    console.error(`bench: could not drop the right to raise priority: ${run.error.message}`);
    process.exit(2);
  }
  if (run.signal) process.kill(process.pid, run.signal);
  process.exit(run.status ?? 1);
}

// Each thread's nice value and scheduling policy from /proc/<pid>/task/<tid>/stat (fields 19 and
// 41; counted after the command name, which may hold spaces and parentheses).
export function threadPriorities(pid) {
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  const out = [];
  for (const tid of tasks) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.push({ pid, tid: Number(tid), nice: Number(fields[16]), policy: Number(fields[38]) });
    } catch {}
  }
  return out;
}

// Samples the threads of `rootPid`'s process tree until stopped: the lowest nice seen and how many
// distinct threads ran under a real-time policy.
export function watchPriorities(rootPid = process.pid, intervalMs = 1000) {
  let lowestNice = null;
  const realtime = new Set();
  const sample = () => {
    for (const pid of treePids(rootPid)) {
      for (const t of threadPriorities(pid)) {
        if (lowestNice === null || t.nice < lowestNice) lowestNice = t.nice;
        if (t.policy === SCHED_FIFO || t.policy === SCHED_RR) realtime.add(t.tid);
      }
    }
  };
  sample();
  const timer = setInterval(sample, intervalMs);
  return {
    stop() {
      clearInterval(timer);
      sample();
      return { lowestNice, realtimeThreads: realtime.size };
    },
  };
}
