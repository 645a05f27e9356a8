// The shaped link of the benchmarks (bench/shaped_link.mjs) does what its rows claim: a publisher's
// UDP beyond the bucket's rate is held back or dropped, the loss rule drops about the share asked
// of what reaches the server and nothing of the server side's own loopback (the viewer's), and
// only the relayed loopback ports reach the stack's side.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { describe, test } from './bounded.mjs';
import { skipForMissing } from './helpers.mjs';

const probe = path.join(path.dirname(fileURLToPath(import.meta.url)), 'shaped_link_probe.mjs');
const lacking = ['nft', 'tc', 'ip', 'nsenter'].filter((tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0);
const skip = skipForMissing(
  (process.getuid() !== 0 && 'shaping a link between network namespaces needs root') || (lacking.length > 0 && `needs ${lacking.join(', ')} (scripts/setup.sh installs them)`),
);

describe('the shaped link', { skip }, () => {
  let figures;
  test('carries 5 Mbit/s of UDP unshaped, holds it to a 2.5 Mbit/s bucket, drops about 2 % at the server and nothing of its loopback, and relays only the ports asked for', { timeout: 240_000 }, async () => {
    const out = await new Promise((resolve, reject) =>
      execFile(process.execPath, [probe], { timeout: 200_000 }, (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(stdout))),
    );
    figures = JSON.parse(out.trim().split('\n').at(-1));
    const { none, cap2500, loss2 } = figures.shapes;
    const seen = JSON.stringify(figures);
    assert.equal(none.arrived, none.sent, `unshaped, every datagram reaches the server's side: ${seen}`);
    assert.equal(none.lost + none.queueDropped, 0, seen);
    // The bucket passes its rate (IP and UDP headers counted) and drops the rest of a flow twice as fast.
    assert.ok(cap2500.kbps <= 2500 * 1.05, `within the bucket's 2.5 Mbit/s: ${seen}`);
    assert.ok(cap2500.queueDropped > cap2500.sent * 0.3, `the bucket drops what it cannot pass: ${seen}`);
    assert.equal(cap2500.arrived + cap2500.queueDropped, cap2500.sent, seen);
    // 2 % of about 1,250: 25 ± 5 (binomial); 0.6–3.6 % leaves more than three of those either side.
    assert.equal(loss2.arrived, loss2.sent, seen);
    assert.ok(loss2.lost >= loss2.arrived * 0.006 && loss2.lost <= loss2.arrived * 0.036, `about 2 % dropped at the server's ingress: ${seen}`);
    assert.equal(figures.loopback.arrived + figures.loopback.lost, 0, `the server side's loopback passes no rule of the link: ${seen}`);
    assert.equal(figures.relayed, 'relayed');
    assert.match(figures.unrelayed, /^refused: ECONNREFUSED$/);
  });
});
