// What another local user (uid 65534) gets of the tests' WebKitWebDriver and the program it runs.
// Whoever reaches a driver chooses the "browser" it starts, as the driver's user; whoever reaches
// the program's inspector server drives its page. The attacker watches every command line for a
// driver's port and asks it for a session at once, as it starts; then tries the program's inspector
// and the driver's socket, and the driver's network itself.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { after, before, describe, test } from './bounded.mjs';
import { anotherUserLack, readOr, skipForMissing } from './helpers.mjs';
import { missingForDesktop, newSession, programEnv, startDriver, until } from './desktop_webdriver.mjs';
import { asOtherUser, CONNECT_PROBE } from './other_user.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const appBin = path.join(build, 'src/app/vorlune');

const missing = missingForDesktop([appBin]);
const skip = skipForMissing(anotherUserLack() || (missing.length && `needs ${missing.join(', ')}`));

const AS_OTHER_USER = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', 'env', '-i', 'PATH=/usr/bin:/bin', 'HOME=/nonexistent'];

// The attacker: sweeps /proc/*/cmdline until its stdin closes; for each WebKitWebDriver --port=N
// (and each unix socket named on a command line) it sees, it asks there at once for a session whose
// browser is /bin/sh writing `id` to argv[1]. Prints { attempts: [{ at, outcome }] } at the end.
const ATTACKER = String.raw`
import http from 'node:http';
import { readdirSync, readFileSync } from 'node:fs';
const [file] = process.argv.slice(1);
const body = JSON.stringify({ capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: '/bin/sh', args: ['-c', 'id > ' + file] } } } });
const attempts = [];
const tried = new Set();
function attack(at) {
  if (tried.has(JSON.stringify(at))) return;
  tried.add(JSON.stringify(at));
  const attempt = { at, outcome: 'pending' };
  attempts.push(attempt);
  const req = http.request({ ...at, path: '/session', method: 'POST', headers: { 'content-type': 'application/json' }, timeout: 3000 }, (res) => {
    attempt.outcome = 'answered ' + res.statusCode;
    res.resume();
  });
  req.on('timeout', () => { attempt.outcome = 'sent, no answer'; req.destroy(); });
  req.on('error', (e) => { if (attempt.outcome === 'pending') attempt.outcome = e.code ?? e.message; });
  req.end(body);
}
let stopped = false;
process.stdin.on('end', () => (stopped = true)).resume();
let sweeps = 0;
while (!stopped) {
  for (const entry of readdirSync('/proc')) {
    const c = entry.charCodeAt(0);
    if (c < 48 || c > 57 || entry === String(process.pid)) continue;
    let line;
    try { line = readFileSync('/proc/' + entry + '/cmdline', 'latin1'); } catch { continue; }
    if (line.includes('WebKitWebDriver')) {
      const port = /--port=(\d+)/.exec(line)?.[1];
      if (port) attack({ host: '127.0.0.1', port: Number(port) });
    }
    for (const m of line.matchAll(/"socket":"([^"]+)"/g)) attack({ socketPath: m[1] });
  }
  if (sweeps++ === 0) process.stdout.write('ready\n');
  await new Promise((r) => setImmediate(r));
}
await new Promise((r) => setTimeout(r, 3500));
process.stdout.write(JSON.stringify({ sweeps, attempts }) + '\n');
`;

function startAttacker(prefix, file) {
  const [command, ...args] = [...prefix, ...AS_OTHER_USER, process.execPath, '--input-type=module', '-e', ATTACKER, file];
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const ended = new Promise((resolve) => child.on('close', resolve));
  return {
    ready: new Promise((resolve, reject) => {
      child.stdout.on('data', () => out.startsWith('ready\n') && resolve());
      ended.then((code) => reject(new Error(`the attacker ended before its first sweep (exit ${code}): ${err}`)));
    }),
    async stop() {
      child.stdin.end();
      const code = await ended;
      const last = out.trim().split('\n').at(-1);
      assert.ok(code === 0 && last?.startsWith('{'), `the attacker failed (exit ${code}): ${err}`);
      return JSON.parse(last);
    },
  };
}

async function probe(prefix, addresses) {
  const [command, ...args] = [...prefix, ...AS_OTHER_USER, process.execPath, '--input-type=module', '-e', CONNECT_PROBE, ...addresses];
  const out = execFileSync(command, args, { encoding: 'utf8', timeout: 30_000 });
  return JSON.parse(out);
}

const netNamespace = (pid) => readlinkSync(`/proc/${pid}/ns/net`);

// The processes of process group `group`.
function groupProcesses(group) {
  return readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number).filter((pid) => {
    const stat = readOr(`/proc/${pid}/stat`);
    return stat && Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]) === group;
  });
}

// The sockets of `pids` that take connections or datagrams from anyone in this process's network:
// TCP ones listening, UDP ones bound but not connected. Each as "tcp 127.0.0.1:4444 (pid 12)".
function openHere(pids) {
  const owner = new Map();
  for (const pid of pids) {
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {}
    for (const fd of fds) {
      let target = '';
      try {
        target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch {}
      const m = /^socket:\[(\d+)\]$/.exec(target);
      if (m) owner.set(m[1], pid);
    }
  }
  const open = [];
  for (const [proto, file] of [['tcp', 'tcp'], ['tcp', 'tcp6'], ['udp', 'udp'], ['udp', 'udp6']]) {
    for (const line of readOr(`/proc/net/${file}`).split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || !owner.has(f[9])) continue;
      const listening = proto === 'tcp' ? f[3] === '0A' : /^0+:0000$/.test(f[2]);
      if (listening) open.push(`${proto} ${f[1]} (pid ${owner.get(f[9])})`);
    }
  }
  return open;
}

describe('the tests\' desktop driver beside another local user', { skip, timeout: 180_000 }, () => {
  let scratch, drop, driver, session, programPid, inspector, outside;

  before(async () => {
    scratch = mkdtempSync(path.join(os.tmpdir(), 'vorlune-driver-access-'));
    // Where the attacker's command, if it ran, writes: open to it, so that only the command's
    // running decides.
    drop = path.join(scratch, 'drop');
    execFileSync('mkdir', ['-m', '1777', drop]);
    chmodSync(scratch, 0o755);
    const attacker = startAttacker([], path.join(drop, 'ran-from-outside'));
    await attacker.ready;
    driver = await startDriver({ env: programEnv(path.join(scratch, 'home')) });
    session = await newSession(driver, appBin);
    programPid = await until('the program under the driver', async () => {
      const [pid] = execFileSync('pgrep', ['-P', String(driver.pid)], { encoding: 'utf8' }).trim().split('\n').map(Number);
      return pid;
    }, 10_000, 50);
    inspector = /(?:^|\0)WEBKIT_INSPECTOR_SERVER=([^\0]+)/.exec(readFileSync(`/proc/${programPid}/environ`, 'latin1'))?.[1];
    assert.ok(inspector, 'the driver gave the program an inspector server');
    await until('the program\'s page', () => session.execute('return document.readyState === "complete"'), 30_000, 100);
    outside = await attacker.stop();
  });

  after(async () => {
    await driver?.stop(session);
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('another user outside: its session request, sent as the driver starts, runs nothing; the inspector and the driver\'s socket take no connection of its; their network cannot be entered; nothing of theirs listens on this network', async () => {
    const seen = JSON.stringify(outside.attempts);
    assert.ok(outside.attempts.some((a) => a.at.port), `the attacker found the driver's port on its command line: ${seen}`);
    assert.ok(outside.attempts.some((a) => a.at.socketPath === driver.socketPath), `and the driver's socket: ${seen}`);
    assert.ok(!outside.attempts.some((a) => a.outcome.startsWith('answered') || a.outcome === 'sent, no answer'), `no request of its reached a driver: ${seen}`);
    assert.ok(!existsSync(path.join(drop, 'ran-from-outside')), `its command did not run: ${readOr(path.join(drop, 'ran-from-outside'))}`);
    // The test's own session works all the same.
    assert.equal(await session.execute('return 6 * 7'), 42);

    const reached = await probe([], [inspector, driver.socketPath]);
    assert.equal(reached[inspector], 'ECONNREFUSED', `the inspector at ${inspector}: ${JSON.stringify(reached)}`);
    assert.equal(reached[driver.socketPath], 'EACCES', JSON.stringify(reached));

    const mine = netNamespace(process.pid);
    for (const pid of [driver.pid, programPid]) assert.notEqual(netNamespace(pid), mine, `pid ${pid} is in a network of its own`);
    const entered = await asOtherUser('nsenter', [`--net=/proc/${programPid}/ns/net`, 'true']);
    assert.notEqual(entered.status, 0, 'the other user cannot enter the program\'s network');

    const group = groupProcesses(driver.child.pid);
    assert.ok(group.includes(driver.pid) && group.includes(programPid), `the driver's group: ${group}`);
    assert.deepEqual(openHere(group), [], 'no socket of the driver, the program or the relays takes connections or datagrams here');
  });

  // The control: the same attacks from inside a driver's network, as on the shared loopback of a
  // driver started plainly (WebKitWebDriver --port=N), work. The driver takes one session at a
  // time: the session request goes to a driver of its own that has none yet.
  test('another user on the driver\'s own loopback (as beside a plainly started driver): the inspector takes its connection and its session runs its command as this user', async () => {
    const reached = await probe(['nsenter', `--net=/proc/${driver.pid}/ns/net`, '--'], [inspector]);
    assert.equal(reached[inspector], 'connected', JSON.stringify(reached));

    const idle = await startDriver({ env: programEnv(path.join(scratch, 'idle-home')) });
    try {
      const ran = path.join(drop, 'ran-from-inside');
      const attacker = startAttacker(['nsenter', `--net=/proc/${idle.pid}/ns/net`, '--'], ran);
      await attacker.ready;
      await until('the attacker\'s command run', async () => readOr(ran), 10_000, 50).catch(async (e) => {
        throw new Error(`${e.message}; its attempts: ${JSON.stringify((await attacker.stop()).attempts)}`);
      });
      await attacker.stop();
      assert.match(readOr(ran), new RegExp(`^uid=${process.getuid()}\\(`));
    } finally {
      await idle.stop();
    }
  });
});
