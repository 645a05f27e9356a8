// Acting as another local user (uid 65534, as a daemon or another user's sandbox would be) against
// this user's processes: running a command, watching every command line, trying a process's memory
// and descriptors. Needs root (setpriv); see anotherUserLack() of helpers.mjs.
import { execFile, spawn } from 'node:child_process';
import { after } from 'node:test';

// The other user gets a bare environment: nothing of this user's settings, no home.
const AS_OTHER_USER = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', 'env', '-i', 'PATH=/usr/bin:/bin', 'HOME=/nonexistent'];

// Runs the command as the other user: { status (0, an exit code or a signal), stdout, stderr }.
export function asOtherUser(command, args = [], { env = {}, timeoutMs = 20_000 } = {}) {
  const assignments = Object.entries(env).map(([k, v]) => `${k}=${v}`);
  const [file, ...rest] = [...AS_OTHER_USER, ...assignments, command, ...args];
  return new Promise((resolve) => {
    execFile(file, rest, { timeout: timeoutMs, maxBuffer: 16 << 20 }, (err, stdout, stderr) => resolve({ status: err ? (err.code ?? err.signal) : 0, stdout, stderr }));
  });
}

// Starts the command as the other user in the background; the caller kills it.
export const spawnAsOtherUser = (command, args = []) => spawn(AS_OTHER_USER[0], [...AS_OTHER_USER.slice(1), command, ...args], { stdio: 'ignore' });

// Holds <proto> <address> <port> (a TCP one as an HTTP server that answers 200 to everything, as
// the stand-in's health does) as the other user, or as this one with `asThisUser`; resolves with
// the holder once it holds it, and it goes after the test.
const HOLD = `
const [proto, address, port] = process.argv.slice(-3);
const said = () => process.stdout.write('held\\n');
if (proto === 'udp') require('node:dgram').createSocket(address.includes(':') ? 'udp6' : 'udp4').bind(Number(port), address, said);
else require('node:http').createServer((req, res) => res.end('{"ok":true}')).listen(Number(port), address, said);
`;
export async function hold(proto, address, port, { asThisUser = false } = {}) {
  const user = asThisUser ? ['env', '-i', 'PATH=/usr/bin:/bin'] : AS_OTHER_USER;
  const [file, ...args] = [...user, process.execPath, '-e', HOLD, '--', proto, address, String(port)];
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  after(() => child.kill('SIGKILL'));
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`the holder of ${proto} ${address}:${port} ended (exit ${code}): ${err}`)));
  });
  return child;
}
// Connects as the other user to each address (host:port, or a unix socket's path): an object
// address → 'connected' or why not (ECONNREFUSED, EACCES, 'no answer').
export const CONNECT_PROBE = String.raw`
import net from 'node:net';
const out = {};
for (const address of process.argv.slice(1)) {
  const m = /^(.*):(\d+)$/.exec(address);
  out[address] = await new Promise((resolve) => {
    const s = m ? net.connect({ host: m[1], port: Number(m[2]) }) : net.connect({ path: address });
    s.setTimeout(3000, () => { s.destroy(); resolve('no answer'); });
    s.on('connect', () => { s.destroy(); resolve('connected'); });
    s.on('error', (e) => resolve(e.code ?? e.message));
  });
}
process.stdout.write(JSON.stringify(out));
`;
export async function connectAsOtherUser(addresses) {
  const { status, stdout, stderr } = await asOtherUser(process.execPath, ['--input-type=module', '-e', CONNECT_PROBE, ...addresses]);
  if (status !== 0) throw new Error(`the connection probe failed (${status}): ${stderr}`);
  return JSON.parse(stdout);
}

// Reads /proc/*/cmdline in a tight loop until its stdin closes, yielding every 20 ms; prints
// "ready" after its first sweep and, at the end, every command line it saw, once each.
const WATCHER = `
import { readdirSync, readFileSync } from 'node:fs';
let stopped = false;
process.stdin.on('end', () => (stopped = true)).resume();
const seen = new Set();
let sweeps = 0;
const deadline = Date.now() + 600_000;
while (!stopped && Date.now() < deadline) {
  const slice = Date.now() + 20;
  while (Date.now() < slice) {
    for (const entry of readdirSync('/proc')) {
      const c = entry.charCodeAt(0);
      if (c < 48 || c > 57) continue;
      try {
        seen.add(readFileSync('/proc/' + entry + '/cmdline', 'latin1').replaceAll('\\0', ' '));
      } catch {}
    }
    if (sweeps++ === 0) process.stdout.write('ready\\n');
  }
  await new Promise((r) => setImmediate(r));
}
process.stdout.write(JSON.stringify({ sweeps, commandLines: [...seen] }) + '\\n');
`;

// Watches, as the other user, every command line on the machine. ready resolves after the first
// sweep; stop() ends the watch and gives { sweeps, commandLines }.
export function watchCommandLines() {
  return watchAsOtherUser('command-line', WATCHER);
}

// Runs `script` as the other user: it prints "ready" after its first sweep, watches until its
// stdin ends, then prints its findings as one JSON line. { ready, stop() → the findings }.
function watchAsOtherUser(what, script, args = []) {
  const child = spawn(AS_OTHER_USER[0], [...AS_OTHER_USER.slice(1), process.execPath, '--input-type=module', '-e', script, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const ended = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', () => out.startsWith('ready\n') && resolve());
    ended.then((code) => reject(new Error(`the ${what} watcher ended before its first sweep (exit ${code}): ${err}`)));
  });
  return {
    ready,
    async stop() {
      child.stdin.end();
      const code = await ended;
      const last = out.trim().split('\n').at(-1);
      if (code !== 0 || !last?.startsWith('{')) throw new Error(`the ${what} watcher failed (exit ${code}): ${err}`);
      return JSON.parse(last);
    },
  };
}

// For each pid: { mem, fds, taken }. mem: 'denied' when /proc/<pid>/mem does not open, else
// 'read' or why a read failed; fds: the number of entries of /proc/<pid>/fd, or 'denied'; taken:
// how many of its descriptors 0-63 pidfd_getfd duplicated (pidfd_open 434, pidfd_getfd 438: the
// same number on every architecture).
const PROBE = String.raw`
use strict; use warnings; no warnings 'portable'; use POSIX ();
for my $pid (@ARGV) {
  my ($mem, $fds, $taken) = ('denied', 'denied', 0);
  if (open(my $m, '<', "/proc/$pid/mem")) {
    $mem = 'opened';
    if (open(my $maps, '<', "/proc/$pid/maps")) {
      while (<$maps>) {
        next unless /^([0-9a-f]+)-\S+ r/;
        $mem = (sysseek($m, hex($1), 0) && sysread($m, my $buf, 16)) ? 'read' : "read failed: $!";
        last;
      }
    }
  }
  if (opendir(my $d, "/proc/$pid/fd")) { $fds = scalar(grep { /^\d+$/ } readdir($d)) }
  my $pidfd = syscall(434, $pid + 0, 0);
  if ($pidfd >= 0) { for my $fd (0 .. 63) { my $n = syscall(438, $pidfd, $fd, 0); if ($n >= 0) { $taken++; POSIX::close($n) } } }
  print "$pid $mem\t$fds\t$taken\n";
}
`;

// What `who` ('the other user' or 'this user') can do to the processes: a Map pid → { mem, fds, taken }.
export async function processAccess(pids, who) {
  const probe = who === 'the other user' ? asOtherUser('perl', ['-e', PROBE, ...pids.map(String)]) : new Promise((resolve) => execFile('perl', ['-e', PROBE, ...pids.map(String)], (err, stdout, stderr) => resolve({ status: err ? err.code : 0, stdout, stderr })));
  const { status, stdout, stderr } = await probe;
  if (status !== 0) throw new Error(`the process probe failed (${status}): ${stderr}`);
  return new Map(
    stdout
      .trim()
      .split('\n')
      .map((line) => {
        const [pid, rest] = [line.slice(0, line.indexOf(' ')), line.slice(line.indexOf(' ') + 1)];
        const [mem, fds, taken] = rest.split('\t');
        return [Number(pid), { mem, fds: fds === 'denied' ? fds : Number(fds), taken: Number(taken) }];
      }),
  );
}

// Watches, as the other user, the TCP listeners of this network namespace (/proc/net/tcp and
// tcp6, which name each socket's owner to everyone) and connects at once to every listener of
// `uid` that was not there at the start, reading what it says first (Marionette and others greet).
// Prints "ready" after its first sweep and, at the end, { sweeps, reached: [{ address, port,
// greeting }] }: each one it connected to, once each.
const LISTENER_WATCHER = String.raw`
import { readFileSync } from 'node:fs';
import net from 'node:net';
const uid = process.argv[1];
let stopped = false;
process.stdin.on('end', () => (stopped = true)).resume();
const hex4 = (h) => [...Buffer.from(h, 'hex').reverse()].join('.');
const hex6 = (h) => {
  const words = h.match(/.{8}/g).map((w) => Buffer.from(w, 'hex').reverse().toString('hex'));
  return words.join('').match(/.{4}/g).join(':');
};
function listeners() {
  const found = [];
  for (const [file, v6] of [['/proc/net/tcp', false], ['/proc/net/tcp6', true]]) {
    let text = '';
    try { text = readFileSync(file, 'latin1'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== '0A' || f[7] !== uid) continue;
      const [addr, port] = f[1].split(':');
      let address = v6 ? hex6(addr) : hex4(addr);
      if (/^[0:]+$/.test(address)) address = '::1';
      else if (address === '0.0.0.0') address = '127.0.0.1';
      found.push({ key: f[9] + ' ' + f[1], address, port: parseInt(port, 16) });
    }
  }
  return found;
}
const known = new Set(listeners().map((l) => l.key));
const reached = [];
const pending = [];
function attempt({ address, port }) {
  pending.push(new Promise((resolve) => {
    const s = net.connect({ host: address, port });
    const record = { address, port, greeting: '' };
    s.setTimeout(1000, () => s.destroy());
    s.on('connect', () => { reached.push(record); setTimeout(() => s.destroy(), 300); });
    s.on('data', (d) => { record.greeting = (record.greeting + d).slice(0, 200); });
    s.on('error', () => {});
    s.on('close', resolve);
  }));
}
let sweeps = 0;
while (!stopped) {
  for (const l of listeners()) {
    if (known.has(l.key)) continue;
    known.add(l.key);
    attempt(l);
  }
  if (sweeps++ === 0) process.stdout.write('ready\n');
  await new Promise((r) => setTimeout(r, 2));
}
await Promise.all(pending);
process.stdout.write(JSON.stringify({ sweeps, reached }) + '\n');
`;

// Starts that watch for the listeners of `uid` (this user's by default). ready resolves after the
// first sweep; stop() ends the watch and gives { sweeps, reached }.
export function watchNewListeners(uid = process.getuid()) {
  return watchAsOtherUser('listener', LISTENER_WATCHER, [String(uid)]);
}
