// A folder of one test's own under the temporary folder, made by mkdtemp (a fresh name, mode
// 0700). It goes once the test passed; a failed test keeps it, for what it explains, and names it.
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// <temp>/vorlune-<name>-XXXXXX, settled when the test `t` is over.
export function scratchDir(t, name) {
  const dir = mkdtempSync(path.join(os.tmpdir(), `vorlune-${name}-`));
  t.after(() => settle(t, dir));
  return dir;
}

// `dir` of the test `t` once it is over: removed when it passed, else kept and named.
export function settle(t, dir) {
  if (t.passed) rmSync(dir, { recursive: true, force: true });
  else t.diagnostic(`kept for a look: ${dir}`);
}
