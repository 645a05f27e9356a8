#!/usr/bin/env bash
# Sets up, builds, starts the local stack (LiveKit behind TLS and the web-service stand-in) and runs
# the program against it. Stops the stack when the program exits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh
state=$(mktemp -d /tmp/vorlune-run.XXXXXX)
trap 'tests/stack/stop.sh "$state" || true' EXIT
VORLUNE_STACK_DISPLAY=${DISPLAY:-} tests/stack/start.sh "$state"
set -a; source "$state/env"; set +a
build/src/app/vorlune
