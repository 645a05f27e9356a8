#!/usr/bin/env bash
# Sets up, builds, starts the local stack (LiveKit behind TLS and the web-service stand-in) and runs
# the program against it. Stops the stack when the program exits (its window closed, or Ctrl-C).
# The run's state (the stack's pids, logs and keys) is kept in one folder per user and checkout, in
# the user's runtime folder (else their cache folder), so that the next run finds and stops a stack
# that a killed run left behind, and no run touches another user's or another checkout's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
say() { echo "run: $*" >&2 || true; }
die() { say "error: $*"; exit 1; }

base=${XDG_RUNTIME_DIR:-}
[ -n "$base" ] && [ -d "$base" ] && [ -O "$base" ] || base=${XDG_CACHE_HOME:-$HOME/.cache}
base=$base/vorlune-run
mkdir -p "$base"
[ -O "$base" ] && [ ! -L "$base" ] || die "$base is not a folder of yours"
chmod 700 "$base"
state=$base/$(pwd -P | sha256sum | cut -c1-16)
mkdir -p "$state"
[ -O "$state" ] && [ ! -L "$state" ] || die "$state is not a folder of yours"
chmod 700 "$state"
# Held while this run lives. Every long-lived child gets the descriptor closed, so that a killed
# run's lock goes with it even while its stack is still running.
exec 9>>"$state/run.lock"
flock -n 9 || die "another scripts/run.sh of this checkout is running (its state: $state)"
echo "$root" >"$state/checkout"

if compgen -G "$state/pids/*.pid" >/dev/null; then
  say "stopping the stack that an earlier run left behind ($state)"
  tests/stack/stop.sh "$state" 9>&-
fi
# What the earlier run kept (logs of a stack that did not start); each run logs afresh.
rm -rf "$state/logs" "$state/pids"

keep=0
finish() {
  # A second Ctrl-C, or the terminal going away, must not cut the stop short: what is not
  # stopped now stays running. stop.sh inherits the ignored signals; its waits are bounded.
  trap '' INT TERM HUP QUIT
  if compgen -G "$state/pids/*.pid" >/dev/null; then
    say "stopping the stack"
    local since=${EPOCHREALTIME//[!0-9]/}
    if tests/stack/stop.sh "$state" 9>&-; then
      local took=$(((${EPOCHREALTIME//[!0-9]/} - since) / 100000))
      say "stack stopped in $((took / 10)).$((took % 10)) s"
    else
      keep=1
      say "the stack did not stop cleanly; the next scripts/run.sh stops what is left ($state)"
    fi
  fi
  if ((keep)); then
    say "the stack's logs are kept in $state/logs"
  else
    rm -rf "$state"
  fi
}
trap finish EXIT

scripts/setup.sh 9>&-
# A DISPLAY that is set but has no server behind it (a session that ended) is the user's to fix.
if [ -n "${DISPLAY:-}" ] && ! xdpyinfo >/dev/null 2>&1; then
  die "the display $DISPLAY (DISPLAY) cannot be opened; to run on an X display of the stack's own (an Xvfb), unset it: env -u DISPLAY scripts/run.sh"
fi
scripts/build.sh 9>&-

VORLUNE_STACK_DISPLAY=${DISPLAY:-} tests/stack/start.sh "$state" 9>&- || { status=$?; keep=1; exit "$status"; }
# stack_value <name>: a setting of the stack's env (empty when it sets none).
stack_value() { (source "$state/env" && printf '%s' "${!1-}"); }
# What the program reads of the stack's env: its display, sound server and CA bundle. The rest
# (the server's keys, the stand-in's test secret) stays out of the program's environment, also
# where the caller's holds those names.
uses="DISPLAY XAUTHORITY PULSE_SERVER SSL_CERT_FILE"
program_env=()
while IFS= read -r name; do
  [[ " $uses " == *" $name "* ]] || program_env+=(-u "$name")
done < <(sed 's/=.*//' "$state/env")
for name in $uses; do
  value=$(stack_value "$name")
  [ -z "$value" ] || program_env+=("$name=$value")
done
[ ! -f "$state/pids/xvfb.pid" ] || say "display $(stack_value DISPLAY) (an Xvfb of this run's own: the window shows on no screen)"
say "the stack's logs: $state/logs"
say "to watch, open the studio's link ($(stack_value VORLUNE_APP_URL)/s/<slug>) in Chromium or Firefox"
say "closing the window (or Ctrl-C) stops the stack"
env "${program_env[@]}" build/src/app/vorlune 9>&-
