// Runs the stand-in on loopback: node standin/main.mjs (settings from the environment).
import dgram from 'node:dgram';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { AccessLog, cutToBytes } from './access_log.mjs';
import { createStandin, liveKitPublisherCheck, liveKitViewerCount } from './app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = process.env;
// The stack hands in its per-run keys and test secret; there are no defaults to fall back on.
const apiKey = env.LIVEKIT_API_KEY;
const apiSecret = env.LIVEKIT_API_SECRET;
const testSecret = env.VORLUNE_STANDIN_TEST_SECRET;
if (!apiKey || !apiSecret || !testSecret) {
  console.error('stand-in: LIVEKIT_API_KEY, LIVEKIT_API_SECRET and VORLUNE_STANDIN_TEST_SECRET must be set');
  process.exit(2);
}
const port = Number(env.STANDIN_PORT ?? 8787);
const host = '127.0.0.1';  // loopback only, whatever the environment says

const { server } = createStandin({
  apiKey,
  apiSecret,
  testSecret,
  webBuild: env.STANDIN_WEB_BUILD ?? path.resolve(here, '../../../web/build'),
  publisherInRoom: liveKitPublisherCheck({ httpUrl: env.STANDIN_LIVEKIT_HTTP ?? 'http://127.0.0.1:7880', apiKey, apiSecret }),
  viewersInRoom: liveKitViewerCount({ httpUrl: env.STANDIN_LIVEKIT_HTTP ?? 'http://127.0.0.1:7880', apiKey, apiSecret }),
});
// One line per request in the stack's log, for reading after a failed test; the target is cut
// short, not the status and time after it.
// STANDIN_REQUEST_LINES_BYTES sets a smaller budget, for tests that fill it.
const linesBudget = Number(env.STANDIN_REQUEST_LINES_BYTES);
const accessLog = new AccessLog((line) => process.stdout.write(line), Number.isInteger(linesBudget) && linesBudget > 0 ? { totalBytes: linesBudget } : {});
server.on('request', (req, res) => {
  const started = Date.now();
  res.on('close', () => {
    const target = cutToBytes(req.url, 256);
    accessLog.line(`${new Date(started).toISOString()} ${req.method.slice(0, 16)} ${target} ${res.headersSent ? res.statusCode : '-'} ${Date.now() - started}ms`);
  });
});
// The port it got, also where STANDIN_PORT=0 leaves the choice to the system.
server.listen(port, host, () => console.log(`stand-in listening on http://${host}:${server.address().port}`));
// The STUN address the stack hands to its clients (LiveKit's rtc.stun_servers), held here so that
// no other local user can take it and answer their binding requests (learning when a stream starts
// and its ICE ports, handing out a forged address). Nothing is answered: on loopback no client
// needs a reflexive address. Not LiveKit's own media port: libwebrtc takes every packet from its
// STUN server's address for a STUN answer, LiveKit's media and ICE answers too.
if (env.STANDIN_STUN_PORT) {
  const stun = dgram.createSocket('udp4');
  stun.on('error', (err) => {
    console.error(`stand-in: the STUN address ${host}:${env.STANDIN_STUN_PORT}: ${err.message}`);
    process.exit(1);
  });
  stun.on('message', () => {});
  stun.bind(Number(env.STANDIN_STUN_PORT), host, () => console.log(`stand-in holding the STUN address ${host}:${stun.address().port} (udp)`));
}
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
    setTimeout(() => process.exit(0), 1000).unref();
  });
}
