// The publisher's side of a shaped link (shaped_link.mjs), started there by `unshare --net` with its
// loopback up. It holds the namespace while the link lasts, and on its parent's asking listens on
// this loopback for what the publisher needs of the stack and hands those listeners over (IPC):
// the parent, on the server's side, relays each connection they accept to the same address there.
// Ends on SIGTERM or once its parent is gone.
import net from 'node:net';

const send = (message, handle) =>
  new Promise((resolve, reject) => process.send(message, handle, (e) => (e ? reject(e) : resolve())));

function listen(options) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(options, () => {
      server.off('error', reject);
      resolve(server);
    });
  });
}

process.on('message', async (message) => {
  const { id, listen: address } = message;
  if (!address) return;
  try {
    const server = await listen({ host: address.host, port: address.port, exclusive: true });
    await send({ id, listening: address }, server);
    server.close();
  } catch (e) {
    // An address this namespace lacks (::1 where IPv6 is off) is refused in here anyway.
    await send({ id, failed: address, code: e.code ?? null, error: e.message }).catch(() => {});
  }
});
process.on('disconnect', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
await send({ ready: process.pid });
