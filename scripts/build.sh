#!/usr/bin/env bash
# Builds the web interface and then the native side (which embeds web/build) into build/.
# A second run with nothing changed does no work: the web build is skipped while its inputs and
# its output are as the last build left them (SvelteKit stamps every build with the time, so a
# rebuild would change the embedded table and relink everything that embeds it). A step that fails
# ends the build with one line naming it and its exit status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
step_prefix=build
source scripts/lib.sh
source scripts/npm_settings.sh
build=${VORLUNE_BUILD_DIR:-build}; [[ $build = /* ]] || build=$root/$build

# Everything the web build reads: its sources, configuration and lock file, the public settings
# from the environment, the output folder and the Node version.
web_inputs_hash() {
  (
    cd web
    find . \( -path ./build -o -path ./node_modules -o -path ./.svelte-kit \) -prune -o -type f -print0 \
      | LC_ALL=C sort -z | xargs -0 sha256sum
    env | grep '^PUBLIC_' | LC_ALL=C sort || true
    echo "out=${VORLUNE_WEB_OUT:-build}"
    node --version
  ) | sha256sum | cut -d' ' -f1
}
web_output_hash() {
  local out=$1
  [ -d "$out" ] || { echo missing; return; }
  (cd "$out" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum) | sha256sum | cut -d' ' -f1
}

# The web build says what is wrong, not what it wrote: Vite at warnings, and SvelteKit without its
# adapter's report and its hint to preview the site (lines of its own: its warnings share stdout).
web_build() {
  env -C web npm run build --silent -- --logLevel warn | awk '{
    plain = $0; gsub(/\033\[[0-9;]*m/, "", plain)
    if (plain !~ /^ *$|^Run npm run preview to preview |^> Using @sveltejs\/adapter-|^  Wrote site to "|^  ✔ done$/) { print; fflush() }
  }'
}

# The native build prints its steps and what the compiler says, but not ninja's look at the globbed
# source folders (a step of every run) nor its "no work to do": a build with nothing to do is silent.
native_build() {
  cmake --build "$build" -j"$(nproc)" | awk '
    /^\[[0-9]+\/[0-9]+\] Re-checking globbed directories\.\.\.$|^ninja: no work to do\.$/ { next }
    { print; fflush() }'
}

if [ -f web/package.json ]; then
  out=web/${VORLUNE_WEB_OUT:-build}
  case ${VORLUNE_WEB_OUT:-} in /*) out=$VORLUNE_WEB_OUT ;; esac
  stamp=web/node_modules/.vorlune-web-build-stamp
  inputs=$(web_inputs_hash)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$inputs $(web_output_hash "$out")" ]; then
    rm -f "$stamp"
    echo "build: web interface (npm run build in web)"
    step "web build (npm run build in web)" web_build
    echo "$inputs $(web_output_hash "$out")" > "$stamp"
  fi
fi
step "configure (cmake -S . -B $build)" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
step "native build (cmake --build $build)" native_build
