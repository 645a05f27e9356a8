#!/usr/bin/env bash
# Sets up a fresh machine, builds everything, starts the local stack (X display, sound server,
# LiveKit behind TLS, the web-service stand-in), runs every test suite and stops the stack.
#
# Strict: a green run means every suite ran. VORLUNE_REQUIRE_ALL=1 turns every skip for a missing
# part (no stack, no display, no sound server, no browser, no build) into a failure that names it;
# the only skips left are those of tests/allowed_skips.txt (what a machine of this kind cannot
# run). A step that is missing fails the run before anything starts. At the end, a table of how
# many tests each suite ran, skipped and failed.
set -euo pipefail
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
# A stack (or program) that a killed scripts/run.sh of this checkout left behind is nobody's once no
# run holds its lock: it is stopped as the next run would stop it, saying so. A live run's is left.
say() { echo "test.sh: $*" >&2 || true; }
source scripts/run_state.sh
run_state=$(run_state_dir)
if [ -d "$run_state" ] && [ -O "$run_state" ] && [ ! -L "$run_state" ]; then
  exec 9>>"$run_state/run.lock"
  if flock -n 9; then
    stop_left_program "$run_state" "an earlier scripts/run.sh"
    stop_left_stack "$run_state" "an earlier scripts/run.sh" || true
  fi
  exec 9>&-
fi
if taken=$(stack_port_taken); then
  fail "$taken: the tests use the run command's ports, so the two run one at a time"
fi

scripts/setup.sh
scripts/build.sh
[ -f "$build/CTestTestfile.cmake" ] || fail "no native build in $build (scripts/build.sh made none)"

export VORLUNE_TEST_OUTPUT=${VORLUNE_TEST_OUTPUT:-$root/tests/output}
results=$VORLUNE_TEST_OUTPUT/results
rm -rf "$results"
mkdir -p "$results"

# The stack's state folder (its logs among it) goes with a passing run; a failing one keeps it
# and names it.
state=$(mktemp -d "${TMPDIR:-/tmp}/vorlune-test.XXXXXX")
stop_stack() {
  local code=$?
  tests/stack/stop.sh "$state" || code=1
  if [ "$code" = 0 ]; then rm -rf "$state"
  else echo "test.sh: the stack's state and logs of this run are kept in $state" >&2; fi
}
trap stop_stack EXIT
tests/stack/start.sh "$state"
set -a; source "$state/env"; set +a

status=0
echo "== native tests (ctest)"
ctest --test-dir "$build" --output-on-failure --no-tests=error --output-junit "$results/ctest.xml" \
  -j"${VORLUNE_TEST_JOBS:-4}" --timeout 600 || status=1
# The web suites as `npm test` in web/ runs them, one project after the other.
for project in unit browser; do
  echo "== web $project tests (vitest)"
  (cd web && npx vitest run --project "$project" --reporter=default --reporter=json --outputFile.json="$results/vitest-$project.json") 2>&1 |
    tee "$results/vitest-$project.log" || status=1
done
echo "== browser and end-to-end tests"
# Its TAP report (what node:test prints where the output is not a terminal) is kept to count:
# through tee, since with --test-force-exit a reporter writing to a file loses its closing counts.
(cd tests/support && npm test --silent) | tee "$results/node.tap" || status=1

# Printed for the record, never asserted: a short native-vs-Chromium run at 60 fps, quiet and
# with two busy loops.
echo "== benchmark: native stream against Chromium (short run, figures only)"
(cd tests/support && timeout -k 5 240 node bench/native_stream.bench.mjs --seconds 5 --warmup 2 --fps 60 --load 0,2 \
  --only native,chromium) || echo "benchmark: did not complete (exit $?); not a test failure"

scripts/test_summary.sh "$results" || status=1
exit $status
