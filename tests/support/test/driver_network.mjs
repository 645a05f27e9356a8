// Runs WebKitWebDriver, and so the program it launches, in a network namespace of its own: the
// driver's port and the program's inspector server (WEBKIT_INSPECTOR_SERVER, which the driver sets
// to a loopback port) are on a loopback no other process can reach. A browser whose automation
// port takes no pipe (Firefox's Marionette and WebDriver BiDi) runs in one the same way: `command`
// then is its command line, `port` the port it serves in there. The test talks to the driver
// through a unix socket in a folder of its user's alone (0700). What the program needs of the stack
// (the stand-in, LiveKit over TLS, LiveKit's UDP media port, a test's own listener) is relayed: the
// namespace's side hands this process its listening sockets, and this process, outside, connects
// each connection (and each UDP peer) to the same address out here.
//
// Usage: node driver_network.mjs '<config JSON>' with { socket, tcp: [{ host, port }], udp: [{ host,
// port }], ignoreInterrupt, command, port, cwd }. Prints one JSON line, { driverPid }, once everything listens; ends
// with the driver, with its status. SIGTERM, or the end of standard input, ends the driver and
// then this process; a line { close: { host, port } } on standard input stops that relay.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { inPrivateNetwork } from './private_network.mjs';
import { splice } from './splice.mjs';

const config = JSON.parse(process.argv[2]);
const inside = path.join(path.dirname(fileURLToPath(import.meta.url)), 'driver_network_inside.mjs');

const [command, ...args] = inPrivateNetwork(process.execPath, [inside, JSON.stringify(config)]);
const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
const fail = (message) => {
  process.stderr.write(`driver network: ${message}\n`);
  child.kill('SIGKILL');
  process.exit(1);
};
child.on('error', (e) => fail(`unshare: ${e.message}`));
child.on('exit', (code, signal) => process.exit(code ?? (signal ? 128 : 1)));

let ending = false;
const end = () => {
  ending = true;
  child.kill('SIGTERM');
};
process.on('SIGTERM', end);
// The test gone (its end of standard input closed, however it ended), the driver goes too. A line
// { close: { host, port } } stops that relay's listener, so that the port refuses in there as well
// (a connection already made stays); { closed } says it is done.
process.stdin.on('end', end).on('error', end);
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let asked;
  try {
    asked = JSON.parse(line).close;
  } catch {
    return;
  }
  const server = asked && tcpRelays.get(`${asked.host}:${asked.port}`);
  const said = () => process.stdout.write(`${JSON.stringify({ closed: asked })}\n`);
  if (server) server.close(said);
  else said();
});
if (config.ignoreInterrupt) process.on('SIGINT', () => {});

// Each connection to the namespace's listener goes to the same address out here; an end or a
// reset on one side reaches the other.
const tcpRelays = new Map();
function relayTcp(server, { host, port }) {
  tcpRelays.set(`${host}:${port}`, server);
  server.allowHalfOpen = true;
  server.on('connection', (inner) => {
    splice(inner, net.connect({ host, port, allowHalfOpen: true }));
  });
}

// One socket out here per peer in the namespace, connected to the server: the server answers each
// peer at an address of its own, and nothing but the server reaches the peer through it.
function relayUdp(socket, { host, port }) {
  const peers = new Map();
  socket.on('error', () => {});
  socket.on('message', (message, from) => {
    const key = `${from.address}:${from.port}`;
    let peer = peers.get(key);
    if (!peer) {
      const out = dgram.createSocket(net.isIPv6(host) ? 'udp6' : 'udp4');
      peer = { out, queue: [message], connected: false };
      peers.set(key, peer);
      out.on('error', () => {});
      out.on('message', (answer) => socket.send(answer, from.port, from.address));
      out.bind(0, host, () =>
        out.connect(port, host, () => {
          peer.connected = true;
          for (const queued of peer.queue) out.send(queued);
          peer.queue = [];
        }),
      );
      return;
    }
    if (peer.connected) peer.out.send(message);
    else peer.queue.push(message);
  });
}

child.on('message', (message, handle) => {
  if (message.tcp && handle) relayTcp(handle, message.tcp);
  else if (message.udp && handle) relayUdp(handle, message.udp);
  else if (message.error) fail(message.error);
  else if (message.driverPid && !ending) process.stdout.write(`${JSON.stringify({ driverPid: message.driverPid })}\n`);
});
