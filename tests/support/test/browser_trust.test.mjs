// The local CA (tests/stack/tls.sh) and its way into and out of this user's browsers
// (scripts/browser-trust.sh), on throw-away homes and tool folders with the real openssl and
// certutil. What a browser then does with it is watch_link.test.mjs's part.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { FIREFOX, makeProfileWithFirefox } from '../browsers/firefox.mjs';
import { skipForMissing } from './helpers.mjs';

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const tlsScript = path.join(repo, 'tests/stack/tls.sh');
const trustScript = path.join(repo, 'scripts/browser-trust.sh');
const NICK = 'Vorlune local CA';
const OUR_PREFS = [
  'user_pref("media.peerconnection.ice.loopback", true);',
  'user_pref("media.peerconnection.ice.obfuscate_host_addresses.blocklist", "127.0.0.1,localhost");',
];

const temps = [];
function temp(name) {
  const dir = mkdtempSync(path.join(os.tmpdir(), `vorlune-${name}-`));
  temps.push(dir);
  return dir;
}
after(() => temps.forEach((d) => rmSync(d, { recursive: true, force: true })));

const openssl = async (...args) => (await run('openssl', args)).stdout;
const fingerprint = async (file) => (await openssl('x509', '-in', file, '-noout', '-fingerprint', '-sha256')).trim();
const tls = (tools) => run(tlsScript, [], { env: { ...process.env, VORLUNE_TOOLS: tools } });
// The environment of a user whose home is `home` (their config folder the default one unless given).
function homeEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  if (!('XDG_CONFIG_HOME' in extra)) delete env.XDG_CONFIG_HOME;
  return env;
}
const trust = (home, tools, action, extra = {}) => run(trustScript, [action], { env: homeEnv(home, { VORLUNE_TOOLS: tools, ...extra }) });

// The fingerprints of the certificates under our name in an NSS database.
async function trusted(db) {
  const listed = await run('certutil', ['-L', '-d', `sql:${db}`, '-n', NICK, '-a']).catch(() => ({ stdout: '' }));
  const pems = listed.stdout.match(/-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----/g) ?? [];
  return Promise.all(pems.map(async (pem, i) => {
    const file = path.join(db, `listed-${i}.pem`);
    writeFileSync(file, pem + '\n');
    return fingerprint(file);
  }));
}

// A home with one Firefox profile, listed the way Firefox lists it, holding the user's own lines.
function homeWithFirefox() {
  const home = temp('home');
  const profile = path.join(home, '.mozilla/firefox/ab12.default-esr');
  mkdirSync(profile, { recursive: true });
  writeFileSync(path.join(home, '.mozilla/firefox/profiles.ini'), '[Install4F96D1932A9F858E]\nDefault=ab12.default-esr\n\n[Profile0]\nName=default-esr\nIsRelative=1\nPath=ab12.default-esr\nDefault=1\n');
  writeFileSync(path.join(profile, 'user.js'), 'user_pref("browser.startup.page", 3);\n');
  return { home, profile, chromiumDb: path.join(home, '.pki/nssdb') };
}

describe('the local CA', () => {
  test('tls.sh makes a CA limited to localhost, 127.0.0.1 and ::1, keeps no key of it, and leaves a valid pair alone', async () => {
    const tools = temp('tools');
    const { stdout } = await tls(tools);
    const dir = stdout.trim();
    assert.equal(dir, path.join(tools, 'tls'));
    const ca = await openssl('x509', '-in', path.join(dir, 'ca.crt'), '-noout', '-ext', 'nameConstraints,basicConstraints');
    assert.match(ca, /Name Constraints: critical/);
    const permitted = ca.split('Permitted:')[1].split(/X509v3 Basic/)[0].trim().split(/\s*\n\s*/);
    assert.deepEqual(permitted, ['DNS:localhost', 'IP:127.0.0.1/255.255.255.255', 'IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF']);
    assert.match(ca, /CA:TRUE, pathlen:0/);
    assert.deepEqual(readdirSync(dir).filter((f) => !f.startsWith('.')).sort(), ['ca.crt', 'server.crt', 'server.key', 'server.spki'], 'no CA key, no serial file');
    assert.equal(statSync(path.join(dir, 'server.key')).mode & 0o777, 0o600);
    assert.match(await openssl('verify', '-CAfile', path.join(dir, 'ca.crt'), path.join(dir, 'server.crt')), /: OK/);
    assert.match(await openssl('x509', '-in', path.join(dir, 'server.crt'), '-noout', '-ext', 'subjectAltName'), /DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1/);

    const before = ['ca.crt', 'server.crt', 'server.key'].map((f) => readFileSync(path.join(dir, f), 'utf8'));
    await tls(tools);
    assert.deepEqual(['ca.crt', 'server.crt', 'server.key'].map((f) => readFileSync(path.join(dir, f), 'utf8')), before, 'a second run keeps the pair');
  });

  test('tls.sh replaces a CA without name constraints (and its key) by a limited one', async () => {
    const tools = temp('tools');
    const dir = path.join(tools, 'tls');
    mkdirSync(dir, { recursive: true });
    await openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '30', '-subj', '/CN=unlimited',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-keyout', path.join(dir, 'ca.key'), '-out', path.join(dir, 'ca.crt'));
    // With a valid server certificate of its own: only the missing constraints make it go.
    await openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', path.join(dir, 'server.key'), '-out', path.join(dir, 'server.csr'));
    await openssl('x509', '-req', '-in', path.join(dir, 'server.csr'), '-CA', path.join(dir, 'ca.crt'), '-CAkey', path.join(dir, 'ca.key'),
      '-set_serial', '7', '-days', '30', '-out', path.join(dir, 'server.crt'));
    assert.match(await openssl('verify', '-CAfile', path.join(dir, 'ca.crt'), path.join(dir, 'server.crt')), /: OK/);
    const old = await fingerprint(path.join(dir, 'ca.crt'));
    await tls(tools);
    assert.notEqual(await fingerprint(path.join(dir, 'ca.crt')), old);
    assert.match(await openssl('x509', '-in', path.join(dir, 'ca.crt'), '-noout', '-ext', 'nameConstraints'), /DNS:localhost/);
    assert.equal(existsSync(path.join(dir, 'ca.key')), false);
  });
});

describe('browser-trust.sh', () => {
  test('install puts the CA into Chromium\'s database and the Firefox profile with its two preferences, once; a new CA replaces the old one', async () => {
    const tools = temp('tools');
    const { home, profile, chromiumDb } = homeWithFirefox();
    const first = await trust(home, tools, 'install');
    const ca = await fingerprint(path.join(tools, 'tls/ca.crt'));
    assert.deepEqual(await trusted(chromiumDb), [ca]);
    assert.deepEqual(await trusted(profile), [ca]);
    assert.match(first.stdout, /Chromium .* trusts the local CA/);
    assert.match(first.stdout, /Firefox profile .*ab12\.default-esr trusts the local CA/);
    const userJs = readFileSync(path.join(profile, 'user.js'), 'utf8');
    assert.deepEqual(userJs.split('\n').filter(Boolean).map((l) => l.replace(/ \/\/ vorlune local stack$/, '')), ['user_pref("browser.startup.page", 3);', ...OUR_PREFS]);
    // The trust flags: a CA for server certificates only.
    assert.match((await run('certutil', ['-L', '-d', `sql:${chromiumDb}`])).stdout, new RegExp(`${NICK}\\s+C,,\\s*$`, 'm'));

    const second = await trust(home, tools, 'install');
    assert.equal(second.stdout, '', 'nothing to do the second time');
    assert.equal(readFileSync(path.join(profile, 'user.js'), 'utf8'), userJs);

    // The pair made anew (as when the certificate nears its end): the old CA goes, the new one comes.
    rmSync(path.join(tools, 'tls'), { recursive: true });
    await trust(home, tools, 'install');
    const renewed = await fingerprint(path.join(tools, 'tls/ca.crt'));
    assert.notEqual(renewed, ca);
    assert.deepEqual(await trusted(chromiumDb), [renewed]);
    assert.deepEqual(await trusted(profile), [renewed]);
    assert.equal(readFileSync(path.join(profile, 'user.js'), 'utf8'), userJs);
  });

  test('remove takes out the CA, our user.js lines and their copies in prefs.js, and nothing else; it waits for a running Firefox', async () => {
    const tools = temp('tools');
    const { home, profile, chromiumDb } = homeWithFirefox();
    await trust(home, tools, 'install');
    // What Firefox writes into prefs.js once it has read user.js, beside prefs of its own.
    const prefsJs = ['// Mozilla User Preferences', 'user_pref("browser.startup.page", 3);', ...OUR_PREFS, 'user_pref("media.peerconnection.ice.loopback", false);', ''].join('\n');
    writeFileSync(path.join(profile, 'prefs.js'), prefsJs);
    // Firefox running: its lock link names a live process; prefs.js would be written again when it exits.
    const firefox = spawn('sleep', ['60']);
    after(() => firefox.kill());
    symlinkSync(`127.0.0.1:+${firefox.pid}`, path.join(profile, 'lock'));

    const running = await trust(home, tools, 'remove');
    assert.deepEqual(await trusted(chromiumDb), []);
    assert.deepEqual(await trusted(profile), []);
    assert.equal(readFileSync(path.join(profile, 'user.js'), 'utf8'), 'user_pref("browser.startup.page", 3);\n');
    assert.match(running.stdout, /Firefox is running with .*ab12\.default-esr: close it and run .* remove' again/);
    assert.equal(readFileSync(path.join(profile, 'prefs.js'), 'utf8'), prefsJs);

    rmSync(path.join(profile, 'lock'));
    const closed = await trust(home, tools, 'remove');
    assert.match(closed.stdout, /removed the local CA and preferences from Firefox profile/);
    assert.equal(readFileSync(path.join(profile, 'prefs.js'), 'utf8'), ['// Mozilla User Preferences', 'user_pref("browser.startup.page", 3);', 'user_pref("media.peerconnection.ice.loopback", false);', ''].join('\n'));
    assert.equal((await trust(home, tools, 'remove')).stdout, '', 'nothing left to take out');
  });

  test('install in a home where Firefox has no profile yet trusts the CA for Chromium and says how to add Firefox later', async () => {
    const tools = temp('tools');
    const home = temp('home');
    const { stdout } = await trust(home, tools, 'install');
    assert.deepEqual(await trusted(path.join(home, '.pki/nssdb')), [await fingerprint(path.join(tools, 'tls/ca.crt'))]);
    assert.match(stdout, /no Firefox profile yet: start firefox-esr once, then run .*browser-trust\.sh install/);
    assert.equal(existsSync(path.join(home, '.mozilla')), false);
  });

  test('a lock link of Firefox counts as running while its process lives on this host, or where it cannot be checked', async () => {
    const gone = spawn('true');
    await new Promise((r) => gone.on('exit', r));
    const alive = spawn('sleep', ['60']);
    after(() => alive.kill());
    const cases = [
      { lock: `127.0.0.1:+${gone.pid}`, running: false },
      { lock: `127.0.0.1:+${alive.pid}`, running: true },
      // Another host's Firefox (a home on a network share): its process cannot be looked at.
      { lock: `192.0.2.7:+${gone.pid}`, running: true },
      { lock: 'not-a-lock', running: true },
    ];
    for (const { lock, running } of cases) {
      const tools = temp('tools');
      const { home, profile } = homeWithFirefox();
      await trust(home, tools, 'install');
      writeFileSync(path.join(profile, 'prefs.js'), ['// Mozilla User Preferences', ...OUR_PREFS, ''].join('\n'));
      symlinkSync(lock, path.join(profile, 'lock'));
      const { stdout } = await trust(home, tools, 'remove');
      assert.equal(/Firefox is running/.test(stdout), running, `${lock}: ${stdout}`);
      assert.equal(readFileSync(path.join(profile, 'prefs.js'), 'utf8'), running ? ['// Mozilla User Preferences', ...OUR_PREFS, ''].join('\n') : '// Mozilla User Preferences\n', lock);
    }
  });

  test('remove leaves user.js as it was: a symlink stays one with its mode and no final newline; one that install made goes', async () => {
    const tools = temp('tools');
    const { home, profile } = homeWithFirefox();
    const own = path.join(home, 'dotfiles/firefox-user.js');
    mkdirSync(path.dirname(own));
    const content = 'user_pref("browser.startup.page", 3);\n// no newline at the end';
    writeFileSync(own, content);
    chmodSync(own, 0o600);
    rmSync(path.join(profile, 'user.js'));
    symlinkSync(own, path.join(profile, 'user.js'));

    await trust(home, tools, 'install');
    assert.equal(readlinkSync(path.join(profile, 'user.js')), own, 'still the link');
    assert.equal(statSync(own).mode & 0o777, 0o600);
    assert.deepEqual(readFileSync(own, 'utf8').split('\n').map((l) => l.replace(/ \/\/ vorlune local stack$/, '')), [...content.split('\n'), ...OUR_PREFS, '']);
    await trust(home, tools, 'remove');
    assert.ok(lstatSync(path.join(profile, 'user.js')).isSymbolicLink(), 'still the link');
    assert.equal(statSync(own).mode & 0o777, 0o600);
    assert.equal(readFileSync(own, 'utf8'), content);

    const bare = homeWithFirefox();
    rmSync(path.join(bare.profile, 'user.js'));
    await trust(bare.home, tools, 'install');
    assert.ok(existsSync(path.join(bare.profile, 'user.js')));
    await trust(bare.home, tools, 'remove');
    assert.deepEqual(readdirSync(bare.profile), [], 'no user.js, no database, no record left');
  });

  test('remove takes out the NSS databases and folders that install made, and keeps one that was there with its own certificates', async () => {
    const tools = temp('tools');
    const made = homeWithFirefox();
    await trust(made.home, tools, 'install');
    assert.ok(existsSync(path.join(made.chromiumDb, 'cert9.db')));
    await trust(made.home, tools, 'remove');
    assert.equal(existsSync(path.join(made.home, '.pki')), false, 'Chromium\'s folder made by install is gone');
    assert.deepEqual(readdirSync(made.profile), ['user.js']);

    // A database of the user's: it stays, with their certificate.
    const kept = homeWithFirefox();
    mkdirSync(kept.chromiumDb, { recursive: true });
    await run('certutil', ['-N', '-d', `sql:${kept.chromiumDb}`, '--empty-password']);
    const theirs = path.join(temp('theirs'), 'ca.crt');
    await openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '30', '-subj', '/CN=theirs', '-keyout', path.join(path.dirname(theirs), 'ca.key'), '-out', theirs);
    await run('certutil', ['-A', '-d', `sql:${kept.chromiumDb}`, '-n', 'their CA', '-t', 'C,,', '-i', theirs]);
    await trust(kept.home, tools, 'install');
    await trust(kept.home, tools, 'remove');
    assert.deepEqual(await trusted(kept.chromiumDb), []);
    assert.match((await run('certutil', ['-L', '-d', `sql:${kept.chromiumDb}`])).stdout, /^their CA\s+C,,/m);
    assert.deepEqual(readdirSync(kept.chromiumDb).sort(), ['cert9.db', 'key4.db', 'pkcs11.txt']);
  });

  test('install-unless-removed installs and says how to take it out; after remove it adds nothing until install is run again', async () => {
    const tools = temp('tools');
    const { home, chromiumDb } = homeWithFirefox();
    const first = await trust(home, tools, 'install-unless-removed');
    assert.match(first.stdout, /Chromium .* trusts the local CA/);
    assert.match(first.stdout, /'.*browser-trust\.sh remove' takes that out again/);
    assert.equal((await trust(home, tools, 'install-unless-removed')).stdout, '', 'nothing to say when nothing changed');
    // Where Firefox has no profile yet, each run says so, and no more.
    const bare = temp('home');
    await trust(bare, tools, 'install');
    assert.match((await trust(bare, tools, 'install-unless-removed')).stdout, /^browser-trust: no Firefox profile yet: [^\n]*\n$/);

    await trust(home, tools, 'remove');
    const skipped = await trust(home, tools, 'install-unless-removed');
    assert.match(skipped.stdout, /^browser-trust: this user's browsers do not trust the local CA \(taken out by '.*browser-trust\.sh remove'\): '.*browser-trust\.sh install' adds it back$/m);
    assert.deepEqual(await trusted(chromiumDb), []);
    assert.ok(existsSync(path.join(home, '.config/vorlune-local-stack/browser-trust-removed')));

    await trust(home, tools, 'install');
    assert.match((await trust(home, tools, 'remove')).stdout, /removed the local CA from/);
    await trust(home, tools, 'install');
    await trust(home, tools, 'install-unless-removed');
    assert.equal((await trusted(chromiumDb)).length, 1, 'install lifted the remove');
  });
});

// Profiles that Debian's Firefox ESR made itself, in a throw-away home; Firefox run again to take
// what user.js set into prefs.js, as a user's next start does.
describe('browser-trust.sh with profiles Firefox made', { skip: skipForMissing(!existsSync(FIREFOX) && `needs ${FIREFOX}`), timeout: 240_000 }, () => {
  const startFirefox = (home, env) => run(FIREFOX, ['--headless', '--screenshot', path.join(home, 'again.png'), 'about:blank'], { cwd: home, env: homeEnv(home, env), timeout: 90_000 });
  // Whether a process holds a lock on the file (a running Firefox on its profile's .parentlock).
  const heldLock = (file) => {
    if (!existsSync(file)) return false;
    const { dev, ino } = statSync(file, { bigint: true });
    const major = ((dev >> 8n) & 0xfffn) | ((dev >> 32n) & ~0xfffn);
    const minor = (dev & 0xffn) | ((dev >> 12n) & ~0xffn);
    const id = `${major.toString(16).padStart(2, '0')}:${minor.toString(16).padStart(2, '0')}:${ino}`;
    return readFileSync('/proc/locks', 'utf8').split('\n').some((line) => line.split(/\s+/).includes(id));
  };
  const prefOf = (profile, name) => readFileSync(path.join(profile, 'prefs.js'), 'utf8').split('\n').filter((l) => l.startsWith(`user_pref("${name}",`));

  for (const { where, env } of [
    { where: '~/.config/mozilla/firefox', env: {} },
    { where: '$XDG_CONFIG_HOME/mozilla/firefox', env: { XDG_CONFIG_HOME: 'xdg' } },
  ]) {
    test(`install finds the profile Firefox made in ${where}; remove takes it all out past the lock link Firefox left`, async () => {
      const home = temp('home');
      const tools = temp('tools');
      if (env.XDG_CONFIG_HOME) env.XDG_CONFIG_HOME = path.join(home, env.XDG_CONFIG_HOME);
      const { root, profile } = await makeProfileWithFirefox(home, { env: homeEnv(home, env) });
      assert.equal(root, path.join(env.XDG_CONFIG_HOME ?? path.join(home, '.config'), 'mozilla/firefox'));
      assert.equal(existsSync(path.join(home, '.mozilla')), false);
      assert.ok(lstatSync(path.join(profile, 'lock')).isSymbolicLink(), 'the quick start leaves its lock link behind');

      const installed = await trust(home, tools, 'install', env);
      assert.match(installed.stdout, new RegExp(`Firefox profile ${profile} trusts the local CA`));
      assert.doesNotMatch(installed.stdout, /no Firefox profile/);
      assert.deepEqual(await trusted(profile), [await fingerprint(path.join(tools, 'tls/ca.crt'))]);
      await startFirefox(home, env);
      assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.loopback'), [OUR_PREFS[0]], 'Firefox took user.js');

      const removed = await trust(home, tools, 'remove', env);
      assert.doesNotMatch(removed.stdout, /Firefox is running/);
      assert.match(removed.stdout, new RegExp(`removed the local CA and preferences from Firefox profile ${profile}`));
      assert.deepEqual(await trusted(profile), []);
      assert.equal(existsSync(path.join(profile, 'user.js')), false);
      assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.loopback'), []);
      assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.obfuscate_host_addresses.blocklist'), []);
    });
  }

  test('the user\'s own values of the two preferences stay theirs: kept beside ours while installed, back in prefs.js after remove, also when remove waited for a running Firefox', async () => {
    const home = temp('home');
    const tools = temp('tools');
    const { profile } = await makeProfileWithFirefox(home, { env: homeEnv(home) });
    const theirs = ['user_pref("media.peerconnection.ice.loopback", true);', 'user_pref("media.peerconnection.ice.obfuscate_host_addresses.blocklist", "example.org");'];
    writeFileSync(path.join(profile, 'prefs.js'), readFileSync(path.join(profile, 'prefs.js'), 'utf8') + theirs.join('\n') + '\n');

    await trust(home, tools, 'install');
    // Firefox running with ours while remove is asked for: it writes prefs.js again when it quits.
    const firefox = spawn(FIREFOX, ['--headless', 'about:blank'], { cwd: home, env: homeEnv(home), stdio: 'ignore' });
    after(() => firefox.kill('SIGKILL'));
    const quit = new Promise((r) => firefox.on('exit', r));
    const merged = 'user_pref("media.peerconnection.ice.obfuscate_host_addresses.blocklist", "example.org,127.0.0.1,localhost");';
    // Up, and its preferences (theirs and ours) saved once, as Firefox does soon after its start.
    for (const deadline = Date.now() + 60_000; !(heldLock(path.join(profile, '.parentlock')) && prefOf(profile, 'media.peerconnection.ice.obfuscate_host_addresses.blocklist').includes(merged)); ) {
      assert.ok(Date.now() < deadline, 'Firefox took the profile and saved its preferences');
      await new Promise((r) => setTimeout(r, 200));
    }
    const waiting = await trust(home, tools, 'remove');
    assert.match(waiting.stdout, new RegExp(`Firefox is running with ${profile}: close it`));
    firefox.kill('SIGTERM');
    await quit;
    assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.obfuscate_host_addresses.blocklist'), [merged], 'theirs and ours while installed');

    const removed = await trust(home, tools, 'remove');
    assert.doesNotMatch(removed.stdout, /Firefox is running/);
    assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.loopback'), [theirs[0]]);
    assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.obfuscate_host_addresses.blocklist'), [theirs[1]]);
    assert.equal(existsSync(path.join(profile, 'vorlune-trust.record')), false, 'nothing left to put back');
    // Their values are the same as ours (loopback): another remove leaves them.
    assert.doesNotMatch((await trust(home, tools, 'remove')).stdout, /removed the local CA and preferences from Firefox profile/);
    assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.loopback'), [theirs[0]]);
  });
});
