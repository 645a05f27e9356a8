// The browser viewer page at /__viewer/: its HTML and its script, bundled with livekit-client
// again whenever a page source changed since the last bundle.
import { readFile, readdir, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const viewerDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../viewer');
let bundle = null;
let bundledAt = 0;

async function newestSourceMs() {
  const dir = path.join(viewerDir, 'page');
  const times = await Promise.all((await readdir(dir)).map(async (f) => (await stat(path.join(dir, f))).mtimeMs));
  return Math.max(...times);
}

// One test page's script with its imports (livekit-client) as a single module.
export async function bundlePage(entryPoint) {
  const esbuild = await import('esbuild');
  const result = await esbuild.build({
    entryPoints: [entryPoint],
    bundle: true,
    format: 'esm',
    target: 'chrome120',
    write: false,
    logLevel: 'silent',
  });
  return result.outputFiles[0].contents;
}

const buildBundle = () => bundlePage(path.join(viewerDir, 'page/main.js'));

export async function serveViewer(pathname, res) {
  if (pathname === '/__viewer' ) {
    res.writeHead(302, { location: '/__viewer/' });
    return res.end();
  }
  if (pathname === '/__viewer/') {
    const html = await readFile(path.join(viewerDir, 'page/index.html'));
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    return res.end(html);
  }
  if (pathname === '/__viewer/viewer.js') {
    const newest = await newestSourceMs();
    if (newest > bundledAt) {
      bundledAt = newest;
      bundle = null;
    }
    bundle ??= buildBundle().catch((err) => {
      bundledAt = 0;
      bundle = null;
      throw err;
    });
    const js = await bundle;
    res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8', 'cache-control': 'no-store' });
    return res.end(js);
  }
  res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
  res.end('not found\n');
}
