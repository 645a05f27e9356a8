// A CPU load on demand: N plain busy loops at normal priority, in separate processes, so that a
// row can be measured on a machine whose cores are all taken.
import { spawn } from 'node:child_process';

export function startCpuLoad(count) {
  const children = Array.from({ length: count }, () => spawn('/bin/sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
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
