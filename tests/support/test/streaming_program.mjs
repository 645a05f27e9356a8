// Takes the place of build/src/app/vorlune in a checkout that scripts/run.sh runs: launches the
// real program (RUN_TEST_REAL_PROGRAM) through WebKitWebDriver, in this process group as run.sh's
// program is in the terminal's, has its page start a stream on the run's own stack whose room join
// waits on a LiveKit that never answers, and waits for the program's end. What the test sends the
// group as Ctrl-C reaches the real program; this script and the driver ignore it. It writes to
// RUN_TEST_OUT: app.env (its environment), app.up once the join waits, app.join-at-ctrl-c
// ("waiting" when the join still waited at the first Ctrl-C, else "over"), app.status ("exit 0": how
// the program ended), app.requests (the stand-in's request log once the program has ended, while
// the stack still runs); then it ends with the program's status.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { TEST_SECRET_HEADER } from '../standin/app.mjs';
import { request } from './bounded.mjs';
import { newSession, programEnv, silentListener, startDriver, until } from './desktop_webdriver.mjs';
import { readEnv } from './helpers.mjs';

const out = process.env.RUN_TEST_OUT;
const note = (file, text) => writeFileSync(path.join(out, file), text);
let silent = null;
let ctrlC = false;
process.on('SIGINT', () => {
  if (!ctrlC) note('app.join-at-ctrl-c', silent?.accepted() > 0 ? 'waiting\n' : 'over\n');
  ctrlC = true;
});
// run.sh hands the program none of the stack's settings: the stand-in's address and test secret
// come from the run's state folder, as the test's own.
const stack = readEnv(path.join(process.env.RUN_TEST_STATE, 'env'));
const app = stack.VORLUNE_APP_URL;
note('app.env', Object.entries(process.env).map(([k, v]) => `${k}=${v}`).join('\n') + '\n');

async function service(method, pathname, body) {
  const headers = { [TEST_SECRET_HEADER]: stack.VORLUNE_STANDIN_TEST_SECRET, ...(body ? { 'content-type': 'application/json' } : {}) };
  return (await request(app + pathname, { method, headers, body: body ? JSON.stringify(body) : undefined, timeoutMs: 10_000 })).data;
}

silent = await silentListener();

const home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-run-program-'));
const status = path.join(out, 'app.status');
const recorder = path.join(home, 'vorlune');
// The recorder lets the terminal's Ctrl-C pass it by; the program it runs handles its own, so it
// starts with INT's default action (a signal ignored at its start the program leaves ignored).
writeFileSync(recorder, `#!/bin/sh\ntrap '' INT\nenv --default-signal=INT "${process.env.RUN_TEST_REAL_PROGRAM}" "$@" 2>"${path.join(out, 'app.stderr')}"\necho "exit $?" > "${status}"\n`);
chmodSync(recorder, 0o755);

let code = 1;
let driver;
try {
  driver = await startDriver({ env: programEnv(home), reach: [silent.url, app], ownGroup: false, ignoreInterrupt: true });
  driver.child.stderr.pipe(process.stderr);
  const session = await newSession(driver, recorder);
  await until('the bridge on the page', () => session.execute('return !!window.__VORLUNE_SHELL__'), 30_000, 100);
  const stream = await service('POST', '/api/streams', { mode: 'work', audioRequested: true });
  const args = { slug: stream.slug, owner_secret: stream.ownerSecret, app_url: app, livekit_url: silent.url, fps: 30, degradation: 'maintain-resolution', window_id: null, max_bitrate_bps: 2_000_000 };
  await session.execute("window.__VORLUNE_SHELL__.invoke('start_stream', { args: arguments[0] });", [args]);
  await until('the host token issued and the join under way', async () => {
    const log = await service('GET', '/__test/requests');
    return log.some((r) => r.path === `/api/streams/${stream.slug}/host-token` && r.status === 200) && silent.accepted() > 0;
  }, 20_000, 50);
  note('app.up', `${stream.slug}\n`);
  await until('the program ended', async () => existsSync(status), 60_000, 20);
  note('app.requests', JSON.stringify(await service('GET', '/__test/requests')));
  code = readFileSync(status, 'utf8').trim() === 'exit 0' ? 0 : 1;
} catch (e) {
  console.error(`streaming program: ${e.message}`);
} finally {
  await driver?.stop();
  silent.close();
  rmSync(home, { recursive: true, force: true });
}
process.exit(code);
