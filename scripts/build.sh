#!/usr/bin/env bash
# Builds the web interface and then the native side (which embeds web/build) into build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${VORLUNE_BUILD_DIR:-build}
if [ -f web/package.json ]; then
  (cd web && npm run build --silent)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
