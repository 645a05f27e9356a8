// A test's loopback listener under refuseOtherUsers(): this user's connections reach its handler,
// another local user's (uid 65534, held open while the listener looks) never do.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';

import { describe, test } from './bounded.mjs';
import { anotherUserLack, skipForMissing } from './helpers.mjs';
import { refuseOtherUsers } from './own_connections.mjs';

const skip = skipForMissing(anotherUserLack());

// Connects as uid 65534, sends `text` and holds the connection for a second; resolves with what it
// was answered (or why not) once it has ended.
function connectAsOtherUser(host, port, text) {
  const script = `const s = require('node:net').connect(${port}, ${JSON.stringify(host)});
let answer = '';
s.on('connect', () => s.write(${JSON.stringify(text)}));
s.on('data', (d) => (answer += d));
s.on('error', (e) => (answer += e.code));
s.on('close', () => process.stdout.write(answer || 'closed unanswered'));
setTimeout(() => s.destroy(), 1000);`;
  const child = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  return new Promise((resolve) => child.on('close', () => resolve(out)));
}

describe('a listener that takes its own user\'s connections only', { skip }, () => {
  for (const host of ['127.0.0.1', '::1']) {
    test(`on ${host}: another user's connection and request never reach the handler; this user's do`, async () => {
      const seen = [];
      const server = refuseOtherUsers(http.createServer((req, res) => {
        seen.push(req.url);
        res.end('answered');
      }));
      try {
        await new Promise((resolve, reject) => server.once('error', reject).listen(0, host, resolve));
      } catch (e) {
        if (host === '::1' && e.code === 'EADDRNOTAVAIL') return; // a loopback without ::1
        throw e;
      }
      const { port } = server.address();
      const theirs = await connectAsOtherUser(host, port, 'GET /another-user HTTP/1.1\r\nHost: x\r\n\r\n');
      const ours = await new Promise((resolve, reject) => {
        http.get({ host, port, path: '/this-user' }, (res) => {
          let body = '';
          res.on('data', (d) => (body += d)).on('end', () => resolve(body));
        }).on('error', reject);
      });
      server.close();
      assert.equal(ours, 'answered');
      assert.notEqual(theirs, 'answered');
      assert.deepEqual(seen, ['/this-user']);
    });
  }

  test('a plain net listener counts this user\'s connections only', async () => {
    let accepted = 0;
    const server = refuseOtherUsers(net.createServer((socket) => {
      accepted += 1;
      socket.on('error', () => {});
    }));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await connectAsOtherUser('127.0.0.1', port, 'x');
    const own = net.connect(port, '127.0.0.1');
    await new Promise((resolve) => own.on('connect', resolve));
    await new Promise((resolve) => setTimeout(resolve, 100));
    own.destroy();
    server.close();
    assert.equal(accepted, 1);
  });
});
