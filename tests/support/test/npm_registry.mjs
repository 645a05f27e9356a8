// An npm registry on loopback for set-up's npm: the packuments and tarballs of the packages it is
// given, and a record of every request it gets. It also answers as an HTTP proxy (a request that
// names the whole address), so that npm can fill its cache for a registry address whose host name
// no resolver knows, before the test takes the network away.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

// A package's tarball as npm packs it: its files under package/.
function tarball({ name, version, dependencies = {} }) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vorlune-registry-'));
  try {
    mkdirSync(path.join(dir, 'package'));
    writeFileSync(path.join(dir, 'package/package.json'), JSON.stringify({ name, version, dependencies }));
    writeFileSync(path.join(dir, 'package/index.js'), `module.exports = ${JSON.stringify(`${name}@${version}`)};\n`);
    return execFileSync('tar', ['-czf', '-', '--owner=0', '--group=0', '-C', dir, 'package']);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Starts the registry with `packages` ({ name, version, dependencies }); more may be published
// later. Resolves with { port, requests (each request's path, in order), sent (the paths it sent
// a body for: not those answered "not modified" or "not found"), integrity(name, version),
// publish(pkg), close() }.
export async function startRegistry(packages = []) {
  const published = new Map(); // name -> Map(version -> { manifest, tgz, integrity })
  const publish = ({ name, version, dependencies = {} }) => {
    const tgz = tarball({ name, version, dependencies });
    const integrity = `sha512-${createHash('sha512').update(tgz).digest('base64')}`;
    if (!published.has(name)) published.set(name, new Map());
    published.get(name).set(version, { manifest: { name, version, dependencies }, tgz, integrity, shasum: createHash('sha1').update(tgz).digest('hex') });
  };
  packages.forEach(publish);

  const requests = [];
  const sent = [];
  // A body under its tag, or "not modified" where the request already holds it.
  const answer = (req, res, path, body, headers) => {
    const etag = `"${createHash('sha1').update(body).digest('hex')}"`;
    if (req.headers['if-none-match'] === etag) return res.writeHead(304, { etag, ...headers }).end();
    sent.push(path);
    res.writeHead(200, { etag, 'content-length': body.length, ...headers }).end(body);
  };
  const server = http.createServer((req, res) => {
    // As a proxy the request names the whole address; as the registry only its path.
    const url = new URL(req.url, `http://${req.headers.host}`);
    requests.push(url.pathname);
    const name = decodeURIComponent(url.pathname.slice(1)).split('/-/')[0];
    const versions = published.get(name);
    if (!versions) {
      res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"not found"}');
      return;
    }
    const tarballOf = /\/-\/[^/]+-([^/]+)\.tgz$/.exec(url.pathname);
    if (tarballOf) {
      const entry = versions.get(tarballOf[1]);
      if (!entry) return res.writeHead(404).end();
      // As the public registry sends them: a version's tarball never changes.
      return answer(req, res, url.pathname, entry.tgz, { 'content-type': 'application/octet-stream', 'cache-control': 'public, immutable, max-age=31557600' });
    }
    const all = [...versions.values()];
    const packument = {
      name,
      'dist-tags': { latest: all.at(-1).manifest.version },
      versions: Object.fromEntries(all.map((e) => [e.manifest.version, { ...e.manifest, dist: { tarball: `${url.origin}/${name}/-/${name}-${e.manifest.version}.tgz`, integrity: e.integrity, shasum: e.shasum } }])),
    };
    // Stale at once, as the public registry's answers are five minutes after they were fetched:
    // an npm that revalidates its cache asks again.
    answer(req, res, url.pathname, Buffer.from(JSON.stringify(packument)), { 'content-type': 'application/json', 'cache-control': 'public, max-age=0' });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    sent,
    integrity: (name, version) => published.get(name).get(version).integrity,
    publish,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A project that depends on `wanted` ({ name: version }) with its lock file as npm writes it,
// without `resolved` (as this repository's lock files are): `locked` lists every package of the
// tree as { name, version, dependencies }.
export function writeProject(dir, registry, wanted, locked) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'fixture', version: '1.0.0', private: true, dependencies: wanted }, null, 2));
  const lock = {
    name: 'fixture',
    version: '1.0.0',
    lockfileVersion: 3,
    requires: true,
    packages: {
      '': { name: 'fixture', version: '1.0.0', dependencies: wanted },
      ...Object.fromEntries(locked.map(({ name, version, dependencies }) => [`node_modules/${name}`, { version, integrity: registry.integrity(name, version), ...(dependencies ? { dependencies } : {}) }])),
    },
  };
  writeFileSync(path.join(dir, 'package-lock.json'), `${JSON.stringify(lock, null, 2)}\n`);
}
