// Measures what a shaped link (bench/shaped_link.mjs) does to traffic: UDP sent from the
// publisher's side at 5 Mbit/s for 2 s under each shape, UDP over the server side's own loopback
// while the loss rule is on, and a TCP relay. Prints one JSON line. Run by shaped_link.test.mjs.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import http from 'node:http';

import { runOnServerSide, startShapedLink } from '../bench/shaped_link.mjs';

runOnServerSide();

const RATE_KBIT = 5000;
const SECONDS = 2;
const PAYLOAD = 1000;

// Sends PAYLOAD-byte datagrams at RATE_KBIT for SECONDS from wherever it runs; prints the count.
const SENDER = `
const dgram = require('node:dgram');
const [host, port] = process.argv.slice(1);
const s = dgram.createSocket('udp4');
const perMs = ${RATE_KBIT} / 8 / ${PAYLOAD};
let sent = 0;
const t0 = Date.now();
const timer = setInterval(() => {
  const due = Math.floor((Date.now() - t0) * perMs) - sent;
  for (let i = 0; i < due; i++) { sent++; s.send(Buffer.alloc(${PAYLOAD}), Number(port), host); }
  if (Date.now() - t0 >= ${SECONDS * 1000}) { clearInterval(timer); setTimeout(() => s.close(() => console.log(sent)), 100); }
}, 2);`;

const run = (command, args) =>
  new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`${command} exited with ${code}`))));
  });

// Datagrams sent by `send` (which resolves with how many) that reached `host` here, and at what
// rate (kbit/s of payload and IP/UDP headers, over their arrival).
async function flow(host, send) {
  const socket = dgram.createSocket('udp4');
  let received = 0;
  let first = 0;
  let last = 0;
  socket.on('message', () => {
    received++;
    last = Date.now();
    first ||= last;
  });
  await new Promise((resolve) => socket.bind(0, host, resolve));
  const sent = Number(await send(socket.address().port));
  await new Promise((resolve) => setTimeout(resolve, 300));
  socket.close();
  const kbps = last > first ? Math.round((received * (PAYLOAD + 28) * 8) / (last - first)) : null;
  return { sent, received, kbps };
}

const link = await startShapedLink();
try {
  const fromPublisher = (port) => run(...link.inNetwork(process.execPath, ['-e', SENDER, link.serverAddress, String(port)]));
  const shapes = {};
  for (const [name, shape] of Object.entries({ none: {}, cap2500: { rateKbit: 2500 }, loss2: { lossPct: 2 } })) {
    link.shape(shape);
    const c0 = link.counters();
    const figures = await flow(link.serverAddress, fromPublisher);
    const c1 = link.counters();
    shapes[name] = { ...figures, arrived: c1.arrived - c0.arrived, lost: c1.lost - c0.lost, queueDropped: c1.queueDropped - c0.queueDropped };
  }
  // The loss rule on, traffic over this side's own loopback (the viewer's) loses nothing.
  link.shape({ lossPct: 2 });
  const l0 = link.counters();
  const loopback = await flow('127.0.0.1', (port) => run(process.execPath, ['-e', SENDER, '127.0.0.1', String(port)]));
  const l1 = link.counters();
  loopback.arrived = l1.arrived - l0.arrived;
  loopback.lost = l1.lost - l0.lost;
  link.shape({});

  // A relayed loopback port answers on the publisher's side; another one is refused there.
  const server = http.createServer((req, res) => res.end('relayed'));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  await link.relay({ host: '127.0.0.1', port });
  const fetchScript = (p) => `fetch('http://127.0.0.1:${p}/').then((r) => r.text()).then(console.log, (e) => console.log('refused: ' + (e.cause?.code ?? e.message)))`;
  const relayed = await run(...link.inNetwork(process.execPath, ['-e', fetchScript(port)]));
  const other = http.createServer((req, res) => res.end('not relayed'));
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const unrelayed = await run(...link.inNetwork(process.execPath, ['-e', fetchScript(other.address().port)]));
  server.close();
  other.close();
  console.log(JSON.stringify({ shapes, loopback, relayed, unrelayed }));
} finally {
  await link.close();
}
