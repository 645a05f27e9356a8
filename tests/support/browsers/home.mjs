// A throwaway home for one program the tests start: browsers, sound clients and the native
// programs write their caches, crash-report folders and cookies into it rather than the caller's,
// and their temporary files (TMPDIR) too.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const XDG = ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME'];

// `base` as a program whose home is `home` sees it: HOME and its XDG folders all inside it.
export function homeEnv(home, base = process.env) {
  return {
    ...base,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
  };
}

// `base` as a user whose home is `home` has it when nothing names their folders: the defaults
// under that home apply.
export function userEnv(home, base = process.env) {
  const env = { ...base, HOME: home };
  for (const name of XDG) delete env[name];
  return env;
}

// Homes not removed yet when this process exits (a program still running as a test run is ended
// by force): removed then.
const homesInUse = new Set();
process.on('exit', () => homesInUse.forEach((home) => home.remove()));

// `home`'s folder for temporary files, made: Chromium's org.chromium.Chromium.* and a sound
// client's pulse-* (its runtime folder, without XDG_RUNTIME_DIR) go with the home.
export function tmpIn(home) {
  const dir = path.join(home, 'tmp');
  mkdirSync(dir, { mode: 0o700, recursive: true });
  return dir;
}

// A new home under the temporary folder: { dir, env (`base` with that home and its TMPDIR), remove }.
export function ownHome(name, base = process.env) {
  const dir = mkdtempSync(path.join(os.tmpdir(), `vorlune-${name}-home-`));
  const home = {
    dir,
    env: { ...homeEnv(dir, base), TMPDIR: tmpIn(dir) },
    remove: () => {
      homesInUse.delete(home);
      rmSync(dir, { recursive: true, force: true });
    },
  };
  homesInUse.add(home);
  return home;
}

// spawn() with a home of the program's own (`options.env` on top of it), removed once it ends.
export function spawnInOwnHome(name, command, args, options = {}) {
  const home = ownHome(name);
  try {
    const child = spawn(command, args, { ...options, env: { ...home.env, ...options.env } });
    child.on('close', home.remove);
    child.on('error', home.remove);
    return child;
  } catch (err) {
    home.remove();
    throw err;
  }
}
