#!/usr/bin/env bash
# Runs a test program with an X display and a scratch HOME: the given $DISPLAY when set,
# otherwise a private Xvfb (a free display number) with the openbox window manager.
# With --private first, always the private display (tests that drive the shared pointer).
set -uo pipefail

private=0
if [ "${1:-}" = "--private" ]; then private=1; shift; fi

if [[ " $* " == *" --gtest_list_tests "* ]]; then exec "$@"; fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorlune-shell-test.XXXXXX")
xvfb_pid="" wm_pid="" test_pid=""
# The scratch folder goes with a passing test; a failing one keeps it (the display's and window
# manager's logs, the home) and names it. What the test left running in its process group (a
# webview's helper processes) ends first: it would write into the folder after its removal.
cleanup() {
  local code=$?
  if [ -n "$test_pid" ]; then
    kill -KILL -- "-$test_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 -- "-$test_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  if [ "$code" = 0 ]; then rm -rf "$scratch"
  else echo "with_display.sh: kept for a look: $scratch" >&2; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
  XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

if [ -z "${DISPLAY:-}" ] || [ "$private" = 1 ]; then
  # Only holders of the cookie (in the 0700 scratch folder) may connect: without an authority
  # file every local user could watch the test windows and drive them. The cookie reaches xauth
  # on a pipe, never on a command line; the server reads its own file whatever number it takes.
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && : >"$scratch/xvfb-auth" && : >"$scratch/xauthority")
  printf 'add :0 MIT-MAGIC-COOKIE-1 %s\n' "$cookie" | xauth -q -f "$scratch/xvfb-auth" source -
  Xvfb -displayfd 3 -auth "$scratch/xvfb-auth" -screen 0 1920x1080x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.05; done
  if [ ! -s "$scratch/display" ]; then echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; fi
  export DISPLAY=:$(tr -d '\n' <"$scratch/display") XAUTHORITY=$scratch/xauthority
  printf 'add %s MIT-MAGIC-COOKIE-1 %s\n' "$DISPLAY" "$cookie" | xauth -q -f "$XAUTHORITY" source -
  unset cookie
  openbox >"$scratch/openbox.log" 2>&1 &
  wm_pid=$!
  # Wait until the window manager has taken the screen.
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.05
  done
fi

# In the background, so that a TERM reaches the trap at once rather than after the test; in a
# process group of its own (setsid runs it in place: a background job leads no group).
setsid "$@" &
test_pid=$!
trap 'kill "$test_pid" 2>/dev/null; exit 143' TERM INT HUP
wait "$test_pid"
