// The native stream shares the desktop's cores: on two cores, already taken by two busy loops, a
// 1920×1080 60 fps stream of the software path (capture, encoding, sound, sending) still leaves
// the programs beside it their share. This process, the stream, the window it captures, the busy
// loops and a new window all run on the same two cores (the children inherit this process's
// affinity). The waits are bounds for a stuck program, not speed targets: a stream whose threads
// took real-time scheduling (as libwebrtc's do, where the process may) leaves the others the
// kernel's few per cent.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import readline from 'node:readline';

import { spawnInOwnHome } from '../browsers/home.mjs';
import { startCpuLoad } from '../bench/cpu_load.mjs';
import { nativeBinaries, startDriver, startSource } from '../bench/native_driver.mjs';
import { after, before, describe, step, test, timeLeft } from './bounded.mjs';
import { call, nativeDriverLack, skipForMissing, testRouteHeaders, until, within } from './helpers.mjs';

const build = process.env.VORLUNE_BUILD_DIR;
const bins = build && nativeBinaries(build);
const app = process.env.VORLUNE_APP_URL;
const livekit = process.env.VORLUNE_LIVEKIT_URL;

const skip = skipForMissing(nativeDriverLack(bins, ['/usr/bin/taskset', '/usr/bin/xprop']));

// The CPUs a process may run on, as the kernel lists them ("2-3", "2,3").
const allowedCpus = (pid = 'self') => /^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
function cpuList(text) {
  return text.split(',').flatMap((part) => {
    const [from, to = from] = part.split('-').map(Number);
    return Array.from({ length: to - from + 1 }, (_, i) => from + i);
  });
}

// Threads of `pid` off SCHED_OTHER, as "tid name: policy" (policy: field 41 of the thread's stat).
function raisedThreads(pid) {
  const raised = [];
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    let stat;
    try {
      stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const policy = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[38]);
    if (policy !== 0) raised.push(`${tid} ${name}: policy ${policy}`);
  }
  return raised;
}

async function post(pathname, body) {
  const { status, data } = await call(app, 'POST', pathname, { json: body, headers: testRouteHeaders() });
  assert.ok(status >= 200 && status < 300, `${pathname}: ${status} ${JSON.stringify(data)}`);
  return data;
}

// A new X client: maps a window of its own and prints its id.
function mapWindow(title) {
  const child = spawnInOwnHome('new-window', bins.source, ['--title', title, '--size', '320x240', '--silent'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const id = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^window (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code, signal) => reject(new Error(`${title} exited (${code ?? signal}) before its window was mapped`)));
  });
  return { child, id };
}

const xprop = (id, property, timeoutMs) =>
  new Promise((resolve, reject) =>
    execFile('xprop', ['-id', String(id), property], { timeout: timeoutMs }, (err, stdout, stderr) => (err ? reject(new Error(`xprop: ${err.signal ?? err.code} ${stderr}`)) : resolve(stdout))),
  );

describe('a 1080p60 native stream on two busy cores', { skip }, () => {
  const mask = allowedCpus();
  const pair = cpuList(mask).slice(-2).join(',');
  let load, source, driver, window;
  before(() => {
    execFileSync('taskset', ['-a', '-p', '-c', pair, String(process.pid)], { stdio: 'ignore' });
  });
  after(async () => {
    window?.child.kill('SIGKILL');
    await driver?.stop();
    source?.stop();
    await load?.stop();
    execFileSync('taskset', ['-a', '-p', '-c', mask, String(process.pid)], { stdio: 'ignore' });
  });

  test('leaves a new window beside it its share of the cores', { timeout: 360_000 }, async (t) => {
    load = startCpuLoad(2);
    source = await step('the captured window', () => startSource(bins.source, { title: 'Vorlune busy cores', width: 1920, height: 1080, fps: 60 }));
    const stream = await post('/api/streams', { mode: 'work', audioRequested: true });
    driver = startDriver(bins.driver);
    const started = await driver.call('start_stream', {
      args: { slug: stream.slug, owner_secret: stream.ownerSecret, app_url: app, livekit_url: livekit, fps: 60, degradation: 'maintain-resolution', window_id: source.id, max_bitrate_bps: 8_000_000 },
    }, 60_000);
    assert.equal(started.ok, true, JSON.stringify(started));
    const live = await driver.waitFor((s) => s.state === 'live' || s.state === 'error', 60_000);
    assert.equal(live.state, 'live', live.error);
    // Encoding runs: the sender's frame count grows.
    const encoded = async () => (await driver.call('sender_stats', {}, 30_000)).value?.framesEncoded ?? 0;
    const first = await until('the first encoded frames', encoded, { timeoutMs: 60_000, intervalMs: 500, accept: (n) => n > 0 });
    await until('the encoder going on', encoded, { timeoutMs: 60_000, intervalMs: 500, accept: (n) => n >= first + 30 });
    for (const [what, pid] of [['the stream', driver.pid], ['the captured window', source.child.pid], ['a busy loop', load.pids[0]], ['a busy loop', load.pids[1]]]) {
      assert.equal(allowedCpus(pid), allowedCpus(), `${what} (pid ${pid}) runs on this test's cores`);
    }

    await t.test('every thread of the streaming program runs at normal priority', () => {
      assert.deepEqual(raisedThreads(driver.pid), []);
    });

    await t.test('a new window maps and answers a property request', async () => {
      const title = 'Vorlune busy cores, new window';
      window = mapWindow(title);
      const id = await within('the new window mapped', window.id, 60_000);
      const name = await step('xprop\'s answer', () => xprop(id, 'WM_NAME', timeLeft(30_000)));
      assert.match(name, new RegExp(`"${title}"`));
    });

    assert.equal((await driver.call('stop_stream', {}, 30_000)).ok, true);
    await driver.waitFor((s) => s.state === 'ended', 30_000);
  });
});
