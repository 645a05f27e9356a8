// A DNS server that knows no name: it answers every query at once with "no such name" and keeps
// what was asked. Put where a resolver looks (127.0.0.1:53 in a network namespace whose
// resolv.conf names 127.0.0.1) it shows every host name a program looks up.
import dgram from 'node:dgram';
import net from 'node:net';

const TYPES = { 1: 'A', 2: 'NS', 5: 'CNAME', 6: 'SOA', 12: 'PTR', 15: 'MX', 16: 'TXT', 28: 'AAAA', 33: 'SRV', 64: 'SVCB', 65: 'HTTPS' };
const NXDOMAIN = 3;
const FORMERR = 1;

// The question of a DNS message: { id, name, type, end } (end: the offset after the question),
// or null where `message` is not a query with one question.
export function parseQuery(message) {
  if (message.length < 12) return null;
  const id = message.readUInt16BE(0);
  const flags = message.readUInt16BE(2);
  if (flags & 0x8000 || message.readUInt16BE(4) !== 1) return null;
  const labels = [];
  let at = 12;
  for (;;) {
    if (at >= message.length) return null;
    const length = message[at];
    if (length === 0) break;
    // A query's name is never compressed.
    if (length > 63 || at + 1 + length > message.length) return null;
    labels.push(message.toString('latin1', at + 1, at + 1 + length));
    at += 1 + length;
  }
  at += 1;
  if (at + 4 > message.length) return null;
  const code = message.readUInt16BE(at);
  return { id, name: labels.join('.').toLowerCase(), type: TYPES[code] ?? String(code), end: at + 4 };
}

// The answer to `message`: its question back with `rcode`, no records; recursion offered.
function answer(message, query, rcode) {
  const reply = Buffer.from(message.subarray(0, query ? query.end : 12));
  const rd = message.readUInt16BE(2) & 0x0100;
  reply.writeUInt16BE(0x8000 | 0x0080 | rd | rcode, 2);
  reply.writeUInt16BE(query ? 1 : 0, 4);
  reply.fill(0, 6, 12);
  return reply;
}

// Listens on `host`:`port` over UDP and TCP. Resolves with { queries, names(), close() }: each
// query as { name, type, at } (at: ms since the epoch), names() the distinct names asked.
export async function startNameRecorder({ host = '127.0.0.1', port = 53 } = {}) {
  const queries = [];
  const take = (message) => {
    const query = parseQuery(message);
    if (query) queries.push({ name: query.name, type: query.type, at: Date.now() });
    return answer(message, query, query ? NXDOMAIN : FORMERR);
  };
  const udp = dgram.createSocket('udp4');
  udp.on('message', (message, from) => {
    if (message.length >= 12) udp.send(take(message), from.port, from.address);
  });
  await new Promise((resolve, reject) => {
    udp.once('error', reject);
    udp.bind(port, host, () => {
      udp.off('error', reject);
      resolve();
    });
  });
  const sockets = new Set();
  // Over TCP each message comes with its length in two bytes before it.
  const tcp = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
        const message = pending.subarray(2, 2 + pending.readUInt16BE(0));
        pending = pending.subarray(2 + message.length);
        if (message.length < 12) return socket.destroy();
        const reply = take(message);
        const framed = Buffer.alloc(2 + reply.length);
        framed.writeUInt16BE(reply.length, 0);
        reply.copy(framed, 2);
        socket.write(framed);
      }
    });
  });
  await new Promise((resolve, reject) => {
    tcp.once('error', reject);
    tcp.listen(port, host, () => {
      tcp.off('error', reject);
      resolve();
    });
  }).catch((err) => {
    udp.close();
    throw err;
  });
  return {
    queries,
    names: () => [...new Set(queries.map((q) => q.name))],
    close: () => {
      for (const s of sockets) s.destroy();
      udp.close();
      return new Promise((resolve) => tcp.close(resolve));
    },
  };
}
