// CPU time of a Chromium instance and all its child processes, from /proc (Linux).
import { readFileSync, readdirSync } from 'node:fs';

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

function readStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return '';
  }
}

// The browser process is the one started with this profile folder and no --type.
export function findBrowserPid(userDataDir) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const args = cmdline(entry).split('\0');
    if (args.some((a) => a === `--user-data-dir=${userDataDir}`) && !args.some((a) => a.startsWith('--type='))) return Number(entry);
  }
  return null;
}

// The process and its living descendants, each with its stat fields.
function processTree(rootPid) {
  const stats = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const s = readStat(entry);
    if (s) stats.set(Number(entry), s);
  }
  const inTree = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; hops++) {
      if (p === rootPid) return true;
      p = stats.get(p)?.ppid ?? 0;
    }
    return false;
  };
  return [...stats].filter(([pid]) => inTree(pid));
}

// The process and its living descendants.
export function treePids(rootPid) {
  return processTree(rootPid).map(([pid]) => pid);
}

// User + system seconds of the process and its living descendants.
export function treeCpuSeconds(rootPid) {
  if (!rootPid) return null;
  let ticks = 0;
  for (const [, s] of processTree(rootPid)) ticks += s.ticks;
  return ticks / TICKS_PER_SECOND;
}

// What each process of the browser (started with this profile folder) and its descendants is
// doing, for the message of a start that does not finish: per process its type, CPU seconds and
// where its threads wait in the kernel, with their state unless sleeping ("futex_do_wait ×20,
// submit_bio_wait (D) ×1", "do_signal_stop (T) ×30").
export function describeBrowserProcesses(userDataDir) {
  const root = findBrowserPid(userDataDir);
  if (!root) return 'no browser process with that profile';
  const lines = [];
  for (const [pid, s] of processTree(root)) {
    const waits = new Map();
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {}
    for (const task of tasks) {
      let where = '?';
      let state = '?';
      try {
        const wchan = readFileSync(`/proc/${pid}/task/${task}/wchan`, 'utf8').trim();
        where = !wchan || wchan === '0' ? 'running' : wchan;
        const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
        state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      } catch {}
      const key = state === 'S' ? where : `${where} (${state})`;
      waits.set(key, (waits.get(key) ?? 0) + 1);
    }
    const type = /--type=([\w-]+)/.exec(cmdline(pid))?.[1] ?? 'browser';
    const summary = [...waits].sort((a, b) => b[1] - a[1]).map(([k, n]) => `${k} ×${n}`).join(', ');
    lines.push(`pid ${pid} ${type} (${s.ticks / TICKS_PER_SECOND} s CPU): ${summary}`);
  }
  return lines.join('\n');
}
