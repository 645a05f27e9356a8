// A process's memory as /proc shows it: resident memory by kind of mapping, and the things a
// leak per source switch would pile up (threads, descriptors, sockets, shared-memory segments).
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

// glibc maps each thread arena's heap at an address aligned to its 64 MiB maximum size, with no
// name; the main arena is "[heap]". Anything else anonymous is mmap()ed directly (large blocks,
// thread stacks, libraries' own pools).
const ARENA_ALIGN = 64n * 1024n * 1024n;

// The process's resident memory split by kind of mapping (KiB), from /proc/<pid>/smaps.
export function residentParts(pid) {
  const parts = { heap: 0, arenas: 0, arenaCount: 0, anon: 0, shm: 0, file: 0 };
  let kind = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-[0-9a-f]+ (\S+) \S+ \S+ (\d+)\s*(.*)$/.exec(line);
    if (head) {
      const [, start, , inode, name] = head;
      if (name === '[heap]') kind = 'heap';
      else if (name.startsWith('/SYSV') || name.includes('SYSV')) kind = 'shm';
      else if (inode !== '0' || (name && !name.startsWith('['))) kind = 'file';
      else if (!name && BigInt(`0x${start}`) % ARENA_ALIGN === 0n) {
        kind = 'arenas';
        parts.arenaCount++;
      } else kind = 'anon';
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && kind) parts[kind] += Number(rss[1]);
  }
  return parts;
}

// Resident, peak resident and anonymous resident memory (KiB; the rest is files, mostly shared
// libraries, whose pages the kernel may drop and read again), and threads.
export function processStatus(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN);
  return { rss: field('VmRSS'), hwm: field('VmHWM'), anon: field('RssAnon'), threads: field('Threads') };
}

export const descriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;
// Its sockets: each capture holds an X connection, each sound capture one to the sound server.
export const socketCount = (pid) => readdirSync(`/proc/${pid}/fd`).filter((fd) => {
  try {
    return readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:');
  } catch {
    return false;
  }
}).length;
// SysV shared-memory segments the process made that still exist (a capture's, removed once both
// sides detach).
export const shmSegments = (pid) => readFileSync('/proc/sysvipc/shm', 'utf8').split('\n').slice(1).filter((l) => l.trim().split(/\s+/)[6] === String(pid)).length;
