#!/usr/bin/env bash
# Sets up a fresh machine, builds everything, starts the local stack (X display, sound server,
# LiveKit behind TLS, the web-service stand-in), runs every test suite and stops the stack.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
scripts/build.sh

state=$(mktemp -d /tmp/vorlune-test.XXXXXX)
export VORLUNE_TEST_OUTPUT=${VORLUNE_TEST_OUTPUT:-$root/tests/output}
mkdir -p "$VORLUNE_TEST_OUTPUT"
stop_stack() { [ -x tests/stack/stop.sh ] && tests/stack/stop.sh "$state" || true; }
trap stop_stack EXIT
if [ -x tests/stack/start.sh ]; then
  tests/stack/start.sh "$state"
  set -a; source "$state/env"; set +a
fi

status=0
echo "== native tests (ctest)"
ctest --test-dir build --output-on-failure -j"${VORLUNE_TEST_JOBS:-4}" --timeout 600 || status=1
if [ -f web/package.json ]; then
  echo "== web unit tests (vitest)"
  (cd web && npm test --silent) || status=1
fi
if [ -f tests/support/package.json ]; then
  echo "== browser and end-to-end tests"
  (cd tests/support && npm test --silent) || status=1
fi
if [ -f tests/support/bench/native_stream.bench.mjs ]; then
  # Printed for the record, never asserted: a short native-vs-Chromium run at 60 fps, quiet and
  # with two busy loops.
  echo "== benchmark: native stream against Chromium (short run, figures only)"
  (cd tests/support && timeout -k 5 180 node bench/native_stream.bench.mjs --seconds 5 --warmup 2 --fps 60 --load 0,2 \
    --only native,chromium) || echo "benchmark: did not complete (exit $?); not a test failure"
fi
exit $status
