// How long the threads of some processes waited for a core while runnable: the second field of
// /proc/<pid>/task/<tid>/schedstat (ns on a run queue). On busy cores it is where a publisher's
// time goes when its scheduling group's share is less than its work: summed over the threads,
// per second of the row, it says how many ms each second of its work sat waiting.
import { readFileSync, readdirSync } from 'node:fs';

export function runQueueWaitSeconds(pids) {
  let ns = 0;
  for (const pid of pids) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      try {
        ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[1]);
      } catch {}
    }
  }
  return ns / 1e9;
}
