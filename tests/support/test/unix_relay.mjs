// Relays unix sockets to TCP addresses of the network it runs in: started in a network namespace
// (nsenter), it lets the test reach listeners there through sockets in a folder of its user's
// alone, and nobody else reach them at all.
//
// Usage: node unix_relay.mjs '<config JSON>' with { relays: [{ socket, host, port }] }. Prints
// "ready" once every socket listens; ends, removing them, on SIGTERM or the end of standard input.
import { chmodSync, rmSync } from 'node:fs';
import net from 'node:net';

import { splice } from './splice.mjs';

const { relays } = JSON.parse(process.argv[2]);

const servers = [];
const end = () => {
  for (const server of servers) server.close();
  for (const { socket } of relays) rmSync(socket, { force: true });
  process.exit(0);
};
process.on('SIGTERM', end);
process.stdin.on('end', end).on('error', end).resume();

for (const { socket, host, port } of relays) {
  const server = net.createServer({ allowHalfOpen: true }, (outer) => {
    splice(outer, net.connect({ host, port, allowHalfOpen: true }));
  });
  servers.push(server);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ path: socket }, resolve);
  });
  // The folder is the user's alone already; the socket is too.
  chmodSync(socket, 0o600);
}
process.stdout.write('ready\n');
