// A program the benchmark starts as a desktop starts one: in a session of its own. With the
// kernel's autogroup scheduling (sched_autogroup_enabled), each session is one scheduling group
// that gets an equal share of busy cores, as each program's own group does under a desktop's
// service manager. Browsers already get one (Playwright starts them in a new session); without
// this, the native program, the captured window and the busy loops would share the benchmark's
// group, and a loaded row would measure the native program against its own load. It also ends
// with this process (a parent-death signal), so none outlives a benchmark that was killed.

// The command and arguments that run `command args` so.
export function inOwnSession(command, args = []) {
  return ['setpriv', ['--pdeathsig', 'KILL', '--', 'setsid', command, ...args]];
}
