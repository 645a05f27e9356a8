// The real desktop program end to end: WebKitWebDriver launches `vorlune` under the stack's X
// display, and the test uses its embedded page the way a person would — create a stream, pick a
// window of a test program with its own tone, go live, switch to the whole screen, stop — while a
// browser viewer in the room checks the picture and the sound.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from './bounded.mjs';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import { launchChromium } from '../browsers/chromium.mjs';
import { spawnInOwnHome } from '../browsers/home.mjs';
import { startViewer } from '../viewer/lib.mjs';
import { roomParticipants, viewersInRoom } from '../viewer/native_host.mjs';
import { probeScript, watchProbe } from '../viewer/page_probe.mjs';
import { call, skipForMissing, skipOrFail } from './helpers.mjs';
import { button, ELEMENT, missingForDesktop, newSession, processStartMs, programEnv, startDriver, until, waitStudioLive, xpathString } from './desktop_webdriver.mjs';
import { LIVE_WAIT_MS } from './session_bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build');
const appBin = path.join(build, 'src/app/vorlune');
const sourceBin = path.join(build, 'tests/e2e/vorlune_test_source');
const embeddedSnapshot = path.join(build, 'src/assets/embedded_web_build');
const output = process.env.VORLUNE_TEST_OUTPUT ?? path.resolve(here, '../../output');
const app = process.env.VORLUNE_APP_URL;
const livekit = process.env.VORLUNE_LIVEKIT_URL;

const missing = missingForDesktop([appBin, sourceBin]);
const skip = skipForMissing(missing.length && `needs ${missing.join(', ')}`);

const SOURCE = { title: 'Janela de teste Vorlune', size: '960x540', tone: 440 };

async function json(method, pathname, body) {
  const { status, data } = await call(app, method, pathname, { json: body, timeoutMs: 10_000 });
  return { status, data };
}

// The test program: a window with a title of its own and a tone; resolves with its window id.
function startSource({ title, size, tone }) {
  const child = spawnInOwnHome('test-source', sourceBin, ['--title', title, '--size', size, '--tone', String(tone)], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${title}: no window within 10 s`)), 10_000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^window (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, id: Number(m[1]) });
      }
    });
    child.on('exit', (code) => reject(new Error(`${title} exited with ${code}`)));
  });
}

// Files, bytes and Brotli bytes (quality 11, window 22, as the table stores them) of a folder.
function tableFigures(dir) {
  const figures = { files: 0, bytes: 0, brotli: 0 };
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else {
        const bytes = readFileSync(p);
        figures.files += 1;
        figures.bytes += bytes.length;
        figures.brotli += zlib.brotliCompressSync(bytes, {
          params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11, [zlib.constants.BROTLI_PARAM_LGWIN]: 22, [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
        }).length;
      }
    }
  };
  walk(dir);
  return figures;
}

// The statistics cell labelled `label` on the studio page.
const cellValue = (label) => `//div[contains(@class,'cell')][span[normalize-space(.)=${xpathString(label)}]]/span[contains(@class,'value')]`;
const heading = (text) => `//h1[normalize-space(.)=${xpathString(text)}]`;
const pickerRow = (title) => `//div[@role='dialog']//button[.//span[contains(@class,'title') and normalize-space(.)=${xpathString(title)}]]`;

describe('desktop program', { skip }, () => {
  let scratch, driver, session, appPid, source, viewer;
  const shots = [];

  before(async () => {
    mkdirSync(output, { recursive: true });
    scratch = mkdtempSync(path.join(os.tmpdir(), 'vorlune-desktop-'));
    source = await startSource(SOURCE);
    driver = await startDriver({ env: programEnv(scratch) });
  });

  after(async () => {
    await viewer?.leave().catch(() => {});
    await driver?.stop(session);
    source?.child.kill('SIGKILL');
    if (scratch) rmSync(scratch, { recursive: true, force: true });
    for (const shot of shots) console.log(`# screenshot: ${shot}`);
  });

  // The program's window as the X server shows it. Not WebDriver's screenshot: WebKit takes that
  // after its next repaint, and in the non-composited mode the program uses without a GPU none comes
  // once the page has been still for a few seconds, so the request never answers.
  async function screenshot(name) {
    const file = path.join(output, `desktop-${name}.png`);
    const [window] = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(appPid)], { encoding: 'utf8', timeout: 10_000 }).trim().split('\n');
    assert.ok(window, `a visible window of the program (pid ${appPid})`);
    const png = execFileSync('import', ['-window', window, 'png:-'], { timeout: 20_000, maxBuffer: 64 << 20 });
    writeFileSync(file, png);
    shots.push(file);
    return png;
  }

  function rootScreenshot(name) {
    const file = path.join(output, `desktop-${name}-display.png`);
    try {
      execFileSync('import', ['-window', 'root', file], { timeout: 20_000, stdio: 'ignore' });
      shots.push(file);
    } catch {}
  }

  test('stream a window with its sound, switch to the whole screen, stop', { timeout: LIVE_WAIT_MS + 240_000 }, async () => {
    await json('POST', '/__test/reset');

    // Home page inside the real window: the time from the process start to its first paint.
    session = await newSession(driver, appBin).catch((e) => {
      throw new Error(`${e.message}\nWebKitWebDriver said: ${driver.stderr()}`);
    });
    [appPid] = execFileSync('pgrep', ['-P', String(driver.pid)], { encoding: 'utf8' }).trim().split('\n').map(Number);
    assert.ok(appPid, 'the driver launched the program');
    assert.equal(readFileSync(`/proc/${appPid}/comm`, 'utf8').trim(), 'vorlune');
    const startMs = processStartMs(appPid);
    await until('home heading', async () => (await session.findAll(heading('Sua tela, ao vivo por um link.')))[0], 20_000, 25);
    const headingSeenMs = Date.now();
    const paint = await session.execute(`
      const entries = performance.getEntriesByType('paint');
      const first = entries.find((e) => e.name === 'first-contentful-paint') ?? entries.find((e) => e.name === 'first-paint');
      return { origin: performance.timeOrigin, name: first?.name ?? null, at: first?.startTime ?? null, url: location.href };`);
    assert.match(paint.url, /^vorlune:\/\//, 'the page is the embedded one');
    if (paint.at !== null) console.log(`# process start to ${paint.name} of the home page: ${Math.round(paint.origin + paint.at - startMs)} ms`);
    else console.log('# first paint: the web engine gives no paint entries');
    console.log(`# process start to the home heading seen through WebDriver: ${headingSeenMs - startMs} ms (the session was asked for ${startMs - session.startedAt} ms before the process started)`);
    const table = tableFigures(existsSync(embeddedSnapshot) ? embeddedSnapshot : path.resolve(here, '../../../web/build'));
    console.log(`# embedded table: ${table.files} files, ${table.bytes} bytes, ${table.brotli} bytes as Brotli q11/lgwin22 (computed here from ${existsSync(embeddedSnapshot) ? 'the embedded copy' : 'web/build'})`);
    const home = await screenshot('home');
    assert.deepEqual([home.readUInt32BE(16), home.readUInt32BE(20)], [760, 680], 'the window is 760 by 680');

    // Create the stream; the studio opens, ready to start.
    await session.clickWhenEnabled(button('Criar transmissão'));
    await session.find(button('Iniciar transmissão'), 30_000);
    const slug = decodeURIComponent(/\/broadcast\/([^/?#]+)/.exec(await session.currentUrl())[1]);

    // The picker lists the test program's window; pick it.
    await session.click(await session.find("//button[contains(@class,'source-row')]"));
    const row = await session.find(pickerRow(SOURCE.title), 15_000);
    assert.equal(Number(await session.execute('return arguments[0].dataset.windowId', [{ [ELEMENT]: row }])), source.id);
    const listed = await Promise.all((await session.findAll("//div[@role='dialog']//span[contains(@class,'title')]")).map((e) => session.text(e)));
    assert.ok(!listed.includes('Vorlune'), `the program's own window is left out: ${JSON.stringify(listed)}`);
    await screenshot('picker');
    await session.click(row);
    await until('the chosen window shown as the source', async () => session.text(await session.find("//span[contains(@class,'source-value')]")), {
      timeoutMs: 5000,
      accept: (shown) => shown === SOURCE.title,
    });

    // Start: "No ar" and the statistics fill.
    await session.clickWhenEnabled(button('Iniciar transmissão'), 30_000);
    await waitStudioLive(session, driver);
    const filled = await until('every statistics cell filled', async () => {
      const cells = {};
      for (const label of ['FPS real', 'Resolução real', 'Fonte', 'Áudio', 'RTT']) cells[label] = await session.text(await session.find(cellValue(label), 2000));
      return cells;
    }, { timeoutMs: 30_000, intervalMs: 500, accept: (cells) => Object.values(cells).every((v) => v && v !== '\u2014') });
    assert.ok(Number(filled['FPS real']) > 0, JSON.stringify(filled));
    const [w, h] = filled['Resolução real'].split('\u00d7').map(Number);
    assert.ok(w >= 960 && h >= 540, `resolution ${filled['Resolução real']}`);

    // A viewer decodes the window at its size and hears its tone.
    const token = await json('POST', `/api/streams/${encodeURIComponent(slug)}/viewer-token`);
    assert.equal(token.status, 200, JSON.stringify(token));
    viewer = await startViewer({ url: livekit, token: token.data.token });
    const seen = await viewer.waitFor((r) => r.video?.frames > 60 && r.audio?.readings > 10, 40_000);
    assert.equal(`${seen.video.width}x${seen.video.height}`, SOURCE.size);
    assert.ok(Math.abs(seen.audio.dominantHz - SOURCE.tone) < 30, `tone: ${seen.audio.dominantHz} Hz`);
    assert.ok(seen.audio.rms > 0.01, `sound level ${seen.audio.rms}`);
    await until('one viewer shown', async () => session.text(await session.find(cellValue('Espectadores'))), { timeoutMs: 15_000, accept: (n) => n === '1' });
    await screenshot('live');
    rootScreenshot('live');

    // Switch to the whole screen: the viewer's picture becomes the display's size.
    await session.clickWhenEnabled(button('Trocar fonte'));
    await session.click(await session.find(pickerRow('Tela inteira')));
    await viewer.waitFor((r) => r.video?.width === 2560 && r.video?.height === 1440, 30_000);
    await until('the screen shown as the source', async () => session.text(await session.find(cellValue('Fonte'))), { timeoutMs: 15_000, accept: (t) => t === 'Monitor' });
    assert.equal(await session.text(await session.find(cellValue('Resolução real'))), '2560\u00d71440');
    await screenshot('live-screen');

    // Stop.
    await session.clickWhenEnabled(button('Parar transmissão'));
    await session.find(heading('Transmissão encerrada'), 30_000);
    await screenshot('ended');
    const record = await json('GET', `/api/streams/${encodeURIComponent(slug)}`);
    assert.equal(record.data?.status, 'ended');

    // The web service saw the create request, then the host token and the end notice, both with
    // the owner's bearer.
    const log = (await json('GET', '/__test/requests')).data;
    const requests = Array.isArray(log) ? log : log.requests;
    const paths = JSON.stringify(requests.map((r) => `${r.method} ${r.path} ${r.status}`));
    const index = (method, p) => requests.findIndex((r) => r.method === method && r.path === p && r.status >= 200 && r.status < 300);
    const created = index('POST', '/api/streams');
    const hostToken = index('POST', `/api/streams/${slug}/host-token`);
    const end = index('POST', `/api/streams/${slug}/end`);
    assert.ok(created >= 0 && hostToken > created && end > hostToken, paths);
    assert.deepEqual(JSON.parse(requests[created].body), { mode: 'work', audioRequested: true });
    const bearer = requests[hostToken].headers.authorization;
    assert.match(bearer ?? '', /^Bearer sha256:[0-9a-f]{16}$/, 'the log keeps a fingerprint of the secret, never the secret');
    assert.equal(requests[end].headers.authorization, bearer);
  });

  test('a refused host token shows the service\'s error in the studio and holds the start', { timeout: 120_000 }, async (t) => {
    if (!session) return skipOrFail(t, 'no window: the stream test did not start one');
    await json('POST', '/__test/reset');
    const again = await session.findAll(button('Criar outra transmissão'));
    if (again.length) await session.click(again[0]);
    await session.clickWhenEnabled(button('Criar transmissão'));
    await session.find(button('Iniciar transmissão'), 30_000);
    await json('POST', '/__test/fail', { path: '/host-token$', method: 'POST', status: 409, times: 1 });
    await session.clickWhenEnabled(button('Iniciar transmissão'), 30_000);
    const alert = await session.find("//*[@role='alert']", 30_000);
    const text = await session.text(alert);
    assert.match(text, /^Erro na transmissão\. host-token devolveu erro \(409 = já tem publisher, sala encerrada, etc\.\)/);
    await screenshot('refused');
    assert.equal((await session.findAll(heading('No ar'))).length, 0, 'not live after a refused token');

    // The studio stays on its pre-live view with the start held: the way on is a new stream.
    await session.find(heading('Pronto para transmitir'), 5000);
    const held = await session.find(button('Preparando…'), 5000);
    assert.equal(await session.enabled(held), false);
  });

  // The host leaves while live without pressing "Parar transmissão": by the title bar's close
  // button, or by SIGTERM as a session's end or a system shutdown sends it. Either way the program
  // ends the stream first (capture, room, end notice), bounded, and the viewer is told it ended.
  for (const way of ['the title bar\'s close button', 'SIGTERM']) {
    test(`closing the program while live (${way}) ends the stream for a viewer who came before the start`, { timeout: LIVE_WAIT_MS + 180_000 }, async () => {
      await json('POST', '/__test/reset');
      const home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-desktop-close-'));
      const closing = await startDriver({ env: programEnv(home) });
      const browser = await launchChromium();
      let own;
      try {
        own = await newSession(closing, appBin);
        const [pid] = execFileSync('pgrep', ['-P', String(closing.pid)], { encoding: 'utf8' }).trim().split('\n').map(Number);
        // A click that lands before the page has come to life does nothing: click again until the
        // studio opens.
        await until('the studio after a click on "Criar transmissão"', async () => {
          const url = await own.currentUrl();
          if (/\/broadcast\//.test(url)) return url;
          const [create] = await own.findAll(button('Criar transmissão'));
          if (create && (await own.enabled(create))) await own.click(create);
          return { url, create: create ? 'clicked' : 'not there' };
        }, { timeoutMs: 45_000, intervalMs: 1000, accept: (v) => typeof v === 'string' });
        await own.find(button('Iniciar transmissão'), 30_000);
        const slug = decodeURIComponent(/\/broadcast\/([^/?#]+)/.exec(await own.currentUrl())[1]);

        // The viewer opens the link first and waits in the room.
        const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
        await context.addInitScript(probeScript, 'vorlune-probe ');
        const page = await context.newPage();
        const probe = watchProbe(page);
        await page.goto(`${app}/s/${encodeURIComponent(slug)}`);
        await until('the viewer in the room', () => viewersInRoom(slug), { timeoutMs: 20_000, accept: (ids) => ids.length === 1 });

        await own.clickWhenEnabled(button('Iniciar transmissão'), 30_000);
        await waitStudioLive(own, closing);
        // Already there at the start, the viewer is counted from the first "live" on.
        await until('one viewer shown', async () => own.text(await own.find(cellValue('Espectadores'))), { timeoutMs: 10_000, accept: (n) => n === '1' });
        await probe.waitFor((r) => r.stage === 'player' && r.video?.width > 0 && !r.video.paused, 30_000, 'the picture');
        await until('a frame rate shown', async () => own.text(await own.find(cellValue('FPS real'))), { timeoutMs: 15_000, accept: (fps) => Number(fps) > 0 });

        const closedAt = Date.now();
        if (way === 'SIGTERM') process.kill(pid, 'SIGTERM');
        else {
          // The window goes while the driver still waits for the click's answer.
          await own.click(await own.find("//button[@aria-label='Fechar']")).catch((e) => {
            if (!/click: 500/.test(e.message)) throw e;
          });
        }
        const processState = () => (existsSync(`/proc/${pid}`) ? `state ${readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0]}` : 'gone');
        await until(`the program (pid ${pid}) gone`, async () => processState(), { timeoutMs: 10_000, intervalMs: 50, accept: (st) => st === 'gone' || st === 'state Z' });
        const goneMs = Date.now() - closedAt;

        const ended = await probe.waitFor((r) => r.stage === 'Transmissão encerrada', 10_000, 'the end on the viewer page');
        const endedMs = ended.at ? ended.at - closedAt : Date.now() - closedAt;
        assert.equal(ended.detail, 'O transmissor finalizou.');
        console.log(`# ${way}: the program was gone after ${goneMs} ms; the viewer read "Transmissão encerrada" after ${endedMs} ms`);
        assert.ok(goneMs < 5000, `the program took ${goneMs} ms to exit`);

        const log = (await json('GET', '/__test/requests')).data;
        const requests = Array.isArray(log) ? log : log.requests;
        const end = requests.find((r) => r.method === 'POST' && r.path === `/api/streams/${slug}/end`);
        assert.ok(end && end.status >= 200 && end.status < 300, JSON.stringify(requests.map((r) => `${r.method} ${r.path} ${r.status}`)));
        assert.equal((await json('GET', `/api/streams/${encodeURIComponent(slug)}`)).data?.status, 'ended');
        // The host left the room (an abandoned participant would stay listed for many seconds more).
        // A room-service error is not an empty room: only a room that is gone is.
        const hosts = () => roomParticipants(slug).then((all) => all.filter((p) => p.permission?.canPublish).map((p) => p.identity));
        await until('the host out of the room', hosts, { timeoutMs: 3000, intervalMs: 100, accept: (ids) => ids.length === 0 });
        await context.close();
      } finally {
        await browser.close().catch(() => {});
        await closing.stop(own);
        rmSync(home, { recursive: true, force: true });
      }
    });
  }
});
