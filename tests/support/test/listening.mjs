// The sockets a process and its descendants listen on (TCP over IPv4 and IPv6, and Unix sockets):
// what another local user could connect to, and so hold open against it.
import { readdirSync, readlinkSync } from 'node:fs';

import { readOr } from './helpers.mjs';

// `pid` and every process below it.
export function processTree(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readOr(`/proc/${entry}/stat`);
    const ppid = Number(stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  const tree = [];
  for (const queue = [pid]; queue.length; ) {
    const p = queue.shift();
    tree.push(p);
    queue.push(...(children.get(p) ?? []));
  }
  return tree;
}

function socketInodes(pid) {
  const inodes = new Set();
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return inodes;  // gone meanwhile
  }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {}
  }
  return inodes;
}

// "0100007F:1F90" as the kernel writes it, for IPv4 and IPv6.
function address(hex) {
  const [ip, port] = hex.split(':');
  const bytes = ip.match(/../g).map((b) => parseInt(b, 16));
  // Each 32-bit word is in the host's (little-endian) order.
  const words = [];
  for (let i = 0; i < bytes.length; i += 4) words.push(...bytes.slice(i, i + 4).reverse());
  const text = words.length === 4 ? words.join('.') : `[${words.map((b) => b.toString(16).padStart(2, '0')).join('').match(/..../g).join(':')}]`;
  return `${text}:${parseInt(port, 16)}`;
}

// Every listening socket of `pid` and its descendants: { pid, comm, kind: 'tcp' | 'unix', local }.
export function listeningSockets(pid) {
  const found = [];
  for (const p of processTree(pid)) {
    const own = socketInodes(p);
    if (!own.size) continue;
    const comm = readOr(`/proc/${p}/comm`).trim();
    for (const table of ['tcp', 'tcp6']) {
      for (const line of readOr(`/proc/${p}/net/${table}`).split('\n').slice(1)) {
        const f = line.trim().split(/\s+/);
        // sl, local, remote, state ("0A": listening), queues, timer, retransmits, uid, timeout, inode
        if (f.length > 9 && f[3] === '0A' && own.has(f[9])) found.push({ pid: p, comm, kind: 'tcp', local: address(f[1]) });
      }
    }
    for (const line of readOr(`/proc/${p}/net/unix`).split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      // Num, RefCount, Protocol, Flags (0x10000: accepting connections), Type, St, Inode, Path
      if (f.length > 6 && (parseInt(f[3], 16) & 0x10000) && own.has(f[6])) found.push({ pid: p, comm, kind: 'unix', local: f[7] ?? '(unnamed)' });
    }
  }
  return found;
}
