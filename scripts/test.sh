#!/usr/bin/env bash
# Sets up a fresh machine, builds everything, starts the local stack (X display, sound server,
# LiveKit behind TLS, the web-service stand-in), runs every test suite and stops the stack.
#
# Strict: a green run means every suite ran. VORLUNE_REQUIRE_ALL=1 turns every skip for a missing
# part (no stack, no display, no sound server, no browser, no build) into a failure that names it;
# the only skips left are those of tests/allowed_skips.txt (what a machine of this kind cannot
# run). A step that is missing fails the run before anything starts. At the end, a table of how
# many tests each suite ran, skipped and failed.
#
# Stopped by SIGINT (Ctrl-C), SIGTERM or SIGHUP, it ends everything it started, the suites and
# what they started (browsers, drivers, stacks of their own) and then its stack, keeps the logs
# as a failed run does, and leaves nothing in the temporary folder.
set -euo pipefail
# A child subreaper: what a suite starts stays below this script even once its parent has gone
# (a browser whose test file was killed, a daemon that forked away, a process in a session of its
# own), so that an end of the run finds all of it. Same pid across the exec: an outer run's mark
# is not taken for this one's. By perl-base (essential in Debian), which has prctl(2) by number:
# syscall.ph (libperl) names it, else the number of this machine's architecture.
if [ "${VORLUNE_TEST_SUBREAPER:-}" != "$$" ]; then
  exec env VORLUNE_TEST_SUBREAPER=$$ perl -e '
    chomp(my $machine = `uname -m`);
    my $prctl = eval { require "syscall.ph"; &SYS_prctl } // { x86_64 => 157, aarch64 => 167 }->{$machine};
    defined $prctl or die "test.sh: error: cannot become a child subreaper: no prctl number for this machine\n";
    syscall($prctl, 36, 1, 0, 0, 0) == 0 or die "test.sh: error: cannot become a child subreaper: $!\n";
    exec { $ARGV[0] } @ARGV or die "test.sh: error: $ARGV[0]: $!\n"' "$BASH" "$0" "$@"
fi
unset VORLUNE_TEST_SUBREAPER
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

export VORLUNE_REQUIRE_ALL=1
# npm and npx as set-up and the build run them: the tests leave the home alone and need no network.
source scripts/npm_settings.sh
fail() { echo "test.sh: error: $*" >&2; exit 1; }

# One build folder, absolute, for the build, ctest and the Node suites alike.
build=${VORLUNE_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
export VORLUNE_BUILD_DIR=$build

for step in scripts/setup.sh scripts/build.sh tests/stack/start.sh tests/stack/stop.sh; do
  [ -x "$step" ] || fail "$step is missing or not executable: without it the suites that need it cannot run"
done
for file in web/package.json tests/support/package.json tests/support/bench/native_stream.bench.mjs tests/allowed_skips.txt; do
  [ -f "$file" ] || fail "$file is missing"
done
source scripts/stack_ports.sh
source scripts/process_tree.sh
# A stack (or program) that a killed scripts/run.sh of this checkout left behind is nobody's once no
# run holds its lock: it is stopped as the next run would stop it, saying so, and of its state only
# the logs stay. A live run's is left.
say() { echo "test.sh: $*" >&2 || true; }
source scripts/run_state.sh
run_state=$(run_state_dir)
if [ -d "$run_state" ] && [ -O "$run_state" ] && [ ! -L "$run_state" ]; then
  exec 9>>"$run_state/run.lock"
  if flock -n 9; then
    stop_left_program "$run_state" "an earlier scripts/run.sh"
    stop_left_stack "$run_state" "an earlier scripts/run.sh" || true
    # Its keys and cookie go with it; its logs stay for that run's checkout to look at.
    forget_left_run "$run_state"
  fi
  exec 9>&-
fi
if taken=$(stack_port_taken); then
  fail "$taken: the tests use the run command's ports, so the two run one at a time"
fi

export VORLUNE_TEST_OUTPUT=${VORLUNE_TEST_OUTPUT:-$root/tests/output}
results=$VORLUNE_TEST_OUTPUT/results
kept_logs=$VORLUNE_TEST_OUTPUT/stack-logs
rm -rf "$results" "$kept_logs"
mkdir -p "$results"

# The run's temporary folder, the suites' TMPDIR too: what a test leaves there (a test file
# killed before its clean-up) goes with the run. The stack's state folder is in it. 1777, as /tmp:
# another user (as some tests act) makes its own temporary files there, and removes no one else's.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/vt.XXXXXX")  # short: socket paths below it are bounded
chmod 1777 "$run_tmp"
export TMPDIR=$run_tmp
state=$run_tmp/stack
stopped_by=''
# At the end, however it comes: what still runs below this script ends (the stack's parts last,
# by stop.sh), the stack's logs of a run that failed or was stopped are kept in $kept_logs (its
# keys and configs are not), and the temporary folder goes, but for what failed tests kept in it
# for a look (named in their output) after a run that was not stopped.
finish() {
  local code=$?
  trap '' INT TERM HUP
  end_processes_below "$(stack_groups "$state")" || code=1
  if [ -d "$state" ]; then
    tests/stack/stop.sh "$state" || code=1
  fi
  end_processes_below || code=1
  if [ "$code" != 0 ] && [ -d "$state/logs" ] && mkdir -p "$kept_logs" && cp -R "$state/logs/." "$kept_logs/"; then
    say "the stack's logs of this run are kept in $kept_logs, the suites' reports in $results"
  fi
  rm -rf "$state"
  if [ "$code" != 0 ] && [ -z "$stopped_by" ] && [ -n "$(ls -A "$run_tmp" 2>/dev/null)" ]; then
    say "what failed tests kept for a look is in $run_tmp"
  else
    rm -rf "$run_tmp"
  fi
  exit "$code"
}
trap finish EXIT
on_signal() {
  trap '' INT TERM HUP
  stopped_by=$1
  say "stopped by SIG$1: ending the tests, what they started and the stack"
  exit $((128 + $2))
}
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM
trap 'on_signal HUP 1' HUP
# step <command…>: runs it in the background and waits: a signal to this script is handled at
# once, not only once the command is over (bash runs a trap after the foreground command).
step() { "$@" </dev/null & wait $!; }

step scripts/setup.sh
step scripts/build.sh
[ -f "$build/CTestTestfile.cmake" ] || fail "no native build in $build (scripts/build.sh made none)"

mkdir "$state"
step tests/stack/start.sh "$state"
set -a; source "$state/env"; set +a

status=0
echo "== native tests (ctest)"
step ctest --test-dir "$build" --output-on-failure --no-tests=error --output-junit "$results/ctest.xml" \
  -j"${VORLUNE_TEST_JOBS:-4}" --timeout 600 || status=1
# The web suites as `npm test` in web/ runs them, one project after the other.
vitest_project() {
  (cd web && npx vitest run --project "$1" --reporter=default --reporter=json --outputFile.json="$results/vitest-$1.json") 2>&1 |
    tee "$results/vitest-$1.log"
}
for project in unit browser; do
  echo "== web $project tests (vitest)"
  step vitest_project "$project" || status=1
done
echo "== browser and end-to-end tests"
# Its TAP report (what node:test prints where the output is not a terminal) is kept to count:
# through tee, since with --test-force-exit a reporter writing to a file loses its closing counts.
node_suites() { (cd tests/support && npm test --silent) | tee "$results/node.tap"; }
step node_suites || status=1

# Printed for the record, never asserted: a short native-vs-Chromium run at 60 fps, quiet and
# with two busy loops.
echo "== benchmark: native stream against Chromium (short run, figures only)"
benchmark() {
  (cd tests/support && timeout -k 5 240 node bench/native_stream.bench.mjs --seconds 5 --warmup 2 --fps 60 --load 0,2 \
    --only native,chromium)
}
step benchmark || echo "benchmark: did not complete (exit $?); not a test failure"
# And the 2 % loss row over a shaped upload, both publishers, in namespaces and a stack of its own.
echo "== benchmark: native stream against Chromium over a 2 % lossy upload (short run, figures only)"
shaped_benchmark() {
  (cd tests/support && timeout -k 5 150 node bench/shaped_upload.bench.mjs --conditions loss2 --seconds 10 --warmup 3)
}
step shaped_benchmark || echo "benchmark: did not complete (exit $?); not a test failure"

step scripts/test_summary.sh "$results" || status=1
exit $status
