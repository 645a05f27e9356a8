// A CPU load on demand: N plain busy loops at normal priority, in separate processes, so that a
// row can be measured on a machine whose cores are all taken. Each loop ends with this process,
// also when it is killed (a parent-death signal): one left behind would load every later test.
// With ownSessions, each loop is a program of its own to the scheduler (see own_session.mjs).
import { spawn } from 'node:child_process';

import { inOwnSession } from './own_session.mjs';

export function startCpuLoad(count, { ownSessions = false } = {}) {
  const loop = ['/bin/sh', ['-c', 'while :; do :; done']];
  const [command, args] = ownSessions ? inOwnSession(...loop) : ['setpriv', ['--pdeathsig', 'KILL', loop[0], ...loop[1]]];
  const children = Array.from({ length: count }, () => spawn(command, args, { stdio: 'ignore' }));
  return {
    count,
    pids: children.map((child) => child.pid),
    async stop() {
      await Promise.all(
        children.map((child) => {
          if (child.exitCode !== null || child.signalCode !== null) return null;
          const gone = new Promise((resolve) => child.once('exit', resolve));
          child.kill('SIGKILL');
          return gone;
        }),
      );
    },
  };
}
