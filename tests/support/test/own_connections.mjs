// A loopback listener of a test takes this user's connections only. Any local user can connect to
// a loopback port: a listener that counts or writes down what reaches it would give a verdict
// about a connection the test never made. TCP carries no peer credentials, but /proc/net/tcp (and
// tcp6) names the owner of the client's end: the socket whose local address is the peer's and
// whose remote address is this side.
import { readFileSync } from 'node:fs';
import net from 'node:net';

// An address as /proc/net/tcp{,6} writes it: each 32-bit word in the machine's (little-endian)
// byte order, in hex, then ":" and the port.
function procNetAddress(address, port) {
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/i.exec(address)?.[1];
  const v4 = net.isIPv4(address) ? address : mapped;
  let bytes;
  if (v4 && !mapped) bytes = Buffer.from(v4.split('.').map(Number));
  else {
    const groups = (v4 ? `::ffff:${v4}` : address).split('::');
    const head = groups[0] ? groups[0].split(':') : [];
    const tail = groups.length > 1 && groups[1] ? groups[1].split(':') : [];
    const expand = (parts) => parts.flatMap((p) => (p.includes('.') ? [p.split('.').slice(0, 2).map((n) => Number(n).toString(16).padStart(2, '0')).join(''), p.split('.').slice(2).map((n) => Number(n).toString(16).padStart(2, '0')).join('')] : [p]));
    const all = [...expand(head), ...Array(8 - expand(head).length - expand(tail).length).fill('0'), ...expand(tail)];
    bytes = Buffer.from(all.map((g) => g.padStart(4, '0')).join(''), 'hex');
  }
  let text = '';
  for (let i = 0; i < bytes.length; i += 4) text += Buffer.from(bytes.subarray(i, i + 4)).reverse().toString('hex');
  return `${text.toUpperCase()}:${port.toString(16).toUpperCase().padStart(4, '0')}`;
}

// Whether the other end of `socket` (one a listener of this process accepted) is a socket of this
// user's; false where it cannot be found or is closed already.
export function fromThisUser(socket) {
  const { remoteAddress, remotePort, localAddress, localPort } = socket;
  if (!remoteAddress || !localAddress) return false;
  const table = net.isIPv4(remoteAddress) ? '/proc/net/tcp' : '/proc/net/tcp6';
  const client = procNetAddress(remoteAddress, remotePort);
  const listener = procNetAddress(localAddress, localPort);
  let text = '';
  try {
    text = readFileSync(table, 'latin1');
  } catch {
    return false;
  }
  for (const line of text.split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    // A client's end already closed has no owner left (inode 0, uid 0): nobody's.
    if (f[1] === client && f[2] === listener) return f[9] !== '0' && f[7] === String(process.getuid());
  }
  return false;
}

// `server` (net or http) drops every connection of another user's before any handler of its own
// sees it. Returns the server.
export function refuseOtherUsers(server) {
  const emit = server.emit;
  server.emit = function (event, socket, ...rest) {
    if (event === 'connection' && !fromThisUser(socket)) {
      socket.destroy();
      return false;
    }
    return emit.call(this, event, socket, ...rest);
  };
  return server;
}
