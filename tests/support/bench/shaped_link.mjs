// A shaped upload between a publisher and the stack, all inside namespaces made here: the stack
// (its own, LiveKit's media on the server's side of the link) runs in a network and mount
// namespace of its own (runOnServerSide), and the publisher (the native driver, or Chromium) in
// another network namespace, joined to the first by a veth pair with a private address pair used
// between these two namespaces only. The publisher's egress is limited by a token bucket (tc tbf:
// this kernel has no netem) and the server's ingress drops UDP at random (nftables numgen). What
// the publisher needs over TCP (the stand-in, the TLS terminator, a test's page) is relayed from
// its loopback to the server side's: signalling is neither limited nor lost, only media are.
// Needs root (network administration inside the namespaces) and Debian's nftables and iproute2.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { splice } from '../test/splice.mjs';
import { startOwnStack } from '../test/own_stack.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SERVER_SIDE_MARK = 'VORLUNE_SHAPED_SERVER_SIDE';

export const SERVER_ADDRESS = '10.88.0.1';
export const PUBLISHER_ADDRESS = '10.88.0.2';
const PREFIX = 30;
const SERVER_DEVICE = 'shaped-srv';
const PUBLISHER_DEVICE = 'shaped-pub';
const NFT_TABLE = 'shaped_link';
// The token bucket as asked for a home upload: 32 kbit of burst, 100 ms of queue.
const TBF_BURST = '32kbit';
const TBF_LATENCY = '100ms';

function run(command, args) {
  const done = spawnSync(command, args, { encoding: 'utf8' });
  if (done.error) throw new Error(`${command}: ${done.error.message}`);
  if (done.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${(done.stderr || done.stdout).trim()}`);
  return done.stdout;
}

// Whether this process runs on the server's side already: in the network namespace that
// runOnServerSide made (its mark names it, and the programs started in there inherit it).
export const onServerSide = () => process.env[SERVER_SIDE_MARK] === readlinkSync('/proc/self/ns/net');

// Runs this script again in a network and mount namespace of its own (its loopback up, a
// /tmp/.X11-unix of its own for the stack's display) and exits with its outcome; returns at once
// where it runs there already. The caller's network is left untouched: the stack's ports, the
// link and its rules are all in there.
export function runOnServerSide() {
  if (onServerSide()) return;
  if (process.getuid() !== 0) {
    console.error('shaped link: needs root (it makes network namespaces and shapes their link)');
    process.exit(2);
  }
  for (const tool of ['nft', 'tc', 'ip', 'nsenter']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
      console.error(`shaped link: ${tool} is missing (scripts/setup.sh installs it)`);
      process.exit(2);
    }
  }
  // The run ends with this process (a time-out that kills it), and cleans up on its way out.
  const script = `ip link set lo up && mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && ${SERVER_SIDE_MARK}=$(readlink /proc/self/ns/net) exec "$0" "$@"`;
  const done = spawnSync('unshare', ['--net', '--mount', '--propagation', 'private', '--', 'setpriv', '--pdeathsig', 'TERM', '--', 'sh', '-c', script, process.execPath, ...process.execArgv, ...process.argv.slice(1)], { stdio: 'inherit' });
  if (done.error) {
    console.error(`shaped link: unshare: ${done.error.message}`);
    process.exit(2);
  }
  process.exit(done.status ?? 1);
}

// What is to be stopped when the run is ended by a signal (the stack, the link), last first: the
// stack's parts run in sessions of their own and would outlive it in here.
const closers = [];
let signalsHandled = false;
function endWithSignals() {
  if (signalsHandled) return;
  signalsHandled = true;
  for (const [signal, number] of [['SIGTERM', 15], ['SIGINT', 2], ['SIGHUP', 1]]) {
    process.once(signal, async () => {
      for (const close of closers.reverse()) await Promise.resolve().then(close).catch(() => {});
      process.exit(128 + number);
    });
  }
}
// Registers `close` to run on such an end, and returns it, to be called once otherwise. Only the
// process that starts something handles the signals: one that waits for a child of its own in
// spawnSync (runWithoutRaisedPriority) could not run a handler, and would keep the signal from
// ending it (and so its child, by the parent-death signal).
const closing = (close) => {
  endWithSignals();
  closers.push(close);
  return async () => {
    const at = closers.indexOf(close);
    if (at < 0) return;
    closers.splice(at, 1);
    await close();
  };
};

// Makes the publisher's namespace and the link to it; on the server's side only. The link starts
// unshaped. Returns its handle:
//   inNetwork(command, args) -> [command, args] that run the command on the publisher's side;
//   chromiumPath: a program that starts Chromium there (for Playwright's executablePath);
//   relay({ host, port }): makes that loopback address on the publisher's side reach the same one
//     here (resolves with false where that side lacks the address, ::1 without IPv6);
//   shape({ rateKbit, lossPct }): the token bucket's rate (null: none) and the share of UDP that
//     reaches the server dropped (0: none), from now on;
//   counters(): so far, UDP packets that reached the server's side (arrived), of them those the
//     loss rule dropped (lost), and packets the full bucket dropped (queueDropped);
//   close().
export async function startShapedLink() {
  if (!onServerSide()) throw new Error('startShapedLink: runOnServerSide() first');
  const holder = spawn('unshare', ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, path.join(here, 'shaped_link_inside.mjs')], {
    stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
  });
  const pending = new Map();
  let nextId = 1;
  const ready = new Promise((resolve, reject) => {
    holder.once('error', reject);
    holder.once('exit', (code, signal) => reject(new Error(`the publisher's namespace ended (${code ?? signal})`)));
    holder.on('message', (message, handle) => {
      if (message.ready) return resolve();
      const answer = pending.get(message.id);
      pending.delete(message.id);
      answer?.(message, handle);
    });
  });
  await ready;
  const pid = holder.pid;
  const inNetwork = (command, args = []) => ['nsenter', [`--target=${pid}`, '--net', '--', command, ...args]];
  const there = (command, args) => run(...inNetwork(command, args));
  const servers = [];
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'vorlune-shaped-'));
  const close = closing(() => {
    for (const server of servers) server.close();
    spawnSync('nft', ['delete', 'table', 'netdev', NFT_TABLE]);
    spawnSync('ip', ['link', 'delete', SERVER_DEVICE]);
    holder.kill('SIGTERM');
    rmSync(tmp, { recursive: true, force: true });
  });
  try {
    run('ip', ['link', 'add', SERVER_DEVICE, 'type', 'veth', 'peer', 'name', PUBLISHER_DEVICE, 'netns', String(pid)]);
    run('ip', ['addr', 'add', `${SERVER_ADDRESS}/${PREFIX}`, 'dev', SERVER_DEVICE]);
    run('ip', ['link', 'set', SERVER_DEVICE, 'up']);
    there('ip', ['addr', 'add', `${PUBLISHER_ADDRESS}/${PREFIX}`, 'dev', PUBLISHER_DEVICE]);
    there('ip', ['link', 'set', PUBLISHER_DEVICE, 'up']);
    // Loss at the server's ingress, on the link's device alone: the viewer, on this side's own
    // loopback, loses nothing.
    run('nft', ['add', 'table', 'netdev', NFT_TABLE]);
    run('nft', ['add', 'chain', 'netdev', NFT_TABLE, 'ingress', `{ type filter hook ingress device "${SERVER_DEVICE}" priority 0; policy accept; }`]);
  } catch (err) {
    await close();
    throw err;
  }
  const carried = { arrived: 0, lost: 0, queueDropped: 0 };
  function readCounters() {
    const rules = JSON.parse(run('nft', ['-j', 'list', 'chain', 'netdev', NFT_TABLE, 'ingress'])).nftables ?? [];
    let arrived = 0;
    let lost = 0;
    for (const { rule } of rules) {
      if (!rule) continue;
      const packets = rule.expr.find((e) => e.counter)?.counter.packets ?? 0;
      if (rule.expr.some((e) => 'drop' in e)) lost += packets;
      else arrived += packets;
    }
    const qdiscs = JSON.parse(there('tc', ['-s', '-j', 'qdisc', 'show', 'dev', PUBLISHER_DEVICE]) || '[]');
    const bucket = qdiscs.find((q) => q.kind === 'tbf');
    return { arrived, lost, queueDropped: bucket?.drops ?? 0, bucket: Boolean(bucket) };
  }
  const chromiumPath = path.join(tmp, 'chromium');
  writeFileSync(chromiumPath, `#!/bin/sh\nexec nsenter --target=${pid} --net -- ${process.env.CHROMIUM ?? '/usr/bin/chromium'} "$@"\n`);
  chmodSync(chromiumPath, 0o700);

  return {
    serverAddress: SERVER_ADDRESS,
    publisherAddress: PUBLISHER_ADDRESS,
    pid,
    inNetwork,
    chromiumPath,
    relay({ host, port }) {
      const id = nextId++;
      holder.send({ id, listen: { host, port } });
      return new Promise((resolve, reject) => {
        pending.set(id, (message, server) => {
          if (message.failed) return message.code === 'EADDRNOTAVAIL' ? resolve(false) : reject(new Error(`relay ${host}:${port}: ${message.error}`));
          servers.push(server);
          server.on('connection', (inner) => splice(inner, net.connect({ host, port, allowHalfOpen: true })));
          resolve(true);
        });
      });
    },
    shape({ rateKbit = null, lossPct = 0 } = {}) {
      // The rules' counts start again with a new shape, and the bucket's with a new bucket: kept
      // here. A bucket's rate is changed in place, so that what it holds goes on.
      const before = readCounters();
      carried.arrived += before.arrived;
      carried.lost += before.lost;
      const tbf = ['root', 'tbf', 'rate', `${rateKbit}kbit`, 'burst', TBF_BURST, 'latency', TBF_LATENCY];
      if (rateKbit && before.bucket) there('tc', ['qdisc', 'change', 'dev', PUBLISHER_DEVICE, ...tbf]);
      else {
        if (before.bucket) {
          carried.queueDropped += before.queueDropped;
          there('tc', ['qdisc', 'del', 'dev', PUBLISHER_DEVICE, 'root']);
        }
        if (rateKbit) there('tc', ['qdisc', 'add', 'dev', PUBLISHER_DEVICE, ...tbf]);
      }
      run('nft', ['flush', 'chain', 'netdev', NFT_TABLE, 'ingress']);
      run('nft', ['add', 'rule', 'netdev', NFT_TABLE, 'ingress', 'meta', 'l4proto', 'udp', 'counter']);
      // In hundredths of a percent: numgen's modulus takes whole numbers.
      const below = Math.round(lossPct * 100);
      if (below > 0) run('nft', ['add', 'rule', 'netdev', NFT_TABLE, 'ingress', 'meta', 'l4proto', 'udp', 'numgen', 'random', 'mod', '10000', '<', String(below), 'counter', 'drop']);
    },
    counters() {
      const now = readCounters();
      return { arrived: carried.arrived + now.arrived, lost: carried.lost + now.lost, queueDropped: carried.queueDropped + now.queueDropped };
    },
    close,
  };
}

// The link and a stack of its own on the server's side (the standard ports: nothing else listens
// in this namespace), its media offered on the link's server address, and the stand-in and the TLS
// terminator relayed to the publisher's side. Returns { link, stack: { env, state }, close() }.
export async function startShapedSetup() {
  const link = await startShapedLink();
  let stack = null;
  let stopStack = async () => {};
  try {
    stack = await startOwnStack({ VORLUNE_STACK_MEDIA_ADDRESS: link.serverAddress }, { offset: 0 });
    stopStack = closing(() => stack.stop());
    if (!stack.env) throw new Error(`the stack did not start:\n${stack.stderr}`);
    const tls = Number(new URL(stack.env.VORLUNE_LIVEKIT_URL).port);
    const app = Number(new URL(stack.env.VORLUNE_APP_URL).port);
    for (const port of [tls, app]) for (const host of ['127.0.0.1', '::1']) await link.relay({ host, port });
  } catch (err) {
    await stopStack();
    await link.close();
    throw err;
  }
  return {
    link,
    stack,
    async close() {
      await stopStack();
      await link.close();
    },
  };
}
