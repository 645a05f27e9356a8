#!/usr/bin/env bash
# Sets up, builds, starts the local stack (LiveKit behind TLS and the web-service stand-in) and runs
# the program against it. Stops the stack when the program exits (its window closed, or Ctrl-C,
# SIGINT, SIGTERM or SIGHUP, which are passed on to the program first).
# The run's state (the stack's pids, logs and keys) is kept in one folder per user and checkout, in
# the user's runtime folder (else their cache folder), so that the next run finds and stops a stack
# that a killed run left behind, and no run touches another user's or another checkout's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
say() { echo "run: $*" >&2 || true; }
die() { say "error: $*"; exit 1; }

source scripts/run_state.sh
state=$(run_state_dir)
base=${state%/*}
mkdir -p "$base"
[ -O "$base" ] && [ ! -L "$base" ] || die "$base is not a folder of yours"
chmod 700 "$base"
mkdir -p "$state"
[ -O "$state" ] && [ ! -L "$state" ] || die "$state is not a folder of yours"
chmod 700 "$state"
# Held while this run lives. Every long-lived child gets the descriptor closed, so that a killed
# run's lock goes with it even while its stack is still running.
exec 9>>"$state/run.lock"
flock -n 9 || die "another scripts/run.sh of this checkout is running (its state: $state)"
# What the state folder keeps once the run ends: nothing; the logs alone after a start that failed
# (start.sh names them in its message); the logs and the pid files while a part of the stack still
# runs, so that the next run can stop it. No key, cookie or config of a stack that is gone.
# A part that ended during the run keeps the logs too: the message about it names its log.
finish() {
  # A second Ctrl-C, or the terminal going away, must not cut the stop short: what is not
  # stopped now stays running. stop.sh inherits the ignored signals; its waits are bounded.
  trap '' INT TERM HUP QUIT PIPE
  local left=0
  if compgen -G "$state/pids/*.pid" >/dev/null; then
    say "stopping the stack"
    local since=${EPOCHREALTIME//[!0-9]/}
    if tests/stack/stop.sh "$state" 9>&-; then
      local took=$(((${EPOCHREALTIME//[!0-9]/} - since) / 100000))
      say "stack stopped in $((took / 10)).$((took % 10)) s"
    else
      left=1
      say "the stack did not stop cleanly; the next scripts/run.sh stops what is left ($state)"
    fi
  fi
  if ((left)); then
    forget_left_run "$state"
    say "the stack's logs are kept in $state/logs"
  elif ((start_failed || part_ended)) && [ -d "$state/logs" ]; then
    find "$state" -mindepth 1 -maxdepth 1 ! -name logs -exec rm -rf {} +
    say "the stack's logs are kept in $state/logs (the next scripts/run.sh removes them)"
  else
    rm -rf "$state"
  fi
}
# From here on the folder is this run's: however it ends, refused or failed, finish leaves nothing
# of it but logs (and the pid files of parts that would not stop).
start_failed=0 part_ended=0
trap finish EXIT
read -r boot </proc/sys/kernel/random/boot_id
stop_left_program "$state" "an earlier run"
echo "$root" >"$state/checkout"
stop_left_stack "$state" "an earlier run"
# What the earlier run kept (logs of a stack that did not start, or everything of a run that was
# killed); each run logs afresh.
forget_left_run "$state"
rm -rf "$state/logs" "$state/pids"
source scripts/stack_ports.sh
if taken=$(stack_port_taken); then
  die "$taken: the run and the tests use the same ports, one at a time"
fi
# The media server offers IPv4 loopback candidates alone, and Chromium pairs with them only from an
# IPv4 address of an interface besides loopback (a route is not needed). Without one the studio's
# link cannot play on this machine; the run goes on all the same.
if command -v ip >/dev/null && ! ip -o -4 addr show up 2>/dev/null | awk '$2 != "lo" { found = 1 } END { exit !found }'; then
  say "warning: no network interface besides loopback has an IPv4 address (is the network off?), and without one a browser makes no peer connection to the local media server: the studio's link will not play on this machine; connect to a network (an IPv4 address on any interface will do, with or without a route) and start the run again"
fi

scripts/setup.sh 9>&-
# A DISPLAY that is set but has no server behind it (a session that ended) is the user's to fix.
if [ -n "${DISPLAY:-}" ] && ! xdpyinfo >/dev/null 2>&1; then
  die "the display $DISPLAY (DISPLAY) cannot be opened; to run on an X display of the stack's own (an Xvfb), unset it: env -u DISPLAY scripts/run.sh"
fi
scripts/build.sh 9>&-
# This user's Chromium and Firefox trust the stack's CA (localhost only) for the studio's link,
# unless the user took that out with scripts/browser-trust.sh remove; it says what it did, and
# names each browser it could not change and why. The trust is for watching only: the run goes on.
trusted=0
scripts/browser-trust.sh install-unless-removed 9>&- || trusted=$?
((trusted == 0)) || say "warning: scripts/browser-trust.sh could not change every browser (exit $trusted; which and why: above); the run goes on, but watching the studio's link in such a browser may fail"

VORLUNE_STACK_DISPLAY=${DISPLAY:-} tests/stack/start.sh "$state" 9>&- || { status=$?; start_failed=1; exit "$status"; }
# From here on a stack runs. A reader of this script's output that has gone (Ctrl-C ends `tee` in
# `scripts/run.sh | tee log` as well) must not end it at its next line: the program still ends
# first, and the whole stack stops. What is said from then on is lost (say() and stop.sh's
# messages go on without it).
pipe_at_start=$(trap -p PIPE)
trap '' PIPE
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
own_display=0
[ ! -f "$state/pids/xvfb.pid" ] || own_display=1
((!own_display)) || say "display $(stack_value DISPLAY) (an Xvfb of this run's own: the window shows on no screen)"
say "the stack's logs: $state/logs"
say "to watch, open the studio's link ($(stack_value VORLUNE_APP_URL)/s/<slug>) in Chromium; Firefox ESR plays a browser publisher's stream, not this program's (H.264)"
say "a viewer on this machine with its sound on hears the stream's sound with the screen's sound in it: sharing the whole screen sends everything this machine plays, that viewer too, which feeds back; watch it muted here (or share a window)"
if ((own_display)); then
  say "no window to close on that display: Ctrl-C, or SIGINT, SIGTERM or SIGHUP to scripts/run.sh (pid $$), ends the program and then stops the stack"
else
  say "closing the window (or Ctrl-C) stops the stack"
fi

# What each part of the stack is, for a user.
declare -A part_descriptions=([xvfb]="X display (Xvfb)" [openbox]="window manager (openbox)"
  [pulse]="sound server (PulseAudio)" [livekit]="LiveKit server" [nginx]="TLS terminator (nginx)"
  [standin]="web service (the stand-in)")
# check_parts [running]: notes each part's process (its pid file's, with its start time, so that a
# pid taken since does not pass for it) and says once of each that has ended: which, and where its
# log is; with "running", that the program goes on. A part started again in place
# (tests/stack/livekit.sh) is watched on under its new pid. Nothing here redirects this shell's
# own output, not even for a moment: a reader of it (`scripts/run.sh | tee log`) sees one pipe.
# Nor does it start a process: Ctrl-C reaches the whole process group, and a command substitution
# killed half-way would read as a part that has ended.
declare -A part_pid=() part_started=()
check_parts() {
  local file name pid started holder
  local -A names=()
  for name in "${!part_pid[@]}"; do names[$name]=1; done
  for file in "$state"/pids/*.pid; do
    [ -e "$file" ] || continue
    name=${file##*/}
    names[${name%.pid}]=1
  done
  for name in "${!names[@]}"; do
    pid='' started=''
    { read -r pid <"$state/pids/$name.pid"; } 2>/dev/null || true
    if [[ $pid =~ ^[0-9]+$ ]]; then read_start_time "$pid" started; fi
    if [ -n "$started" ] && { [ "$pid" != "${part_pid[$name]:-}" ] || [ "$started" = "${part_started[$name]:-}" ]; }; then
      part_pid[$name]=$pid part_started[$name]=$started
    elif [ -n "${part_pid[$name]:-}" ]; then
      part_pid[$name]='' part_ended=1
      # Looked at first: the lines about the part come together. Only once the stand-in has ended
      # does this fork (binding_holder reads /proc); a Ctrl-C that kills it leaves holder empty.
      holder=''
      [ "${1:-}" != running ] || holder=$(standin_port_holder "$name") || holder=''
      say "the stack's ${part_descriptions[$name]:-part $name} ended during the run; its log: $state/logs/$name.log"
      if [ -n "$holder" ]; then
        say_port_taken "$holder"
      elif [ "${1:-}" = running ]; then
        say "the program runs on without it, and what needs it fails; ending the run and starting it again brings the whole stack back"
      fi
    fi
  done
  # A process that takes the port later is named as well, once.
  if [ "${1:-}" = running ] && [ "${part_pid[standin]-x}" = '' ] && holder=$(standin_port_holder standin); then
    say_port_taken "$holder"
  fi
}
# standin_port_holder <name>: for the stand-in, once it has ended, and until that was said: who
# answers on its port now; fails when nothing does.
standin_port_said=0
standin_port_holder() {
  local port
  [ "$1" = standin ] && ((!standin_port_said)) || return 1
  port=$(source "$state/ports" 2>/dev/null && echo "${app_port:-}") && [ -n "$port" ] || return 1
  binding_holder tcp 127.0.0.1 "$port" && echo "$port"
}
# say_port_taken <"holder\nport">: the program would send its requests to that process.
say_port_taken() {
  standin_port_said=1
  say "another process now answers on the web service's port ${1##*$'\n'}: ${1%$'\n'*}. The program's requests to the web service go to it: a stream created or started now gives it the stream's owner secret, and it can put the stream, with this screen and its sound, into a room of its own. Start no stream; end the run, and find out who holds the port"
}

# The program runs in the background so that INT, TERM and HUP sent to this script alone (a
# service manager, `kill`, the terminal's shell going away) can be passed on to it; the stack stops
# only once the program has ended its stream, or 10 s later. Ctrl-C reaches the program from the
# terminal itself too (it is in the terminal's foreground group): the INT passed on is then its
# second, which changes nothing in an exit under way.
# The program starts with INT, QUIT, TERM and HUP at their default actions, whatever this script
# has made of them by then (a background command of a script ignores INT and QUIT; a signal that
# came just before the start has them ignored here), so that the signal passed on reaches it. A
# HUP that was ignored when this script started (nohup) stays ignored for the program too; so
# does PIPE.
defaults=INT,QUIT,TERM
[ -n "$(trap -p HUP)" ] || defaults+=,HUP
[ -n "$pipe_at_start" ] || defaults+=,PIPE
program='' signalled=''
# Marked before a signal is passed on. The program's start looks for it once INT, TERM and HUP
# have their default actions, and starts nothing if it is there: a signal sent before then (before
# the fork, or to a child that still has this shell's dispositions) is lost on the way.
rm -f "$state/signalled"
pass_on() {
  # Only the first counts. Ignored from then on: bash's wait, interrupted by INT after INT
  # (Ctrl-C held down), can end up sending itself SIGINT for ever.
  trap '' INT TERM HUP
  signalled=$1
  : >"$state/signalled" 2>/dev/null || true
  [ -z "$program" ] || kill -s "$1" "$program" 2>/dev/null || true
}
trap 'pass_on INT' INT
trap 'pass_on TERM' TERM
trap 'pass_on HUP' HUP
# Tests widen the moment between these traps and the program's start, where a signal may come.
[ -z "${VORLUNE_RUN_TEST_START_PAUSE:-}" ] || sleep "$VORLUNE_RUN_TEST_START_PAUSE"
# Should this script die without passing anything on (SIGKILL, the OOM killer), the program gets
# SIGTERM and ends its stream: a parent-death signal, which the kernel sends when the thread that
# started it ends (this shell has no other). It is set before the program's own code runs, and the
# parent is checked after it is set: a script that was gone before then would send nothing.
env --default-signal="$defaults" "${program_env[@]}" setpriv --pdeathsig TERM sh -c \
  'parent=$1 mark=$2; shift 2; [ "$PPID" = "$parent" ] && [ ! -e "$mark" ] && exec "$@"' \
  sh "$$" "$state/signalled" build/src/app/vorlune 9>&- &
program=$!
# For the next run, should this one be killed: it stops a program left running before its stack.
# From here on a failed command must not end this script while the program runs (set -e would
# stop the stack under it); what follows handles each failure.
set +e
read_start_time "$program" program_started
printf '%s %s %s\n' "$program" "$program_started" "$boot" >"$state/program"
[ -z "$signalled" ] || kill -s "$signalled" "$program" 2>/dev/null
# end_sleep <pid>: ends a sleep this script started to bound a wait. Out of the job table first:
# the shell reports a job that a signal killed ("Killed  sleep 1"), which reads like a crash.
end_sleep() {
  disown "$1" 2>/dev/null
  kill -KILL "$1" 2>/dev/null
}
# While the program runs, the parts of the stack are watched (once a second): one that ends is
# named, with its log, and the program goes on without it (the user's stream is theirs to end).
status=0 ended_by_itself=0
check_parts running
while [ -z "$signalled" ]; do
  sleep 1 9>&- >/dev/null 2>&1 &
  tick=$!
  rc=0
  # Names the one that ended; unset when a signal ended the wait.
  wait -n -p ended "$program" "$tick" || rc=$?
  [ "${ended:-}" = "$tick" ] || end_sleep "$tick"
  if [ "${ended:-}" = "$program" ]; then
    status=$rc ended_by_itself=1
    break
  fi
  check_parts running
done
if ((!ended_by_itself)) && kill -0 "$program" 2>/dev/null; then
  # A signal ended the wait early: the program is still ending its stream. Wait on, bounded (a
  # background sleep: Ctrl-C does not reach it). It holds none of this script's output, and is
  # killed before the script ends: it has TERM ignored (pass_on).
  sleep 10 9>&- >/dev/null 2>&1 &
  watchdog=$!
  killed=0
  while kill -0 "$program" 2>/dev/null; do
    if ((!killed)) && ! kill -0 "$watchdog" 2>/dev/null; then
      say "the program did not end within 10 s of SIG$signalled; killing it"
      kill -KILL "$program" 2>/dev/null
      killed=1
    fi
    # Its stderr aside: a program killed here is said above, not reported by the shell.
    wait -n "$program" "$watchdog" 2>/dev/null
  done
  end_sleep "$watchdog"
  status=0
  wait "$program" || status=$?
fi
# A part that ended with the program (its display, say) is named as well.
check_parts
rm -f "$state/program" "$state/signalled"
exit "$status"
