// The local CA (tests/stack/tls.sh) and its way into and out of this user's browsers
// (scripts/browser-trust.sh), on throw-away homes and tool folders with the real openssl and
// certutil. What a browser then does with it is watch_link.test.mjs's part.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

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
const trust = (home, tools, action) => run(trustScript, [action], { env: { ...process.env, HOME: home, VORLUNE_TOOLS: tools } });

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
    // Firefox running: its lock link is there; prefs.js would be written again when it exits.
    symlinkSync('127.0.0.1:+4242', path.join(profile, 'lock'));

    const running = await trust(home, tools, 'remove');
    assert.deepEqual(await trusted(chromiumDb), []);
    assert.deepEqual(await trusted(profile), []);
    assert.equal(readFileSync(path.join(profile, 'user.js'), 'utf8'), 'user_pref("browser.startup.page", 3);\n');
    assert.match(running.stdout, /Firefox is running with .*ab12\.default-esr: close it/);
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
});
