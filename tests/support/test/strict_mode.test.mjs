// The run's strict mode: a missing part fails scripts/test.sh, named, instead of turning into quiet
// skips. scripts/test.sh runs here as a copy in a scratch tree whose set-up, build and stack
// scripts are stand-ins, so nothing real is set up, built or started; the native case runs a real
// test program of the build with a display that cannot be opened.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from './bounded.mjs';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { readOr, skipForMissing } from './helpers.mjs';

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = path.resolve(repo, process.env.VORLUNE_BUILD_DIR ?? 'build');

function put(file, text, mode = 0o644) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
  chmodSync(file, mode);
}
const script = (file, body) => put(file, `#!/usr/bin/env bash\n${body}\n`, 0o755);
const copy = (from, to, mode) => put(to, readFileSync(from), mode);

// A tree with scripts/test.sh and stand-ins for what it calls; each stand-in notes its call in
// calls.log. `leaveOut` names the files not to make.
const scratch = [];
after(() => scratch.forEach((dir) => rmSync(dir, { recursive: true, force: true })));

function scratchTree({ leaveOut = [] } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vorlune-strict-'));
  scratch.push(dir);
  mkdirSync(path.join(dir, 'scripts'));
  copy(path.join(repo, 'scripts/test.sh'), path.join(dir, 'scripts/test.sh'), 0o755);
  const note = (name) => `echo "${name} VORLUNE_BUILD_DIR=$VORLUNE_BUILD_DIR VORLUNE_REQUIRE_ALL=$VORLUNE_REQUIRE_ALL" >> "${dir}/calls.log"`;
  const files = {
    'scripts/setup.sh': () => script(path.join(dir, 'scripts/setup.sh'), note('setup')),
    // Builds nothing: the run must notice.
    'scripts/build.sh': () => script(path.join(dir, 'scripts/build.sh'), note('build')),
    // The ports are free here: the real check would see the stack of the run that runs this test.
    'scripts/stack_ports.sh': () => put(path.join(dir, 'scripts/stack_ports.sh'), 'stack_port_taken() { return 1; }\n'),
    'scripts/test_summary.sh': () => copy(path.join(repo, 'scripts/test_summary.sh'), path.join(dir, 'scripts/test_summary.sh'), 0o755),
    'scripts/npm_settings.sh': () => copy(path.join(repo, 'scripts/npm_settings.sh'), path.join(dir, 'scripts/npm_settings.sh')),
    'scripts/run_state.sh': () => copy(path.join(repo, 'scripts/run_state.sh'), path.join(dir, 'scripts/run_state.sh')),
    'scripts/process_tree.sh': () => copy(path.join(repo, 'scripts/process_tree.sh'), path.join(dir, 'scripts/process_tree.sh')),
    'tests/stack/start.sh': () => script(path.join(dir, 'tests/stack/start.sh'), note('stack-start')),
    'tests/stack/stop.sh': () => script(path.join(dir, 'tests/stack/stop.sh'), note('stack-stop')),
    'web/package.json': () => put(path.join(dir, 'web/package.json'), '{}\n'),
    'tests/support/package.json': () => put(path.join(dir, 'tests/support/package.json'), '{}\n'),
    'tests/support/bench/native_stream.bench.mjs': () => put(path.join(dir, 'tests/support/bench/native_stream.bench.mjs'), '{}\n'),
    'tests/allowed_skips.txt': () => copy(path.join(repo, 'tests/allowed_skips.txt'), path.join(dir, 'tests/allowed_skips.txt')),
  };
  for (const [file, make] of Object.entries(files)) if (!leaveOut.includes(file)) make();
  return dir;
}

async function testSh(dir, env = {}) {
  const scrubbed = { ...process.env, ...env };
  delete scrubbed.VORLUNE_REQUIRE_ALL;
  if (!('VORLUNE_BUILD_DIR' in env)) delete scrubbed.VORLUNE_BUILD_DIR;
  // Never the caller's: the copy empties its output's results, which would be the real run's.
  if (!('VORLUNE_TEST_OUTPUT' in env)) scrubbed.VORLUNE_TEST_OUTPUT = path.join(dir, 'output');
  const result = await run(path.join(dir, 'scripts/test.sh'), [], { env: scrubbed, timeout: 30_000 }).then(
    (r) => ({ code: 0, ...r }),
    (err) => err,
  );
  const calls = existsSync(path.join(dir, 'calls.log')) ? readFileSync(path.join(dir, 'calls.log'), 'utf8') : '';
  return { code: result.code, stderr: result.stderr, calls };
}

describe('scripts/test.sh in strict mode', () => {
  // Every step it needs, left out in turn: the run fails before anything starts, naming it.
  for (const missing of ['tests/stack/start.sh', 'tests/stack/stop.sh', 'scripts/build.sh', 'tests/support/package.json']) {
    test(`without ${missing} the run fails at once, naming it`, async () => {
      const { code, stderr, calls } = await testSh(scratchTree({ leaveOut: [missing] }));
      assert.notEqual(code, 0);
      assert.match(stderr, new RegExp(`test\\.sh: error: ${missing.replace(/\./g, '\\.')} is missing`));
      assert.equal(calls, '', 'nothing was set up, built or started');
    });
  }

  test('a stack script that is there but not executable fails the run like a missing one', async () => {
    const dir = scratchTree();
    chmodSync(path.join(dir, 'tests/stack/start.sh'), 0o644);
    const { code, stderr, calls } = await testSh(dir);
    assert.notEqual(code, 0);
    assert.match(stderr, /tests\/stack\/start\.sh is missing or not executable: without it the suites that need it cannot run/);
    assert.equal(calls, '');
  });

  test('a build that made nothing fails the run before the stack starts, naming the absolute build folder the steps were given', async () => {
    const dir = scratchTree();
    const { code, stderr, calls } = await testSh(dir, { VORLUNE_BUILD_DIR: 'out/relative' });
    assert.notEqual(code, 0);
    const absolute = path.join(dir, 'out/relative');
    assert.match(stderr, new RegExp(`no native build in ${absolute.replace(/[.]/g, '\\.')}`));
    assert.deepEqual(calls.trim().split('\n'), [`setup VORLUNE_BUILD_DIR=${absolute} VORLUNE_REQUIRE_ALL=1`, `build VORLUNE_BUILD_DIR=${absolute} VORLUNE_REQUIRE_ALL=1`]);
  });
});

describe('the state folder of a run of scripts/test.sh', () => {
  // A tree whose steps all pass, ctest and the suites' commands stand-ins on PATH, the summary's
  // exit status `summary`; the stack's stand-in starts by writing a log, a key and an env into the
  // state folder it is given, or fails there when `start` is 1, and its stop notes the folder it
  // was given. The run's temporary folder is `tmp`: { code, stderr, stopped (the folders stopped),
  // output (the run's output folder) }.
  async function runIn(tmp, { summary = 0, start = 0 }) {
    const dir = scratchTree();
    script(path.join(dir, 'scripts/build.sh'), 'mkdir -p "$VORLUNE_BUILD_DIR" && touch "$VORLUNE_BUILD_DIR/CTestTestfile.cmake"');
    script(path.join(dir, 'tests/stack/start.sh'), `mkdir -p "$1/logs" && echo "stack log" > "$1/logs/stack.log" && echo "keys: {APIkey: secret}" > "$1/livekit.yaml" && : > "$1/env" && exit ${start}`);
    script(path.join(dir, 'tests/stack/stop.sh'), `echo "$1" >> "${dir}/stopped"`);
    script(path.join(dir, 'scripts/test_summary.sh'), `exit ${summary}`);
    for (const tool of ['ctest', 'npx', 'npm', 'node']) script(path.join(dir, 'bin', tool), 'exit 0');
    // The results stay in the tree: the caller's VORLUNE_TEST_OUTPUT is the real run's.
    const output = path.join(dir, 'output');
    const { code, stderr } = await testSh(dir, { TMPDIR: tmp, PATH: `${path.join(dir, 'bin')}:${process.env.PATH}`, VORLUNE_TEST_OUTPUT: output });
    return { code, stderr, output, stopped: existsSync(path.join(dir, 'stopped')) ? readFileSync(path.join(dir, 'stopped'), 'utf8').trim().split('\n') : [] };
  }
  const cases = [
    { run: 'a passing run', given: {}, exits: 0, kept: false },
    { run: 'a run whose suites failed', given: { summary: 1 }, exits: 1, kept: true },
    { run: 'a run whose stack did not start', given: { start: 1 }, exits: 1, kept: true },
  ];
  for (const c of cases) {
    test(`${c.run} ${c.kept ? 'keeps the stack\'s logs in the output folder and names them, no key of it' : 'keeps no logs'}, the stack stopped, and leaves nothing in the temporary folder`, async () => {
      const tmp = mkdtempSync(path.join(os.tmpdir(), 'vorlune-test-tmp-'));
      scratch.push(tmp);
      const { code, stderr, stopped, output } = await runIn(tmp, c.given);
      assert.equal(code, c.exits, stderr);
      assert.equal(stopped.length, 1, 'the stack was stopped once');
      const [state] = stopped;
      assert.equal(path.dirname(path.dirname(state)), tmp, 'the state folder is made in a folder of the run\'s in TMPDIR');
      assert.deepEqual(readdirSync(tmp), [], 'nothing left in the temporary folder');
      const logs = path.join(output, 'stack-logs');
      if (!c.kept) {
        assert.ok(!existsSync(logs));
        assert.doesNotMatch(stderr, /kept in/);
        return;
      }
      assert.deepEqual(readdirSync(logs), ['stack.log']);
      assert.equal(readFileSync(path.join(logs, 'stack.log'), 'utf8'), 'stack log\n');
      assert.equal(stderr.trim().split('\n').at(-1), `test.sh: the stack's logs of this run are kept in ${logs}, the suites' reports in ${path.join(output, 'results')}`);
    });
  }
});

// What a suite starts, as the real ones do: a test file (this stand-in for `npm test`), a browser
// below it, a driver in a session of its own whose parent has gone, a scratch folder in TMPDIR,
// and a process deaf to SIGTERM (a server waiting for its clients). The stack's stand-in starts a
// part in a session of its own, as start.sh does; its stop notes which of the suite's processes
// still ran.
describe('scripts/test.sh stopped by a signal while a suite runs', { timeout: 120_000 }, () => {
  const running = (pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(') ') + 2)[0] !== 'Z';
    } catch {
      return false;
    }
  };
  const ways = [
    { how: 'SIGTERM to test.sh alone', signal: 'SIGTERM', group: false },
    { how: 'SIGHUP to test.sh alone', signal: 'SIGHUP', group: false },
    { how: 'SIGINT to test.sh alone', signal: 'SIGINT', group: false },
    { how: 'Ctrl-C (SIGINT to its process group)', signal: 'SIGINT', group: true },
  ];
  for (const { how, signal, group } of ways) {
    test(`${how}: it ends every process the suite started, then the stack, keeps the logs, says where, exits as killed by ${signal} and leaves nothing in the temporary folder`, async (t) => {
      const dir = scratchTree();
      const out = path.join(dir, 'out');
      mkdirSync(out);
      const tmp = mkdtempSync(path.join(os.tmpdir(), 'vorlune-test-tmp-'));
      scratch.push(tmp);
      script(path.join(dir, 'scripts/build.sh'), 'mkdir -p "$VORLUNE_BUILD_DIR" && touch "$VORLUNE_BUILD_DIR/CTestTestfile.cmake"');
      script(path.join(dir, 'tests/stack/start.sh'), `mkdir -p "$1/logs" "$1/pids" && echo "stack log" > "$1/logs/stack.log" && : > "$1/env"
setsid sleep 600 </dev/null >/dev/null 2>&1 &
echo $! > "$1/pids/part.pid"
echo $! > "${out}/part.pid"`);
      script(path.join(dir, 'tests/stack/stop.sh'), `for pid in $(cat "${out}/suite.pids"); do [ ! -e /proc/$pid ] || grep -q '^State:.Z' /proc/$pid/status || echo "$pid"; done > "${out}/running-at-stop"
for f in "$1"/pids/*.pid; do [ -e "$f" ] && kill -TERM -- "-$(cat "$f")" && rm "$f"; done
echo "$1" >> "${out}/stopped"`);
      for (const tool of ['ctest', 'npx', 'node']) script(path.join(dir, 'bin', tool), 'exit 0');
      script(path.join(dir, 'bin/npm'), `mkdir "$TMPDIR/vorlune-a-tests-scratch-XXXXXX"
echo $$ >> "${out}/suite.pids"
sleep 600 & echo $! >> "${out}/suite.pids"
(setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! >> "${out}/suite.pids")
sh -c 'trap "" TERM; echo $$ >> "${out}/suite.pids"; while :; do sleep 0.2; done' &
sleep 0.5
touch "${out}/suite.up"
wait`);
      const env = { ...process.env, TMPDIR: tmp, PATH: `${path.join(dir, 'bin')}:${process.env.PATH}`, VORLUNE_TEST_OUTPUT: path.join(dir, 'output') };
      delete env.VORLUNE_REQUIRE_ALL;
      delete env.VORLUNE_BUILD_DIR;
      const child = spawn(path.join(dir, 'scripts/test.sh'), [], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
      let stderr = '';
      child.stdout.resume();
      child.stderr.on('data', (d) => (stderr += d));
      const exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, sig })));
      const pids = () => [...readFileSync(path.join(out, 'suite.pids'), 'utf8').trim().split('\n').map(Number), Number(readFileSync(path.join(out, 'part.pid'), 'utf8'))];
      t.after(() => {
        for (const pid of existsSync(path.join(out, 'suite.pids')) ? pids() : []) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {}
        }
      });
      for (const deadline = Date.now() + 30_000; !existsSync(path.join(out, 'suite.up')); await new Promise((r) => setTimeout(r, 100))) {
        assert.ok(Date.now() < deadline && child.exitCode === null, `the suite up within 30 s; test.sh said:\n${stderr}`);
      }
      const started = pids();
      assert.equal(started.filter(running).length, 5, 'the suite\'s four processes and the stack\'s part run');
      process.kill(group ? -child.pid : child.pid, signal);
      const { code, sig } = await exited;
      assert.deepEqual(started.filter(running), [], `nothing of the suite or the stack runs once test.sh has ended; it said:\n${stderr}`);
      assert.equal(readOr(path.join(out, 'running-at-stop')), '', 'the suite had ended before the stack stopped');
      assert.equal(readOr(path.join(out, 'stopped')).trim().split('\n').length, 1, 'the stack stopped once');
      assert.equal(sig, null);
      assert.equal(code, 128 + os.constants.signals[signal], stderr);
      assert.match(stderr, new RegExp(`^test\\.sh: stopped by ${signal}: ending the tests, what they started and the stack$`, 'm'));
      assert.match(stderr, /^test\.sh: still running 5 s after SIGTERM, killed: \d+ \(sh\)/m, 'the one deaf to SIGTERM is named');
      const logs = path.join(dir, 'output/stack-logs');
      assert.equal(readOr(path.join(logs, 'stack.log')), 'stack log\n');
      assert.equal(stderr.trim().split('\n').at(-1), `test.sh: the stack's logs of this run are kept in ${logs}, the suites' reports in ${path.join(dir, 'output/results')}`);
      assert.deepEqual(readdirSync(tmp), [], 'nothing left in the temporary folder');
    });
  }
});

describe('the summary of a run', () => {
  // ctest's JUnit report as ctest writes it (a DISABLED test: status "disabled", output "Disabled").
  const junit = (cases) =>
    `<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)"\n\ttests="${cases.length}"\n\tfailures="${cases.filter((c) => c.status === 'fail').length}"\n\tdisabled="${cases.filter((c) => c.status === 'disabled').length}"\n\tskipped="${cases.filter((c) => c.status === 'notrun').length}"\n\t>\n` +
    cases
      .map((c) => `\t<testcase name="${c.name}" classname="${c.name}" time="0" status="${c.status}">\n${c.status === 'notrun' ? '\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n' : ''}\t\t<system-out>${c.status === 'disabled' ? 'Disabled' : (c.out ?? '')}\n</system-out>\n\t</testcase>\n`)
      .join('') +
    '</testsuite>\n';
  // Vitest's JSON report of one file whose cases have these statuses ("passed", "failed", "skipped", "todo").
  const vitestJson = (statuses) => {
    const count = (...of) => statuses.filter((st) => of.includes(st)).length;
    const assertionResults = statuses.map((status, i) => ({ ancestorTitles: ['page'], fullName: `page case ${i + 1}`, status, title: `case ${i + 1}`, failureMessages: [] }));
    return JSON.stringify({
      numTotalTests: statuses.length, numPassedTests: count('passed'), numFailedTests: count('failed'), numPendingTests: count('skipped'), numTodoTests: count('todo'),
      testResults: [{ assertionResults, status: count('failed') ? 'failed' : 'passed', message: '', name: path.join(repo, 'web/tests/browser/page.test.ts') }],
    });
  };
  const passed = (n) => Array(n).fill('passed');
  const tap = (lines, { pass, fail }) => `TAP version 13\n${lines.join('\n')}\n1..${lines.length}\n# tests ${pass + fail}\n# suites 1\n# pass ${pass}\n# fail ${fail}\n# cancelled 0\n# skipped 0\n# todo 0\n`;
  const allowed = 'allowed on this kind of machine: this machine has the NVIDIA driver';

  function results({ cases, unit = passed(5), browser = [...passed(7), 'failed', 'failed'], node }) {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'vorlune-results-'));
    scratch.push(dir);
    writeFileSync(path.join(dir, 'ctest.xml'), junit(cases));
    writeFileSync(path.join(dir, 'vitest-unit.json'), vitestJson(unit));
    writeFileSync(path.join(dir, 'vitest-browser.json'), vitestJson(browser));
    writeFileSync(path.join(dir, 'node.tap'), node);
    return dir;
  }
  const summary = (dir) =>
    run(path.join(repo, 'scripts/test_summary.sh'), [dir], { cwd: repo }).then(
      (r) => ({ code: 0, stdout: r.stdout }),
      (err) => ({ code: err.code, stdout: err.stdout }),
    );
  const rowOf = (stdout, suite) => stdout.split('\n').find((l) => l.startsWith(suite))?.slice(suite.length).trim().split(/\s+/);

  test('counts what each suite ran, skipped and failed, a skipped node:test suite as one skip', async () => {
    const dir = results({
      cases: [{ name: 'A.Ran', status: 'run' }, { name: 'A.Failed', status: 'fail' }, { name: 'Cuda.Driver', status: 'notrun', out: `[  SKIPPED ] ${allowed}` }],
      node: tap(['ok 1 - runs', 'not ok 2 - breaks', `ok 3 - viewer page in Firefox # SKIP ${allowed}`], { pass: 1, fail: 1 }),
    });
    const { code, stdout } = await summary(dir);
    assert.equal(code, 0, stdout);
    assert.deepEqual(rowOf(stdout, 'native (ctest)'), ['2', '1', '1']);
    assert.deepEqual(rowOf(stdout, 'web unit (vitest)'), ['5', '0', '0']);
    assert.deepEqual(rowOf(stdout, 'web browser (vitest)'), ['9', '0', '2']);
    assert.deepEqual(rowOf(stdout, 'browser/e2e (node:test)'), ['2', '1', '1']);
  });

  // Every kind of case that did not run is counted as skipped in its suite's row, and fails the run,
  // named, unless it gives an allowed reason; a DISABLED ctest test and a Vitest skip or todo never
  // can (their reports carry no reason).
  const ran = { cases: [{ name: 'A.Ran', status: 'run' }], node: tap(['ok 1 - runs'], { pass: 1, fail: 0 }) };
  const notRun = [
    { kind: 'a ctest DISABLED test', suite: 'native (ctest)', row: ['1', '1', '0'],
      input: { ...ran, cases: [{ name: 'A.Ran', status: 'run' }, { name: 'Capture.DISABLED_Slow', status: 'disabled' }] },
      named: /native tests skipped or disabled without an allowed reason:\n\s+Capture\.DISABLED_Slow \(DISABLED\)/ },
    { kind: 'a skipped ctest test', suite: 'native (ctest)', row: ['1', '1', '0'],
      input: { ...ran, cases: [{ name: 'A.Ran', status: 'run' }, { name: 'Windows.X11Windows.Lists', status: 'notrun', out: '[  SKIPPED ] no window manager on DISPLAY' }] },
      named: /native tests skipped or disabled without an allowed reason:\n\s+Windows\.X11Windows\.Lists\n/ },
    { kind: 'a skipped ctest test with an allowed reason', suite: 'native (ctest)', row: ['1', '1', '0'], allowed: true,
      input: { ...ran, cases: [{ name: 'A.Ran', status: 'run' }, { name: 'Cuda.Driver', status: 'notrun', out: `[  SKIPPED ] ${allowed}` }] } },
    { kind: 'a Vitest skip', suite: 'web browser (vitest)', row: ['2', '1', '0'],
      input: { ...ran, browser: ['passed', 'skipped', 'passed'] },
      named: /web browser tests skipped without an allowed reason \(a Vitest report carries none\):\n\s+web\/tests\/browser\/page\.test\.ts > page case 2 \(skipped\)/ },
    { kind: 'a Vitest todo', suite: 'web unit (vitest)', row: ['1', '1', '0'],
      input: { ...ran, unit: ['todo', 'passed'] },
      named: /web unit tests skipped without an allowed reason \(a Vitest report carries none\):\n\s+web\/tests\/browser\/page\.test\.ts > page case 1 \(todo\)/ },
    { kind: 'a node:test skip', suite: 'browser/e2e (node:test)', row: ['1', '1', '0'],
      input: { ...ran, node: tap(['ok 1 - runs', 'ok 2 - local stack # SKIP the local stack is not running'], { pass: 1, fail: 0 }) },
      named: /node:test skips and todos without an allowed reason:\n\s+local stack # SKIP the local stack is not running/ },
    { kind: 'a node:test skip with an allowed reason', suite: 'browser/e2e (node:test)', row: ['1', '1', '0'], allowed: true,
      input: { ...ran, node: tap(['ok 1 - runs', `ok 2 - viewer page in Firefox # SKIP ${allowed}`], { pass: 1, fail: 0 }) } },
    { kind: 'a node:test todo', suite: 'browser/e2e (node:test)', row: ['1', '2', '0'],
      input: { ...ran, node: tap(['ok 1 - runs', 'ok 2 - later # TODO not written yet', '    not ok 1 - a failing one # TODO'], { pass: 1, fail: 0 }) },
      named: /node:test skips and todos without an allowed reason:\n\s+later # TODO not written yet\n\s+a failing one # TODO/ },
    { kind: 'a node:test todo with an allowed reason', suite: 'browser/e2e (node:test)', row: ['1', '1', '0'], allowed: true,
      input: { ...ran, node: tap(['ok 1 - runs', `ok 2 - later # TODO ${allowed}`], { pass: 1, fail: 0 }) } },
  ];
  for (const { kind, suite, row, input, named, allowed: isAllowed } of notRun) {
    test(`${kind} is counted as skipped and ${isAllowed ? 'passes' : 'fails the summary, named'}`, async () => {
      const { code, stdout } = await summary(results({ browser: passed(2), ...input }));
      assert.deepEqual(rowOf(stdout, suite), row, stdout);
      if (isAllowed) assert.equal(code, 0, stdout);
      else {
        assert.notEqual(code, 0, stdout);
        assert.match(stdout, named);
      }
    });
  }

  test('a suite without a report fails the summary', async () => {
    const dir = results({ cases: [{ name: 'A.Ran', status: 'run' }], node: tap(['ok 1 - runs'], { pass: 1, fail: 0 }) });
    writeFileSync(path.join(dir, 'node.tap'), '');
    const { code, stdout } = await summary(dir);
    assert.notEqual(code, 0);
    assert.match(rowOf(stdout, 'browser/e2e (node:test)').join(' '), /no report/);
  });
});

// A display that is set but cannot be opened: in strict mode every display case fails, naming it;
// without it, they skip.
const windowsTests = path.join(buildDir, 'src/publisher/windows/vorlune_windows_tests');
describe('a native display suite with a display that cannot be opened', { skip: skipForMissing(!existsSync(windowsTests) && `${windowsTests} (build first)`) }, () => {
  const cases = [
    { strict: '1', exits: 1, shows: /the X display :987 \(DISPLAY\) cannot be opened/, result: /\[  FAILED  \] AppWindowList\.LeavesOutOnlyTheShellsMainWindow/ },
    { strict: undefined, exits: 0, shows: /the X display :987 \(DISPLAY\) cannot be opened/, result: /\[  SKIPPED \] AppWindowList\.LeavesOutOnlyTheShellsMainWindow/ },
  ];
  for (const c of cases) {
    test(`with VORLUNE_REQUIRE_ALL=${c.strict ?? '(unset)'} it exits ${c.exits}, naming the display`, async () => {
      const env = { ...process.env, DISPLAY: ':987' };
      if (c.strict) env.VORLUNE_REQUIRE_ALL = c.strict;
      else delete env.VORLUNE_REQUIRE_ALL;
      const result = await run(windowsTests, ['--gtest_filter=AppWindowList.*:X11Windows.*'], { env, timeout: 30_000 }).then(
        (r) => ({ code: 0, ...r }),
        (err) => err,
      );
      assert.equal(result.code, c.exits, result.stdout);
      assert.match(result.stdout, c.shows);
      assert.match(result.stdout, c.result);
    });
  }
});
