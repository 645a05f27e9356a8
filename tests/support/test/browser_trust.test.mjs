// The local CA (tests/stack/tls.sh) and its way into and out of this user's browsers
// (scripts/browser-trust.sh), on throw-away homes and tool folders with the real openssl,
// certutil, Chromium and Firefox ESR. What a browser then does with the stack's pages is
// watch_link.test.mjs's part.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, chownSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, describe } from 'node:test';

import { test } from './bounded.mjs';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

import { FIREFOX, makeProfileWithFirefox } from '../browsers/firefox.mjs';
import { inFirefoxChrome } from '../browsers/firefox_chrome.mjs';
import { readOr, skipForMissing } from './helpers.mjs';

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const tlsScript = path.join(repo, 'tests/stack/tls.sh');
const trustScript = path.join(repo, 'scripts/browser-trust.sh');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const NICK = 'Vorlune local CA';
const OUR_PREFS = [
  'user_pref("media.peerconnection.ice.loopback", true);',
  'user_pref("media.peerconnection.ice.obfuscate_host_addresses.blocklist", "127.0.0.1,localhost");',
];
// Chromium's two places for its database: the older one wins wherever that folder exists.
const xdgDb = (home) => path.join(home, '.local/share/pki/nssdb');
const legacyDb = (home) => path.join(home, '.pki/nssdb');
const stateDir = (home) => path.join(home, '.config/vorlune-local-stack');
const lockFile = (home) => path.join(stateDir(home), 'browser-trust-run.lock');
// What remove says where none of this user's browsers trusts the CA.
const NOTHING_TO_TAKE_OUT = `browser-trust: nothing to take out: this user's browsers do not trust the local CA ('${trustScript} install' adds it)\n`;

const temps = [];
function temp(name) {
  const dir = mkdtempSync(path.join(os.tmpdir(), `vorlune-${name}-`));
  temps.push(dir);
  return dir;
}
after(() => temps.forEach((d) => rmSync(d, { recursive: true, force: true })));

const openssl = async (...args) => (await run('openssl', args)).stdout;
const fingerprint = async (file) => (await openssl('x509', '-in', file, '-noout', '-fingerprint', '-sha256')).trim();
const pemFingerprint = (pem) => execFileSync('openssl', ['x509', '-noout', '-fingerprint', '-sha256'], { input: pem, encoding: 'utf8' }).trim();
const tls = (tools) => run(tlsScript, [], { env: { ...process.env, VORLUNE_TOOLS: tools } });
// The environment of a user whose home is `home` (their config and data folders the default ones
// unless given).
function homeEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME']) if (!(name in extra)) delete env[name];
  return env;
}
// A run of the script is bounded: one that hangs fails its test with what it had said.
const TRUST_BOUND = { timeout: 120_000, killSignal: 'SIGKILL' };
const trust = (home, tools, action, extra = {}, options = {}) => run(trustScript, [action], { env: homeEnv(home, { VORLUNE_TOOLS: tools, ...extra }), ...TRUST_BOUND, ...options });
// A run that is to fail: its exit code and what it said.
const failingTrust = (...args) => trust(...args).then(
  ({ stdout }) => assert.fail(`expected a failure, got success: ${stdout}`),
  (err) => ({ code: err.code, stdout: err.stdout, stderr: err.stderr }),
);

// Every certificate of an NSS database: nickname, trust flags, SHA-256 fingerprint.
async function certsIn(db) {
  if (!existsSync(path.join(db, 'cert9.db'))) return [];
  const lines = (await run('certutil', ['-L', '-d', `sql:${db}`])).stdout.split('\n');
  const rows = lines.slice(lines.findIndex((l) => l.includes('SSL,S/MIME')) + 1).map((l) => /^(.*\S)\s+(\S*,\S*,\S*)\s*$/.exec(l)).filter(Boolean);
  const certs = [];
  for (const [, nick, trustFlags] of rows) {
    const { stdout } = await run('certutil', ['-L', '-d', `sql:${db}`, '-n', nick, '-a']);
    for (const pem of stdout.match(/-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----/g) ?? []) certs.push({ nick, trust: trustFlags, fp: pemFingerprint(pem + '\n') });
  }
  return certs.sort((x, y) => x.nick.localeCompare(y.nick));
}
// The fingerprints of the certificates that carry our name (or a numbered form of it).
const trusted = async (db) => (await certsIn(db)).filter((c) => c.nick === NICK || c.nick.startsWith(`${NICK} `)).map((c) => c.fp);
// The fingerprints of the CAs the trust record of a database folder or profile lists.
// (As openssl prints them: "sha256 Fingerprint=…".)
const recordedCas = (dir) => readOr(path.join(dir, 'vorlune-trust.record')).split('\n').filter((l) => l.startsWith('ca ')).map((l) => `sha256 Fingerprint=${l.split(' ')[1]}`);

// A CA of the user's own and a certificate it signed for localhost and 127.0.0.1.
async function usersCa(dir, cn) {
  mkdirSync(dir, { recursive: true });
  const ca = { crt: path.join(dir, 'ca.crt'), key: path.join(dir, 'ca.key') };
  await openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '30', '-subj', `/CN=${cn}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', ca.key, '-out', ca.crt);
  const site = { crt: path.join(dir, 'site.crt'), key: path.join(dir, 'site.key') };
  await openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', site.key, '-out', path.join(dir, 'site.csr'));
  writeFileSync(path.join(dir, 'site.ext'), 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n');
  await openssl('x509', '-req', '-in', path.join(dir, 'site.csr'), '-CA', ca.crt, '-CAkey', ca.key, '-set_serial', '9', '-days', '30',
    '-sha256', '-extfile', path.join(dir, 'site.ext'), '-out', site.crt);
  return { ca, site, fp: await fingerprint(ca.crt) };
}
// An NSS database of the user's holding `certs` ({ nick, crt }) as CAs for servers.
async function usersDb(db, certs) {
  mkdirSync(db, { recursive: true, mode: 0o700 });
  await run('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  for (const { nick, crt } of certs) await run('certutil', ['-A', '-d', `sql:${db}`, '-n', nick, '-t', 'C,,', '-i', crt]);
}

// An older install's ~/.pki/nssdb: a database of its own holding the CA, and its record.
async function olderInstallsDb(home, tools) {
  await tls(tools);
  await usersDb(legacyDb(home), [{ nick: NICK, crt: path.join(tools, 'tls/ca.crt') }]);
  writeFileSync(path.join(legacyDb(home), 'vorlune-trust.record'), `made-folder ${path.join(home, '.pki')}\nmade-folder ${legacyDb(home)}\nmade-database\n`);
}

// What the user can put into an NSS database, each with the real tool that does it, and the
// check that it is still there. `dir` is a folder of the case's own.
const P11_KIT = /=> (\S+)$/m.exec(execFileSync('ldconfig', ['-p'], { encoding: 'utf8' }).split('\n').filter((l) => /^\s*libp11-kit\.so\.0 /.test(l)).join('\n'))?.[1];
const nssTool = (tool, ...args) => run(tool, args);
const PASSWORD = 'their secret';
const userAdds = {
  'a PKCS#11 module (modutil -add, as for a smart card)': {
    add: (db) => nssTool('modutil', '-dbdir', `sql:${db}`, '-add', 'my-token', '-libfile', P11_KIT, '-force'),
    still: async (db) => assert.match((await nssTool('modutil', '-rawlist', '-dbdir', `sql:${db}`)).stdout, /name="my-token"/),
  },
  'a secret key (symkeyutil -K, as Firefox keeps the key of its saved logins)': {
    add: (db) => nssTool('symkeyutil', '-K', '-n', 'mykey', '-t', 'aes', '-s', '32', '-d', `sql:${db}`),
    still: async (db) => assert.match((await nssTool('symkeyutil', '-L', '-d', `sql:${db}`)).stdout, /^mykey\s+32\s+256\s+aes/m),
  },
  'a private key (certutil -G)': {
    add: (db, dir) => {
      writeFileSync(path.join(dir, 'noise'), randomBytes(2048));
      return nssTool('certutil', '-G', '-d', `sql:${db}`, '-k', 'rsa', '-g', '2048', '-z', path.join(dir, 'noise'));
    },
    still: async (db) => assert.match((await nssTool('certutil', '-K', '-d', `sql:${db}`)).stdout, /<\s*0> rsa\s+\S+\s+\(orphan\)/),
  },
  'a certificate of the user\'s (certutil -A)': {
    add: async (db, dir) => {
      const theirs = await usersCa(dir, 'their own CA');
      writeFileSync(path.join(dir, 'fp'), theirs.fp);
      return nssTool('certutil', '-A', '-d', `sql:${db}`, '-n', 'their CA', '-t', 'C,,', '-i', theirs.ca.crt);
    },
    still: async (db, dir) => assert.deepEqual(await certsIn(db), [{ nick: 'their CA', trust: 'C,,', fp: readFileSync(path.join(dir, 'fp'), 'utf8') }]),
  },
  'a CRL (crlutil -I)': {
    add: async (db, dir) => {
      const theirs = await usersCa(dir, 'their CRL issuer');
      writeFileSync(path.join(dir, 'index.txt'), '');
      writeFileSync(path.join(dir, 'ca.cnf'), `[ca]\ndefault_ca = theirs\n[theirs]\ndatabase = ${dir}/index.txt\ndefault_md = sha256\ndefault_crl_days = 30\n`);
      await openssl('ca', '-gencrl', '-config', path.join(dir, 'ca.cnf'), '-keyfile', theirs.ca.key, '-cert', theirs.ca.crt, '-out', path.join(dir, 'crl.pem'));
      await openssl('crl', '-in', path.join(dir, 'crl.pem'), '-outform', 'DER', '-out', path.join(dir, 'crl.der'));
      return nssTool('crlutil', '-I', '-i', path.join(dir, 'crl.der'), '-d', `sql:${db}`, '-B');
    },
    still: async (db) => assert.match((await nssTool('crlutil', '-L', '-d', `sql:${db}`)).stdout, /^CN=their CRL issuer\s+CRL/m),
  },
  'a password (certutil -W, as Firefox\'s Primary Password)': {
    add: (db, dir) => {
      writeFileSync(path.join(dir, 'old'), '\n');
      writeFileSync(path.join(dir, 'new'), `${PASSWORD}\n`);
      return nssTool('certutil', '-W', '-d', `sql:${db}`, '-f', path.join(dir, 'old'), '-@', path.join(dir, 'new'));
    },
    still: async (db, dir) => {
      await assert.rejects(nssTool('symkeyutil', '-L', '-d', `sql:${db}`, '-f', '/dev/null'), /incorrect/, 'without the password, no login');
      await nssTool('symkeyutil', '-L', '-d', `sql:${db}`, '-f', path.join(dir, 'new'));
    },
  },
};

// Every path under `dir` with its kind and mode, a link with its target.
function tree(dir) {
  const out = [];
  (function walk(rel) {
    for (const name of readdirSync(path.join(dir, rel)).sort()) {
      const file = path.join(rel, name);
      const st = lstatSync(path.join(dir, file));
      const mode = (st.mode & 0o7777).toString(8);
      if (st.isSymbolicLink()) out.push(`${file} -> ${readlinkSync(path.join(dir, file))}`);
      else if (st.isDirectory()) {
        out.push(`${file}/ ${mode}`);
        walk(file);
      } else out.push(`${file} ${mode}`);
    }
  })('');
  return out;
}

// A home with one Firefox profile, listed the way Firefox lists it, holding the user's own lines.
function homeWithFirefox() {
  const home = temp('home');
  const profile = path.join(home, '.mozilla/firefox/ab12.default-esr');
  mkdirSync(profile, { recursive: true });
  writeFileSync(path.join(home, '.mozilla/firefox/profiles.ini'), '[Install4F96D1932A9F858E]\nDefault=ab12.default-esr\n\n[Profile0]\nName=default-esr\nIsRelative=1\nPath=ab12.default-esr\nDefault=1\n');
  writeFileSync(path.join(profile, 'user.js'), 'user_pref("browser.startup.page", 3);\n');
  return { home, profile, chromiumDb: xdgDb(home) };
}

// A page server on loopback with the given certificate; resolves with its address.
async function httpsSite({ crt, key }) {
  const server = https.createServer({ cert: readFileSync(crt), key: readFileSync(key) }, (req, res) => res.end('ok'));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  after(() => {
    server.closeAllConnections();
    server.close();
  });
  return `https://localhost:${server.address().port}/`;
}

// What a headless Chromium of the user whose home is `home` makes of each address: "loaded" or
// its network error. No flag about certificates; its first start in a new home can be slow.
async function chromiumOpens(home, urls) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, env: homeEnv(home), timeout: 120_000 });
  try {
    const seen = [];
    // A page each: one that showed an error page can see its next navigation interrupted.
    for (const url of urls) {
      const page = await browser.newPage();
      seen.push(await page.goto(url).then((r) => (r.ok() ? 'loaded' : `status ${r.status()}`), (e) => /net::\w+/.exec(e.message)?.[0] ?? e.message));
      await page.close();
    }
    return seen;
  } finally {
    await browser.close();
  }
}

// Another user: uid 65534, with folders of its own (a root run ignores the modes that matter here).
const asRoot = process.getuid() === 0;
const NOBODY = ['--reuid', '65534', '--regid', '65534', '--clear-groups'];
function nobodysTemp(name) {
  const dir = temp(name);
  chownSync(dir, 65534, 65534);
  return dir;
}
const trustAsNobody = (home, tools, action) => run('setpriv', [...NOBODY, trustScript, action], { env: homeEnv(home, { VORLUNE_TOOLS: tools }), cwd: home, ...TRUST_BOUND });
// Firefox ESR started as that user (for makeProfileWithFirefox).
function nobodysFirefox() {
  const file = path.join(temp('bin'), 'firefox-as-nobody');
  writeFileSync(file, `#!/bin/sh\nexec setpriv ${NOBODY.join(' ')} ${FIREFOX} "$@"\n`, { mode: 0o755 });
  return file;
}
// The profiles a profiles.ini lists, as folders, in its order.
function listedProfiles(root) {
  return readFileSync(path.join(root, 'profiles.ini'), 'utf8').split(/^(?=\[)/m)
    .map((text) => Object.fromEntries([...text.matchAll(/^(\w+)=(.*)$/gm)].map((m) => [m[1], m[2].trim()])))
    .filter((keys) => keys.Path)
    .map((keys) => (keys.IsRelative === '1' ? path.join(root, keys.Path) : keys.Path));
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
    assert.deepEqual((await certsIn(chromiumDb)).map((c) => c.trust), ['C,,']);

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

  test('remove with Firefox running takes the CA and our user.js lines out at once and says that the preferences wait for Firefox to close; a later remove puts them back', async () => {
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
    assert.equal(readFileSync(path.join(profile, 'prefs.js'), 'utf8'), prefsJs);
    assert.match(running.stdout, /^browser-trust: Firefox profile .*ab12\.default-esr: removed the local CA from its cert9\.db and our lines from its user\.js; Firefox is running with it, holds the two preferences and writes them into prefs\.js again when it quits: once it is closed, '.*browser-trust\.sh remove' or the next scripts\/run\.sh puts back what the profile had$/m);
    assert.doesNotMatch(running.stdout, /removed the local CA and preferences/);
    assert.ok(existsSync(path.join(profile, 'cert9.db')), 'the database install made stays while Firefox has it open');

    rmSync(path.join(profile, 'lock'));
    const closed = await trust(home, tools, 'remove');
    assert.equal(closed.stdout, `browser-trust: removed the empty database install made and our preferences from Firefox profile ${profile}\n`, 'what waited, and no more');
    assert.equal(existsSync(path.join(profile, 'cert9.db')), false);
    assert.equal(readFileSync(path.join(profile, 'prefs.js'), 'utf8'), ['// Mozilla User Preferences', 'user_pref("browser.startup.page", 3);', 'user_pref("media.peerconnection.ice.loopback", false);', ''].join('\n'));
    assert.equal((await trust(home, tools, 'remove')).stdout, NOTHING_TO_TAKE_OUT, 'nothing left to take out');
  });

  test('install in a home where Firefox has no profile yet trusts the CA for Chromium and says that the next run adds a profile Firefox makes', async () => {
    const tools = temp('tools');
    const home = temp('home');
    const { stdout } = await trust(home, tools, 'install');
    assert.deepEqual(await trusted(xdgDb(home)), [await fingerprint(path.join(tools, 'tls/ca.crt'))]);
    assert.match(stdout, /^browser-trust: no Firefox profile yet: the next scripts\/run\.sh \(or '.*browser-trust\.sh install'\) adds the trust to the one Firefox ESR makes at its first start$/m);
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
    assert.equal(existsSync(path.join(made.home, '.local')), false, 'Chromium\'s folders made by install are gone');
    assert.deepEqual(readdirSync(made.profile), ['user.js']);

    // A database of the user's: it stays, with their certificate.
    const kept = homeWithFirefox();
    const theirs = await usersCa(temp('theirs'), 'theirs');
    await usersDb(kept.chromiumDb, [{ nick: 'their CA', crt: theirs.ca.crt }]);
    await trust(kept.home, tools, 'install');
    await trust(kept.home, tools, 'remove');
    assert.deepEqual(await certsIn(kept.chromiumDb), [{ nick: 'their CA', trust: 'C,,', fp: theirs.fp }]);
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
    assert.match((await trust(home, tools, 'remove')).stdout, /removed the local CA and the empty database install made from/);
    await trust(home, tools, 'install');
    await trust(home, tools, 'install-unless-removed');
    assert.equal((await trusted(chromiumDb)).length, 1, 'install lifted the remove');
  });

  // Homes where no browser of the user's trusts the CA; each `setup` makes one from a new home.
  const untrustedHomes = [
    { home: 'a new home', setup: async () => {} },
    { home: 'one whose trust remove took out', setup: (home, tools) => trust(home, tools, 'install').then(() => trust(home, tools, 'remove')) },
    {
      home: 'one with the user\'s own Chromium database and a Firefox profile, neither holding the CA',
      setup: async (home) => {
        const theirs = await usersCa(temp('theirs'), 'their own CA');
        await usersDb(xdgDb(home), [{ nick: 'their CA', crt: theirs.ca.crt }]);
        const profile = path.join(home, '.mozilla/firefox/ab12.default-esr');
        mkdirSync(profile, { recursive: true });
        writeFileSync(path.join(home, '.mozilla/firefox/profiles.ini'), '[Profile0]\nName=default-esr\nIsRelative=1\nPath=ab12.default-esr\n');
        writeFileSync(path.join(profile, 'user.js'), 'user_pref("browser.startup.page", 3);\n');
      },
    },
  ];
  for (const { home: which, setup } of untrustedHomes) {
    test(`remove in ${which} says that there was nothing to take out, changes nothing but the removal mark, and ends with 0`, async () => {
      const tools = temp('tools');
      const home = temp('home');
      await setup(home, tools);
      const before = tree(home).filter((f) => !f.startsWith('.config'));
      const { stdout, stderr } = await trust(home, tools, 'remove');
      assert.deepEqual({ stdout, stderr }, { stdout: NOTHING_TO_TAKE_OUT, stderr: '' });
      assert.deepEqual(tree(home).filter((f) => !f.startsWith('.config')), before);
      assert.ok(existsSync(path.join(stateDir(home), 'browser-trust-removed')), 'the removal written down');
    });
  }

  // The CA out of a database that install had set up (by hand, or by a remove that waited): the
  // next run took the record's word for it and said nothing.
  test('the next run (install-unless-removed) says of each browser it set up whose database no longer holds the CA that it trusts it again, and puts it back: Chromium\'s database and a Firefox profile', async () => {
    const tools = temp('tools');
    const { home, profile, chromiumDb } = homeWithFirefox();
    await trust(home, tools, 'install');
    const ca = await fingerprint(path.join(tools, 'tls/ca.crt'));
    for (const db of [chromiumDb, profile]) {
      for (const { nick } of (await certsIn(db)).filter((c) => c.fp === ca)) await run('certutil', ['-D', '-d', `sql:${db}`, '-n', nick]);
      assert.deepEqual(await trusted(db), [], `the CA taken out of ${db}`);
    }
    const { stdout } = await trust(home, tools, 'install-unless-removed');
    assert.equal(stdout, [
      `browser-trust: Chromium (${chromiumDb}) trusts the local CA again (localhost, 127.0.0.1, ::1 only): an earlier install had put it into this database, and it was no longer there`,
      `browser-trust: Firefox profile ${profile} trusts the local CA again and reaches the local media server: an earlier install had put the CA into its database, and it was no longer there`,
      `browser-trust: '${trustScript} remove' takes that out again`,
      '',
    ].join('\n'));
    for (const db of [chromiumDb, profile]) {
      assert.deepEqual(await trusted(db), [ca], `the CA back in ${db}`);
      assert.deepEqual(recordedCas(db), [ca], `and in its record, once`);
    }
  });

  test('install-unless-removed says that this user\'s browsers do not trust the local CA only once every browser\'s removal went through; while one fails, it names that one and ends with 1', { skip: skipForMissing(!asRoot && 'root, to run the script as uid 65534') }, async () => {
    const tools = nobodysTemp('tools');
    const { home, profile, chromiumDb } = homeWithFirefox();
    execFileSync('chown', ['-R', '65534:65534', home]);
    await trustAsNobody(home, tools, 'install');
    const ca = await fingerprint(path.join(tools, 'tls/ca.crt'));
    // The profile is now another user's (a Firefox run with sudo took it over).
    execFileSync('chown', ['-R', '0:0', profile]);
    chmodSync(profile, 0o755);
    const failing = (action) => trustAsNobody(home, tools, action).then(({ stdout }) => assert.fail(`${action} succeeded: ${stdout}`), (err) => err);

    for (const action of ['remove', 'install-unless-removed']) {
      const failed = await failing(action);
      assert.equal(failed.code, 1, action);
      assert.equal(failed.stderr, `browser-trust: error: Firefox profile ${profile}: this user cannot write in it (owner root, mode 755)\n`, action);
      assert.doesNotMatch(failed.stdout, /do not trust/, action);
      assert.deepEqual(await trusted(profile), [ca], `${action}: that Firefox still trusts it`);
    }
    assert.deepEqual(await trusted(chromiumDb), [], 'Chromium\'s removal went through');

    execFileSync('chown', ['-R', '65534:65534', profile]);
    const finished = await trustAsNobody(home, tools, 'install-unless-removed');
    assert.match(finished.stdout, /^browser-trust: removed the local CA, the empty database install made and our preferences from Firefox profile .*\nbrowser-trust: this user's browsers do not trust the local CA \(taken out by '.*browser-trust\.sh remove'\): '.*browser-trust\.sh install' adds it back\n$/);
    assert.deepEqual(await trusted(profile), []);
  });
});

describe('browser-trust.sh and what the user had', () => {
  test('a certificate of the user\'s named like ours stays through install, a renewed CA and remove; ours takes another name beside it', async () => {
    const tools = temp('tools');
    const { home, profile, chromiumDb } = homeWithFirefox();
    const theirs = await usersCa(temp('theirs'), 'their own CA');
    for (const db of [chromiumDb, profile]) await usersDb(db, [{ nick: NICK, crt: theirs.ca.crt }]);
    const users = [{ nick: NICK, trust: 'C,,', fp: theirs.fp }];

    for (const round of ['install', 'install of a renewed CA']) {
      if (round !== 'install') rmSync(path.join(tools, 'tls'), { recursive: true });
      await trust(home, tools, 'install');
      const ours = await fingerprint(path.join(tools, 'tls/ca.crt'));
      for (const db of [chromiumDb, profile]) {
        const certs = await certsIn(db);
        assert.deepEqual(certs.filter((c) => c.fp === theirs.fp), users, `${round}: theirs kept in ${db}`);
        const added = certs.filter((c) => c.fp !== theirs.fp);
        assert.deepEqual(added.map((c) => [c.fp, c.trust]), [[ours, 'C,,']], `${round}: ours alone beside theirs in ${db}`);
        assert.notEqual(added[0].nick, NICK);
      }
    }
    await trust(home, tools, 'remove');
    for (const db of [chromiumDb, profile]) assert.deepEqual(await certsIn(db), users, `only theirs left in ${db}`);
  });

  test('a profiles.ini entry marked absolute (IsRelative=0) with a relative path is skipped, saying so; the folder of that name where the script runs stays empty', async () => {
    const tools = temp('tools');
    const { home, profile } = homeWithFirefox();
    const ini = path.join(home, '.mozilla/firefox/profiles.ini');
    writeFileSync(ini, `[Profile1]\nName=moved\nIsRelative=0\nPath=moved.default\n\n${readFileSync(ini, 'utf8')}`);
    const cwd = temp('cwd');
    mkdirSync(path.join(cwd, 'moved.default'));

    const installed = await trust(home, tools, 'install', {}, { cwd });
    assert.deepEqual(readdirSync(path.join(cwd, 'moved.default')), []);
    assert.match(installed.stdout, new RegExp(`^browser-trust: skipped the profile "moved\\.default" of ${ini}: it is marked IsRelative=0 but its path is not absolute$`, 'm'));
    assert.deepEqual(await trusted(profile), [await fingerprint(path.join(tools, 'tls/ca.crt'))], 'the other profile gets the trust');
    await trust(home, tools, 'remove', {}, { cwd });
    assert.deepEqual(readdirSync(path.join(cwd, 'moved.default')), []);
  });

  test('a user.js that links to a file not there yet is left alone: install says so and fails for that profile, and neither install nor remove makes the file', async () => {
    const tools = temp('tools');
    const { home, profile } = homeWithFirefox();
    mkdirSync(path.join(home, 'dotfiles'));
    rmSync(path.join(profile, 'user.js'));
    symlinkSync('../../../dotfiles/firefox-user.js', path.join(profile, 'user.js'));
    const before = tree(home);

    const installed = await failingTrust(home, tools, 'install');
    assert.equal(installed.code, 1);
    assert.equal(installed.stderr, `browser-trust: error: Firefox profile ${profile}: its user.js links to ${path.join(home, 'dotfiles/firefox-user.js')}, which does not exist: left as it is, without the trust; once that file is there, the next run adds it\n`);
    assert.deepEqual(readdirSync(path.join(home, 'dotfiles')), []);
    assert.deepEqual(tree(home).filter((f) => f.startsWith('.mozilla')), before.filter((f) => f.startsWith('.mozilla')), 'nothing in the profile');
    await trust(home, tools, 'remove');
    assert.deepEqual(tree(home).filter((f) => !f.startsWith('.config')), before);
  });
});

describe('a database install made, and what the user put into it', () => {
  // Chromium's, made by install in a new home; then the user's own change to it, if any.
  const cases = [
    { holds: 'nothing else', says: (db) => `removed the local CA and the empty database install made from ${db}` },
    { holds: 'nothing at all (the user took the CA out)', add: (db) => nssTool('certutil', '-D', '-d', `sql:${db}`, '-n', NICK), says: (db) => `removed the empty database install made from ${db}` },
    ...Object.entries(userAdds).map(([holds, { add, still }]) => ({ holds, add, still, says: (db) => `removed the local CA from ${db}` })),
  ];
  for (const { holds, add, still, says } of cases) {
    test(`remove of a database install made that holds ${holds}: ${still ? 'the CA comes out, the database and what the user added stay' : 'the database and its folders go'}, and the run says so`, async () => {
      const tools = temp('tools');
      const home = temp('home');
      const db = xdgDb(home);
      const dir = temp('user');
      await trust(home, tools, 'install');
      await add?.(db, dir);

      const { stdout } = await trust(home, tools, 'remove');
      assert.equal(stdout, `browser-trust: ${says(db)}\n`);
      if (!still) {
        assert.equal(existsSync(path.join(home, '.local')), false);
        return;
      }
      assert.deepEqual(await trusted(db), []);
      assert.deepEqual(readdirSync(db).sort(), ['cert9.db', 'key4.db', 'pkcs11.txt'], 'the database, without our record');
      await still(db, dir);
      // The database is the user's now.
      assert.equal((await trust(home, tools, 'remove')).stdout, NOTHING_TO_TAKE_OUT, 'a later remove');
      await still(db, dir);
    });
  }
});

describe('Chromium\'s certificate database', () => {
  // Where the database is before install (made by `setup`), where ours must go, and which folder
  // install takes out again: Chromium reads ~/.pki/nssdb where that folder exists, else the one
  // under $XDG_DATA_HOME (~/.local/share), which it makes itself at its first secure connection.
  const cases = [
    { name: 'a new home', setup: async () => {}, ours: xdgDb, made: (home) => path.join(home, '.local') },
    { name: 'a new home with XDG_DATA_HOME set', env: (home) => ({ XDG_DATA_HOME: path.join(home, 'data') }), setup: async () => {}, ours: (home) => path.join(home, 'data/pki/nssdb'), made: (home) => path.join(home, 'data') },
    { name: 'the user\'s own ~/.local/share/pki/nssdb', setup: (home, theirs) => usersDb(xdgDb(home), theirs), ours: xdgDb },
    { name: 'the user\'s own ~/.pki/nssdb beside one in ~/.local/share', setup: async (home, theirs) => { await usersDb(xdgDb(home), theirs); await usersDb(legacyDb(home), theirs); }, ours: legacyDb },
  ];
  for (const { name, env = () => ({}), setup, ours, made } of cases) {
    test(`with ${name}, install adds the CA to the database Chromium reads, and remove gives back exactly what was there`, async () => {
      const tools = temp('tools');
      const home = temp('home');
      const theirs = await usersCa(temp('theirs'), 'their own CA');
      await setup(home, [{ nick: 'their CA', crt: theirs.ca.crt }]);
      const dbs = [xdgDb(home), legacyDb(home), ours(home)];
      const before = { files: tree(home), certs: await Promise.all(dbs.map(certsIn)) };

      await trust(home, tools, 'install', env(home));
      const ca = await fingerprint(path.join(tools, 'tls/ca.crt'));
      for (const db of new Set(dbs)) assert.deepEqual(await trusted(db), db === ours(home) ? [ca] : [], db);
      if (made) assert.equal(statSync(made(home)).mode & 0o777, 0o700, 'folders made as Chromium makes them');

      await trust(home, tools, 'remove', env(home));
      assert.deepEqual({ files: tree(home).filter((f) => !f.startsWith('.config')), certs: await Promise.all(dbs.map(certsIn)) }, before);
    });
  }

  test('with a relative XDG_DATA_HOME, Chromium is named as left alone with the reason, the Firefox profile still gets the trust, and the run ends with 1', async () => {
    const tools = temp('tools');
    const { home, profile } = homeWithFirefox();
    const cwd = temp('cwd');
    const failed = await failingTrust(home, tools, 'install', { XDG_DATA_HOME: 'data' }, { cwd });
    assert.equal(failed.code, 1);
    assert.equal(failed.stderr, 'browser-trust: error: Chromium: XDG_DATA_HOME (data) is not an absolute path: which database Chromium reads depends on the folder it starts in\n');
    assert.deepEqual(readdirSync(cwd), []);
    assert.deepEqual(await trusted(profile), [await fingerprint(path.join(tools, 'tls/ca.crt'))]);
    assert.match(failed.stdout, /Firefox profile .* trusts the local CA/);
  });

  // ~/.pki/nssdb as an older install left it, beside the user's own database in ~/.local/share;
  // then the user's own change to it, if any.
  const olderCases = [
    { holds: 'only the CA' },
    ...['a certificate of the user\'s (certutil -A)', 'a secret key (symkeyutil -K, as Firefox keeps the key of its saved logins)'].map((what) => ({ holds: `the CA and ${what}`, ...userAdds[what] })),
  ];
  for (const { holds, add, still } of olderCases) {
    test(`a ~/.pki/nssdb that an older install made, holding ${holds}, ${still ? 'stays the one Chromium reads, with what the user added: install leaves it, remove takes only the CA out' : 'gives way to the database it hid: install takes it out and trusts the CA in the other'}`, async () => {
      const tools = temp('tools');
      const home = temp('home');
      const dir = temp('user');
      const theirs = await usersCa(temp('theirs'), 'their own CA');
      await usersDb(xdgDb(home), [{ nick: 'their CA', crt: theirs.ca.crt }]);
      await olderInstallsDb(home, tools);
      await add?.(legacyDb(home), dir);
      const ca = await fingerprint(path.join(tools, 'tls/ca.crt'));
      const xdgBefore = await certsIn(xdgDb(home));

      const installed = await trust(home, tools, 'install');
      if (still) {
        assert.doesNotMatch(installed.stdout, /Chromium/, 'the CA is already in the database Chromium reads');
        assert.deepEqual(await trusted(legacyDb(home)), [ca]);
        assert.deepEqual(await certsIn(xdgDb(home)), xdgBefore);
      } else {
        assert.equal(existsSync(path.join(home, '.pki')), false);
        assert.match(installed.stdout, new RegExp(`Chromium \\(${xdgDb(home)}\\) trusts the local CA`));
        assert.deepEqual((await certsIn(xdgDb(home))).map((c) => c.fp).sort(), [theirs.fp, ca].sort());
      }
      const removed = await trust(home, tools, 'remove');
      assert.deepEqual(await certsIn(xdgDb(home)), xdgBefore);
      if (still) {
        assert.equal(removed.stdout, `browser-trust: removed the local CA from ${legacyDb(home)}\n`);
        assert.deepEqual(await trusted(legacyDb(home)), []);
        await still(legacyDb(home), dir);
      }
    });
  }

  // A real Chromium that has the database open (it opens it at its first secure connection and
  // holds it until it quits): the run leaves that database in place, says so, and the next run
  // after Chromium has quit does what waited.
  const openCases = [
    {
      action: 'remove',
      db: 'the database install made',
      setup: async (home, tools) => {
        await trust(home, tools, 'install');
        return xdgDb(home);
      },
      whileOpen: async ({ db, holder, stdout }) => {
        assert.equal(stdout, `browser-trust: Chromium (${db}): removed the local CA from its cert9.db; ${holder} has the database install made open: once it is closed, '${trustScript} remove' or the next scripts/run.sh takes that out\n`);
        assert.deepEqual(await trusted(db), [], 'the CA is out at once');
      },
      afterQuit: async ({ home, db, stdout }) => {
        assert.equal(stdout, `browser-trust: removed the empty database install made from ${db}\n`);
        assert.equal(existsSync(path.join(home, '.local')), false);
      },
    },
    {
      action: 'install',
      db: 'the ~/.pki/nssdb an older install made',
      setup: async (home, tools) => {
        await usersDb(xdgDb(home), []);
        await olderInstallsDb(home, tools);
        return legacyDb(home);
      },
      whileOpen: async ({ home, db, holder, stdout, ca }) => {
        assert.equal(stdout.split('\n')[0], `browser-trust: Chromium (${db}): ${holder} has this database open, which an older install made and which hides ${xdgDb(home)}: once it is closed, the next scripts/run.sh (or '${trustScript} install') takes it out and adds the trust to the other`);
        assert.deepEqual(await trusted(db), [ca], 'the CA stays in the database this Chromium reads');
      },
      afterQuit: async ({ home, stdout, ca }) => {
        assert.equal(stdout, `browser-trust: Chromium (${xdgDb(home)}) trusts the local CA (localhost, 127.0.0.1, ::1 only)\nbrowser-trust: no Firefox profile yet: the next scripts/run.sh (or '${trustScript} install') adds the trust to the one Firefox ESR makes at its first start\n`);
        assert.equal(existsSync(path.join(home, '.pki')), false);
        assert.deepEqual(await trusted(xdgDb(home)), [ca]);
      },
    },
  ];
  for (const { action, db: which, setup, whileOpen, afterQuit } of openCases) {
    test(`${action} with a real Chromium that has ${which} open leaves that database under it, names the Chromium and ends with 0; once Chromium has quit, the next ${action} does what waited`, { skip: skipForMissing(!existsSync(CHROMIUM) && `needs ${CHROMIUM}`), timeout: 300_000 }, async () => {
      const tools = temp('tools');
      const home = temp('home');
      const db = await setup(home, tools);
      const ca = await fingerprint(path.join(tools, 'tls/ca.crt'));
      const site = await httpsSite({ crt: path.join(tools, 'tls/server.crt'), key: path.join(tools, 'tls/server.key') });
      const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, env: homeEnv(home), timeout: 120_000 });
      try {
        const page = await browser.newPage();
        assert.equal((await page.goto(site)).ok(), true, 'Chromium trusts the CA in that database, so it has it open');
        const { stdout } = await trust(home, tools, action);
        const [holder, pid] = /chromium \(pid (\d+)\)/.exec(stdout) ?? [];
        assert.ok(holder, `the run names the Chromium: ${stdout}`);
        assert.ok(readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`), `pid ${pid} is this test's Chromium`);
        // What Chromium has open is still the database in that folder, not files unlinked under it.
        const open = readdirSync(`/proc/${pid}/fd`).map((fd) => { try { return readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { return ''; } }).filter((f) => f.startsWith(`${db}/`));
        assert.deepEqual([...new Set(open)].sort(), [path.join(db, 'cert9.db'), path.join(db, 'key4.db')]);
        await whileOpen({ home, db, holder, stdout, ca });
      } finally {
        await browser.close();
      }
      await afterQuit({ home, db, ca, stdout: (await trust(home, tools, action)).stdout });
    });
  }

  // A running Chromium's page that was refused the stack's certificate keeps being refused after
  // install (reloads too) until Chromium is restarted: the run says so.
  test('install while a real Chromium has its database open names that Chromium as seeing the CA in its open pages only once restarted, and so it is; an install that adds nothing says nothing of it', { skip: skipForMissing(!existsSync(CHROMIUM) && `needs ${CHROMIUM}`), timeout: 300_000 }, async () => {
    const tools = temp('tools');
    const home = temp('home');
    const db = xdgDb(home);
    await tls(tools);
    const site = await httpsSite({ crt: path.join(tools, 'tls/server.crt'), key: path.join(tools, 'tls/server.key') });
    const opens = (page) => page.goto(site).then((r) => (r.ok() ? 'loaded' : `status ${r.status()}`), (e) => /net::\w+/.exec(e.message)?.[0] ?? e.message);
    const launch = () => chromium.launch({ executablePath: CHROMIUM, headless: true, env: homeEnv(home), timeout: 120_000 });

    const running = await launch();
    try {
      const page = await running.newPage();
      // Its first secure connection makes the database, and it holds it from then on.
      assert.equal(await opens(page), 'net::ERR_CERT_AUTHORITY_INVALID');
      assert.ok(existsSync(path.join(db, 'cert9.db')), 'Chromium made its database');
      const { stdout } = await trust(home, tools, 'install');
      const [holder, pid] = /chromium \(pid (\d+)\)/.exec(stdout) ?? [];
      assert.ok(holder, `the run names the Chromium: ${stdout}`);
      assert.ok(readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`), `pid ${pid} is this test's Chromium`);
      assert.deepEqual(stdout.split('\n').slice(0, 2), [
        `browser-trust: Chromium (${db}) trusts the local CA (localhost, 127.0.0.1, ::1 only)`,
        `browser-trust: Chromium (${db}): ${holder} has this database open: the pages it has open see the local CA only once it is restarted (every window closed, then started again)`,
      ]);
      assert.deepEqual(await trusted(db), [await fingerprint(path.join(tools, 'tls/ca.crt'))]);
      assert.equal(await opens(page), 'net::ERR_CERT_AUTHORITY_INVALID', 'its open page, loaded again before a restart');
    } finally {
      await running.close();
    }

    const restarted = await launch();
    try {
      assert.equal(await opens(await restarted.newPage()), 'loaded', 'after the restart');
      const again = await trust(home, tools, 'install');
      assert.doesNotMatch(again.stdout, /Chromium/, 'nothing added, nothing to restart for');
    } finally {
      await restarted.close();
    }
  });

  // A remove that waited on a running Chromium had taken the CA out but left its line in the
  // record: install then took the CA for there, added nothing, said nothing of Chromium, and the
  // restarted Chromium refused the stack's pages.
  test('install after a remove that waited on a real Chromium puts the CA back into its database and says so; the record lists no CA the database lacks; the restarted Chromium opens the stack\'s pages', { skip: skipForMissing(!existsSync(CHROMIUM) && `needs ${CHROMIUM}`), timeout: 300_000 }, async () => {
    const tools = temp('tools');
    const home = temp('home');
    const db = xdgDb(home);
    await trust(home, tools, 'install');
    const ca = await fingerprint(path.join(tools, 'tls/ca.crt'));
    const site = await httpsSite({ crt: path.join(tools, 'tls/server.crt'), key: path.join(tools, 'tls/server.key') });
    const opens = (page) => page.goto(site).then((r) => (r.ok() ? 'loaded' : `status ${r.status()}`), (e) => /net::\w+/.exec(e.message)?.[0] ?? e.message);
    const launch = () => chromium.launch({ executablePath: CHROMIUM, headless: true, env: homeEnv(home), timeout: 120_000 });
    const running = await launch();
    try {
      assert.equal(await opens(await running.newPage()), 'loaded', 'Chromium trusts the CA in that database, so it has it open');
      const removed = await trust(home, tools, 'remove');
      const [holder] = /chromium \(pid \d+\)/.exec(removed.stdout) ?? [];
      assert.equal(removed.stdout, `browser-trust: Chromium (${db}): removed the local CA from its cert9.db; ${holder} has the database install made open: once it is closed, '${trustScript} remove' or the next scripts/run.sh takes that out\n`);
      assert.deepEqual(recordedCas(db), [], 'the record lists no CA once it is out of the database');

      const { stdout } = await trust(home, tools, 'install');
      assert.deepEqual(stdout.split('\n').slice(0, 2), [
        `browser-trust: Chromium (${db}) trusts the local CA (localhost, 127.0.0.1, ::1 only)`,
        `browser-trust: Chromium (${db}): ${holder} has this database open: the pages it has open see the local CA only once it is restarted (every window closed, then started again)`,
      ]);
      assert.deepEqual(await trusted(db), [ca]);
      assert.deepEqual(recordedCas(db), [ca]);
    } finally {
      await running.close();
    }
    const restarted = await launch();
    try {
      assert.equal(await opens(await restarted.newPage()), 'loaded', 'after the restart');
    } finally {
      await restarted.close();
    }
  });

  test('a real Chromium with the user\'s own CA in ~/.local/share/pki/nssdb opens their site and the local stack\'s while installed, and only theirs after remove', { skip: skipForMissing(!existsSync(CHROMIUM) && `needs ${CHROMIUM}`), timeout: 300_000 }, async () => {
    const tools = temp('tools');
    const home = temp('home');
    const theirs = await usersCa(temp('theirs'), 'their own CA');
    await usersDb(xdgDb(home), [{ nick: 'their CA', crt: theirs.ca.crt }]);
    await tls(tools);
    const sites = [await httpsSite(theirs.site), await httpsSite({ crt: path.join(tools, 'tls/server.crt'), key: path.join(tools, 'tls/server.key') })];
    assert.deepEqual(await chromiumOpens(home, sites), ['loaded', 'net::ERR_CERT_AUTHORITY_INVALID'], 'theirs before install');

    await trust(home, tools, 'install');
    assert.deepEqual(await chromiumOpens(home, sites), ['loaded', 'loaded'], 'theirs and ours while installed');
    await trust(home, tools, 'remove');
    assert.deepEqual(await chromiumOpens(home, sites), ['loaded', 'net::ERR_CERT_AUTHORITY_INVALID'], 'theirs after remove');
  });
});

describe('one run of browser-trust.sh at a time', () => {
  test('run.sh\'s install-unless-removed and a remove typed at the same time end with the trust out and the removal written down', async () => {
    const tools = temp('tools');
    await tls(tools);
    for (let round = 1; round <= 3; round++) {
      const { home, profile, chromiumDb } = homeWithFirefox();
      await trust(home, tools, 'install');
      await Promise.all([trust(home, tools, 'install-unless-removed'), trust(home, tools, 'remove')]);
      assert.ok(existsSync(path.join(home, '.config/vorlune-local-stack/browser-trust-removed')), `round ${round}: removal written down`);
      assert.deepEqual([await trusted(chromiumDb), await trusted(profile)], [[], []], `round ${round}: no trust left`);
      assert.equal(readFileSync(path.join(profile, 'user.js'), 'utf8'), 'user_pref("browser.startup.page", 3);\n', `round ${round}`);
    }
  });

  test('a run that finds another one of this user at work waits for it to end, saying so, then does its part', async () => {
    const tools = temp('tools');
    const { home, chromiumDb } = homeWithFirefox();
    await trust(home, tools, 'install');
    mkdirSync(path.dirname(lockFile(home)), { recursive: true });
    // The other run: it holds the lock for 2 s and leaves a mark as it lets go.
    const released = path.join(home, 'released');
    const holder = spawn('flock', [lockFile(home), 'sh', '-c', `echo held; sleep 2; : > '${released}'`]);
    after(() => holder.kill());
    await new Promise((r) => holder.stdout.once('data', r));

    const removed = await trust(home, tools, 'remove');
    assert.ok(existsSync(released), 'remove ended after the other run had let go');
    assert.match(removed.stdout, new RegExp(`^browser-trust: waiting for another run of browser-trust\\.sh of this user \\(${lockFile(home)}\\)`, 'm'));
    assert.deepEqual(await trusted(chromiumDb), []);
  });
});

// Starts the command as uid 65534 and resolves once it has said "held"; it goes, with what it
// started, after the test.
async function heldByNobody(args) {
  const child = spawn('setpriv', [...NOBODY, ...args], { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  after(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {}
  });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`it ended (exit ${code}) before it held the file: ${err}`)));
  });
}

describe('what the scripts make, and other local users', () => {
  test('every folder and file that install, remove and tls.sh make in a new home and a new tools folder is this user\'s alone (0700 / 0600)', async () => {
    const home = temp('home');
    const cache = temp('cache');
    const tools = path.join(cache, 'vorlune-tools');
    const openToOthers = () => [...tree(home).map((f) => `~/${f}`), ...tree(cache).map((f) => `cache/${f}`)].filter((f) => !/(\/ 700|[^/] 600)$/.test(f));
    await trust(home, tools, 'install');
    assert.ok(existsSync(path.join(xdgDb(home), 'vorlune-trust.record')) && existsSync(lockFile(home)) && existsSync(path.join(tools, 'tls/ca.crt')));
    assert.deepEqual(openToOthers(), [], 'after install');
    await trust(home, tools, 'remove');
    assert.ok(existsSync(path.join(stateDir(home), 'browser-trust-removed')));
    assert.deepEqual(openToOthers(), [], 'after remove');
  });

  // A home and tools folder others can get through (0755, as many homes are), with what an earlier
  // version left there: folders 0755 and a lock of 0644, which another user holds.
  const heldCases = [
    {
      script: 'browser-trust.sh remove',
      earlier: async (home, tools) => {
        await trust(home, tools, 'install');
        rmSync(lockFile(home), { force: true });
        for (const dir of [path.join(home, '.config'), stateDir(home)]) chmodSync(dir, 0o755);
        return { folder: stateDir(home), old: path.join(stateDir(home), 'browser-trust.lock'), lock: lockFile(home) };
      },
      run: (home, tools, bound) => trust(home, tools, 'remove', {}, bound),
      done: async (home, tools, { stdout }) => {
        assert.equal(stdout, `browser-trust: removed the local CA and the empty database install made from ${xdgDb(home)}\n`, 'no wait');
        assert.deepEqual(await trusted(xdgDb(home)), []);
      },
    },
    {
      script: 'tls.sh',
      earlier: async (home, tools) => {
        await tls(tools);
        const folder = path.join(tools, 'tls');
        rmSync(path.join(folder, '.make.lock'), { force: true });
        for (const file of ['ca.crt', 'server.crt', 'server.spki']) chmodSync(path.join(folder, file), 0o644);
        chmodSync(folder, 0o755);
        return { folder, old: path.join(folder, '.lock'), lock: path.join(folder, '.make.lock') };
      },
      run: (home, tools, bound) => run(tlsScript, [], { env: { ...process.env, VORLUNE_TOOLS: tools }, killSignal: 'SIGKILL', ...bound }),
      done: async (home, tools, { stdout }) => assert.equal(stdout, `${path.join(tools, 'tls')}\n`),
    },
  ];
  for (const { script, earlier, run: runScript, done } of heldCases) {
    test(`${script} is not held up by another user (uid 65534) holding the lock an earlier version left open to all, and leaves no lock that user can open`, { skip: skipForMissing(!asRoot && 'root, to act as uid 65534') }, async () => {
      const home = temp('home');
      const tools = temp('tools');
      for (const dir of [home, tools]) chmodSync(dir, 0o755);
      const { folder, old, lock } = await earlier(home, tools);
      writeFileSync(old, '');
      chmodSync(old, 0o644);
      await heldByNobody(['flock', '-x', old, '-c', 'echo held; exec sleep 75']);

      // Well below the 60 s that browser-trust.sh waited (tls.sh waited without end).
      await done(home, tools, await runScript(home, tools, { timeout: 30_000 }));
      assert.deepEqual([statSync(folder).mode & 0o777, statSync(lock).mode & 0o777, existsSync(old)], [0o700, 0o600, false], 'folder, lock, the earlier lock');
      const tried = await run('setpriv', [...NOBODY, 'flock', '-n', lock, 'true']).then(() => 'it locked it', (err) => err.stderr.trim());
      assert.match(tried, /cannot open lock file .*: Permission denied/, 'the other user cannot open the lock');
    });
  }

  // What another user holds open that the old reading of /proc took for a process of this user's
  // with the database open.
  const othersOpen = [
    {
      what: 'a file whose name holds a newline and then a descriptor line of pid 1 with the database',
      file: (home, db) => path.join(nobodysTemp('theirs'), `x\n/proc/1/fd ${db}/cert9.db`),
      open: 'mkdir -p "$(dirname "$1")" && exec 3>"$1"',
    },
    {
      what: 'the database itself, readable to them',
      file: (home, db) => {
        for (const dir of [home, '.local', '.local/share', '.local/share/pki', '.local/share/pki/nssdb']) chmodSync(path.resolve(home, dir), 0o755);
        chmodSync(path.join(db, 'cert9.db'), 0o644);
        return path.join(db, 'cert9.db');
      },
      open: 'exec 3<"$1"',
    },
  ];
  for (const { what, file, open } of othersOpen) {
    test(`remove takes out the database install made while another user (uid 65534) holds open ${what}: only this user's processes count`, { skip: skipForMissing(!asRoot && 'root, to act as uid 65534') }, async () => {
      const tools = temp('tools');
      const home = temp('home');
      const db = xdgDb(home);
      await trust(home, tools, 'install');
      await heldByNobody(['sh', '-c', `${open} && echo held && exec sleep 60`, 'sh', file(home, db)]);

      const { stdout } = await trust(home, tools, 'remove');
      assert.equal(stdout, `browser-trust: removed the local CA and the empty database install made from ${db}\n`);
      assert.equal(existsSync(path.join(home, '.local')), false);
    });
  }

  // An earlier version left the folder 0755 and the key 0644: a copy taken then speaks for
  // localhost to every browser that trusts the CA, whatever the modes are now.
  test('a server key another user could read is replaced with its CA: the copy that user took fits no certificate in use, and the browsers that trusted the old CA trust the new one alone', { skip: skipForMissing(!asRoot && 'root, to act as uid 65534') }, async () => {
    const tools = temp('tools');
    chmodSync(tools, 0o755);
    const { home, profile, chromiumDb } = homeWithFirefox();
    await trust(home, tools, 'install');
    const dir = path.join(tools, 'tls');
    const oldCa = await fingerprint(path.join(dir, 'ca.crt'));
    assert.deepEqual(await trusted(chromiumDb), [oldCa]);
    chmodSync(dir, 0o755);
    chmodSync(path.join(dir, 'server.key'), 0o644);
    const copy = await run('setpriv', [...NOBODY, 'cat', path.join(dir, 'server.key')]);
    assert.match(copy.stdout, /PRIVATE KEY/, 'the other user read the key');

    const remade = await run(tlsScript, [], { env: homeEnv(home, { VORLUNE_TOOLS: tools }), ...TRUST_BOUND });
    assert.equal(remade.stdout.trim(), dir);
    assert.match(remade.stderr, new RegExp(`^tls: a key in ${dir} was readable by other users: the CA and the server certificate are made anew$`, 'm'));
    assert.match(remade.stderr, /^browser-trust: Chromium .* trusts the new local CA in place of the old one$/m);
    assert.match(remade.stderr, /^browser-trust: Firefox profile .*ab12\.default-esr trusts the new local CA in place of the old one$/m);

    const publicKey = (args, input) => execFileSync('openssl', args, { input, encoding: 'utf8' });
    const copied = publicKey(['pkey', '-pubout'], copy.stdout);
    const serving = publicKey(['x509', '-pubkey', '-noout', '-in', path.join(dir, 'server.crt')]);
    assert.notEqual(serving, copied, 'the certificate in use is for another key');
    assert.equal(publicKey(['pkey', '-pubout', '-in', path.join(dir, 'server.key')]), serving, 'and the new key is its own');
    const newCa = await fingerprint(path.join(dir, 'ca.crt'));
    assert.notEqual(newCa, oldCa);
    assert.match(await openssl('verify', '-CAfile', path.join(dir, 'ca.crt'), path.join(dir, 'server.crt')), /: OK/);
    assert.deepEqual([statSync(dir).mode & 0o777, statSync(path.join(dir, 'server.key')).mode & 0o777], [0o700, 0o600]);
    for (const db of [chromiumDb, profile]) assert.deepEqual(await trusted(db), [newCa], `${db} trusts the new CA alone`);
    assert.equal((await run('setpriv', [...NOBODY, 'cat', path.join(dir, 'server.key')]).then(() => 0, (err) => err.code)), 1, 'the new key is not the other user\'s to read');

    const again = await run(tlsScript, [], { env: homeEnv(home, { VORLUNE_TOOLS: tools }), ...TRUST_BOUND });
    assert.equal(again.stderr, '', 'the new pair stays');
    assert.equal(await fingerprint(path.join(dir, 'ca.crt')), newCa);
  });

  test('tls.sh makes the pair anew where a key is readable or writable by anyone but this user, and keeps it where only the folder was open', async () => {
    const cases = [
      ['server key 0644', (dir) => chmodSync(path.join(dir, 'server.key'), 0o644), true],
      ['server key 0640 (its group)', (dir) => chmodSync(path.join(dir, 'server.key'), 0o640), true],
      ['server key 0602 (writable by others)', (dir) => chmodSync(path.join(dir, 'server.key'), 0o602), true],
      ['an earlier version\'s CA key left behind, 0644', (dir) => writeFileSync(path.join(dir, 'ca.key'), 'old key\n', { mode: 0o644 }), true],
      ['folder 0755, key 0600', (dir) => chmodSync(dir, 0o755), false],
    ];
    for (const [what, open, replaced] of cases) {
      const tools = temp('tools');
      const dir = path.join(tools, 'tls');
      await tls(tools);
      const before = readFileSync(path.join(dir, 'server.key'), 'utf8');
      open(dir);
      const { stderr } = await run(tlsScript, [], { env: homeEnv(temp('home'), { VORLUNE_TOOLS: tools }) });
      assert.equal(readFileSync(path.join(dir, 'server.key'), 'utf8') !== before, replaced, `${what}: ${replaced ? 'replaced' : 'kept'}`);
      assert.equal(/readable by other users/.test(stderr), replaced, `${what}: ${stderr}`);
      assert.equal(existsSync(path.join(dir, 'ca.key')), false, `${what}: no CA key left`);
      assert.deepEqual([statSync(dir).mode & 0o777, statSync(path.join(dir, 'server.key')).mode & 0o777], [0o700, 0o600], what);
    }
  });
});

// Profiles that Debian's Firefox ESR made itself, in a throw-away home; Firefox run again to take
// what user.js set into prefs.js, as a user's next start does.
describe('browser-trust.sh with profiles Firefox made', { skip: skipForMissing(!existsSync(FIREFOX) && `needs ${FIREFOX}`) }, () => {
  // Each case on its own bound (Firefox's starts are the slow part on a busy machine).
  const bound = { timeout: 180_000 };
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
    test(`install finds the profile Firefox made in ${where}; remove takes it all out past the lock link Firefox left`, bound, async () => {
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

  // After a remove that waited for Firefox: the user's next remove, or the next scripts/run.sh
  // (install-unless-removed), finishes it.
  for (const finish of ['remove', 'install-unless-removed']) {
    test(`the user's own values of the two preferences stay theirs: kept beside ours while installed; with Firefox running remove says they wait, Firefox writes ours back as it quits, and ${finish} then puts theirs back`, bound, async () => {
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
      assert.match(waiting.stdout, new RegExp(`^browser-trust: Firefox profile ${profile}: removed the local CA from its cert9\\.db and our lines from its user\\.js; Firefox is running with it, holds the two preferences and writes them into prefs\\.js again when it quits: once it is closed, '.*browser-trust\\.sh remove' or the next scripts/run\\.sh puts back what the profile had$`, 'm'));
      assert.deepEqual(await trusted(profile), [], 'the CA is out at once');
      assert.equal(existsSync(path.join(profile, 'user.js')), false, 'so is the user.js install made');
      firefox.kill('SIGTERM');
      await quit;
      assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.obfuscate_host_addresses.blocklist'), [merged], 'Firefox wrote ours back as it quit');

      const finished = await trust(home, tools, finish);
      assert.doesNotMatch(finished.stdout, /Firefox is running/);
      assert.match(finished.stdout, new RegExp(`^browser-trust: removed our preferences from Firefox profile ${profile}$`, 'm'));
      assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.loopback'), [theirs[0]]);
      assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.obfuscate_host_addresses.blocklist'), [theirs[1]]);
      assert.equal(existsSync(path.join(profile, 'vorlune-trust.record')), false, 'nothing left to put back');
      // Their values are the same as ours (loopback): another run leaves them.
      for (const again of ['remove', 'install-unless-removed']) assert.doesNotMatch((await trust(home, tools, again)).stdout, /Firefox profile/, again);
      assert.deepEqual(prefOf(profile, 'media.peerconnection.ice.loopback'), [theirs[0]]);
    });
  }

  test('in a home where Firefox has not started yet, the run says the next run adds the profile Firefox makes, and the next run does', bound, async () => {
    const home = temp('home');
    const tools = temp('tools');
    assert.match((await trust(home, tools, 'install-unless-removed')).stdout, /no Firefox profile yet: the next scripts\/run\.sh/);
    const { profile } = await makeProfileWithFirefox(home, { env: homeEnv(home) });
    const next = await trust(home, tools, 'install-unless-removed');
    assert.match(next.stdout, new RegExp(`Firefox profile ${profile} trusts the local CA`));
    assert.deepEqual(await trusted(profile), [await fingerprint(path.join(tools, 'tls/ca.crt'))]);
  });

  test('a profile folder the user chose, of mode 0755 and without a cert9.db, keeps its mode and gets back its files after install and remove', bound, async () => {
    const home = temp('home');
    const tools = temp('tools');
    await makeProfileWithFirefox(home, { env: homeEnv(home) });
    const chosen = path.join(home, 'chosen-profile');
    mkdirSync(chosen, { mode: 0o755 });
    chmodSync(chosen, 0o755);
    await run(FIREFOX, ['--headless', '-CreateProfile', `chosen ${chosen}`], { cwd: home, env: homeEnv(home), timeout: 90_000 });
    const before = tree(chosen);
    assert.equal(existsSync(path.join(chosen, 'cert9.db')), false);

    assert.match((await trust(home, tools, 'install')).stdout, new RegExp(`Firefox profile ${chosen} trusts the local CA`));
    assert.equal(statSync(chosen).mode & 0o777, 0o755, 'mode while installed');
    await trust(home, tools, 'remove');
    assert.equal(statSync(chosen).mode & 0o777, 0o755, 'mode after remove');
    assert.deepEqual(tree(chosen), before);
  });

  // A profile made with -CreateProfile has no database until Firefox first starts with it: install
  // makes one, which Firefox then uses as its own.
  const readLogins = 'return (await Services.logins.getAllLogins()).map((l) => [l.origin, l.username, l.password]);';
  const usedProfileCases = [
    {
      use: 'saved a login (its key goes into key4.db)',
      body: `const login = Cc["@mozilla.org/login-manager/loginInfo;1"].createInstance(Ci.nsILoginInfo);
        login.init("https://example.org", "https://example.org", null, "me", "their password", "user", "pass");
        await Services.logins.addLoginAsync(login);
        ${readLogins}`,
      logins: [['https://example.org', 'me', 'their password']],
      says: (profile) => `removed the local CA and preferences from Firefox profile ${profile}`,
      kept: true,
    },
    {
      use: 'started and quit',
      body: readLogins,
      logins: [],
      says: (profile) => `removed the local CA, the empty database install made and our preferences from Firefox profile ${profile}`,
      kept: false,
    },
  ];
  for (const { use, body, logins, says, kept } of usedProfileCases) {
    test(`a profile made with -CreateProfile, whose database install made, in which Firefox ${use}: remove ${kept ? 'takes only the CA out of it, and Firefox still reads the login' : 'takes the database out'}`, bound, async () => {
      const home = temp('home');
      const tools = temp('tools');
      const profile = path.join(home, 'used-profile');
      mkdirSync(profile);
      await run(FIREFOX, ['--headless', '-CreateProfile', `used ${profile}`], { cwd: home, env: homeEnv(home), timeout: 90_000 });
      assert.equal(existsSync(path.join(profile, 'cert9.db')), false);
      await trust(home, tools, 'install');
      assert.ok(existsSync(path.join(profile, 'key4.db')), 'install made the database');
      assert.deepEqual(await inFirefoxChrome(profile, body, { env: homeEnv(home) }), logins, 'what Firefox had saved');

      const removed = await trust(home, tools, 'remove');
      assert.match(removed.stdout, new RegExp(`^browser-trust: ${says(profile)}$`, 'm'));
      assert.deepEqual(await trusted(profile), []);
      assert.deepEqual(['cert9.db', 'key4.db', 'pkcs11.txt'].map((f) => existsSync(path.join(profile, f))), [kept, kept, kept]);
      if (kept) assert.deepEqual(await inFirefoxChrome(profile, readLogins, { env: homeEnv(home) }), logins, 'what Firefox reads after remove');
    });
  }

  test('a Firefox profile the user cannot write does not stop the rest: the other browsers get the trust, that profile is named with the reason on stderr, and the run ends with 1', { ...bound, skip: skipForMissing(!asRoot && 'root, to run Firefox and the script as uid 65534') }, async () => {
    const home = nobodysTemp('home');
    const tools = nobodysTemp('tools');
    const { root } = await makeProfileWithFirefox(home, { env: homeEnv(home), executablePath: nobodysFirefox() });
    const [locked, ...others] = listedProfiles(root);
    assert.ok(others.length >= 1, `Firefox made more than one profile: ${locked}, ${others}`);
    // The first one listed is another user's (one made by a Firefox run with sudo): readable, not writable.
    execFileSync('chown', ['-R', '0:0', locked]);
    chmodSync(locked, 0o755);

    for (const action of ['install', 'install-unless-removed']) {
      const failed = await trustAsNobody(home, tools, action).then(({ stdout, stderr }) => ({ code: 0, stdout, stderr }), (err) => ({ code: err.code, stdout: err.stdout, stderr: err.stderr }));
      assert.equal(failed.code, 1, `${action}: ${failed.stderr}`);
      assert.equal(failed.stderr, `browser-trust: error: Firefox profile ${locked}: this user cannot write in it (owner root, mode 755)\n`, `${action}: only that profile, with the reason`);
      const ca = await fingerprint(path.join(tools, 'tls/ca.crt'));
      for (const db of [xdgDb(home), ...others]) assert.deepEqual(await trusted(db), [ca], `${action}: ${db}`);
      assert.deepEqual(await trusted(locked), [], `${action}: ${locked}`);
      if (action === 'install') for (const profile of others) assert.match(failed.stdout, new RegExp(`Firefox profile ${profile} trusts the local CA`));
    }
    const removed = await trustAsNobody(home, tools, 'remove');
    assert.match(removed.stdout, /removed the local CA and the empty database install made from/);
    for (const db of [xdgDb(home), ...others]) assert.deepEqual(await trusted(db), [], db);
  });
});
