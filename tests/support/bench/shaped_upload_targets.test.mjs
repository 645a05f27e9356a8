// What the native stream must hold over a shaped upload (bench/shaped_upload.bench.mjs, native rows
// only): over a 2 % lossy link every lost video packet is repaired (the viewer misses at most
// 0.01 % of them), and under a 1.2 Mbit/s cap the sender keeps within the link and the server can
// repair what the link lost (at most 0.1 % missed). Both rows keep the resolution, and the cap is
// the narrower one, so that it bites even where a busy machine sends few frames (with
// "maintain-framerate" such a machine scales the picture down far below a cap).
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { before, describe, test } from '../test/bounded.mjs';
import { skipForMissing } from '../test/helpers.mjs';
import { nativeBinaries } from './native_driver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bench = path.join(here, 'shaped_upload.bench.mjs');
const bins = nativeBinaries(process.env.VORLUNE_BUILD_DIR ?? path.resolve(here, '../../../build'));
const lacking = ['nft', 'tc', 'ip', 'nsenter'].filter((tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0);
const skip = skipForMissing(
  (process.getuid() !== 0 && 'shaping a link between network namespaces needs root') ||
    (lacking.length > 0 && `needs ${lacking.join(', ')} (scripts/setup.sh installs them)`) ||
    (!Object.values(bins).every(existsSync) && `needs ${Object.values(bins).join(' and ')} (build first)`),
);

describe('the native stream over a shaped upload', { skip }, () => {
  const rows = {};
  before(async () => {
    const out = await new Promise((resolve, reject) =>
      execFile(process.execPath, [bench, '--only', 'native', '--conditions', 'loss2,cap1200', '--degradation', 'maintain-resolution', '--seconds', '15', '--warmup', '4', '--json'], { timeout: 280_000, maxBuffer: 1 << 24 }, (err, stdout, stderr) =>
        err ? reject(new Error(`${err.message}\n${stderr.slice(-4000)}`)) : resolve(stdout),
      ),
    );
    for (const line of out.split('\n').filter((l) => l.startsWith('{'))) {
      const row = JSON.parse(line);
      rows[row.condition] = row;
    }
  }, { timeout: 300_000 });

  test('over a 2 % lossy upload the viewer misses at most 0.01 % of the video packets', (t) => {
    const row = rows.loss2;
    t.diagnostic(JSON.stringify(row));
    assert.ok(row && !row.failed, `the row ran: ${JSON.stringify(row)}`);
    assert.ok(row.linkLost > 0 && row.videoPackets > 1000, `the link lost packets of a stream that sent some: ${JSON.stringify(row)}`);
    assert.ok(row.unrepairedPct <= 0.01, `${row.unrepaired} of ${row.videoPackets} video packets never repaired: ${JSON.stringify(row)}`);
  });

  test('under a 1.2 Mbit/s cap the sender keeps within the link and at most 0.1 % of the video packets go unrepaired', (t) => {
    const row = rows.cap1200;
    t.diagnostic(JSON.stringify(row));
    assert.ok(row && !row.failed, `the row ran: ${JSON.stringify(row)}`);
    assert.ok(row.sentKbps <= 1200, `sent ${row.sentKbps} kbit/s into a 1,200 kbit/s link: ${JSON.stringify(row)}`);
    assert.ok(row.unrepairedPct <= 0.1, `${row.unrepaired} of ${row.videoPackets} video packets never repaired: ${JSON.stringify(row)}`);
  });
});
