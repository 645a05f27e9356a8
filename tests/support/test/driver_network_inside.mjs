// The namespace's side of driver_network.mjs, started there with its loopback up: listens on that
// loopback for what the program needs of the stack and hands those sockets to the process outside
// (its parent, over the IPC channel), starts the driver (WebKitWebDriver, or `command`, a browser
// serving its automation port `port` in here), and relays the unix socket the test talks to to the
// driver's port.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { chmodSync, rmSync } from 'node:fs';
import net from 'node:net';

import { splice } from './splice.mjs';

const config = JSON.parse(process.argv[2]);
// Nothing else listens in this namespace: any port will do.
const DRIVER_PORT = config.port ?? 4444;
const command = config.command ?? ['WebKitWebDriver', `--port=${DRIVER_PORT}`];

const send = (message, handle) =>
  new Promise((resolve, reject) => process.send(message, handle, (e) => (e ? reject(e) : resolve())));

function listen(server, options) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options, () => {
      server.off('error', reject);
      resolve(server);
    });
  });
}

// The listeners go to the parent, which relays what they accept; this process keeps no copy.
// An address this namespace lacks (::1 where IPv6 is off) is left out, as it would be refused.
try {
  for (const { host, port } of config.tcp) {
    let server;
    try {
      server = await listen(net.createServer(), { host, port, exclusive: true });
    } catch (e) {
      if (e.code === 'EADDRNOTAVAIL') continue;
      throw e;
    }
    await send({ tcp: { host, port } }, server);
    server.close();
  }
  for (const { host, port } of config.udp) {
    const socket = dgram.createSocket(net.isIPv6(host) ? 'udp6' : 'udp4');
    await new Promise((resolve, reject) => {
      socket.once('error', reject);
      socket.bind({ address: host, port, exclusive: true }, resolve);
    });
    await send({ udp: { host, port } }, socket);
    socket.close();
  }
} catch (e) {
  await send({ error: `a listener of the driver's network: ${e.message}` });
  process.exit(1);
}

// Asked to, the driver ignores the terminal's Ctrl-C as its caller does (a handler of Node's would
// not carry over to it).
const driver = config.ignoreInterrupt
  ? spawn('sh', ['-c', 'trap "" INT; exec "$0" "$@"', ...command], { cwd: config.cwd, stdio: ['ignore', 'ignore', 'inherit'] })
  : spawn(command[0], command.slice(1), { cwd: config.cwd, stdio: ['ignore', 'ignore', 'inherit'] });
driver.on('exit', (code, signal) => {
  rmSync(config.socket, { force: true });
  process.exit(code ?? (signal ? 128 : 1));
});
process.on('SIGTERM', () => driver.kill('SIGTERM'));
if (config.ignoreInterrupt) process.on('SIGINT', () => {});

const relay = net.createServer({ allowHalfOpen: true }, (outer) => {
  splice(outer, net.connect({ host: '127.0.0.1', port: DRIVER_PORT, allowHalfOpen: true }));
});
await listen(relay, { path: config.socket });
// The folder is the user's alone already; the socket is too.
chmodSync(config.socket, 0o600);
await send({ driverPid: driver.pid });
