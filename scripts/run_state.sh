# Sourced by run.sh and test.sh, in the checkout's folder and with say() defined: where a run of
# this checkout keeps its state (the stack's pids, logs and keys), and stopping what a run that was
# killed left behind there. One folder per user and checkout, in the user's runtime folder (else
# their cache folder), so that no run touches another user's or another checkout's. A run holds
# <state>/run.lock while it lives; what is left behind is stopped only by one who takes that lock.

# run_state_dir: prints this checkout's state folder (which may not exist).
run_state_dir() {
  local base=${XDG_RUNTIME_DIR:-}
  [ -n "$base" ] && [ -d "$base" ] && [ -O "$base" ] || base=${XDG_CACHE_HOME:-$HOME/.cache}
  echo "$base/vorlune-run/$(pwd -P | sha256sum | cut -c1-16)"
}

# start_time <pid>: when the process started (in clock ticks since boot), empty once it has ended
# (a zombie has ended). With the boot's id it tells the program that a run recorded from a process
# that has taken its pid since.
start_time() {
  local s f
  { read -r s <"/proc/$1/stat"; } 2>/dev/null || return 0
  s=${s##*) }
  read -ra f <<<"$s"
  [ "${f[0]}" = Z ] || echo "${f[19]}"
}

# read_start_time <pid> <name>: start_time's answer into the variable <name>, in this shell. A
# loop that must live through Ctrl-C uses it: Ctrl-C reaches the process group, so a command
# substitution's subshell would die of it half-way.
read_start_time() {
  local st_line st_fields
  printf -v "$2" '%s' ''
  { read -r st_line <"/proc/$1/stat"; } 2>/dev/null || return 0
  st_line=${st_line##*) }
  read -ra st_fields <<<"$st_line"
  [ "${st_fields[0]}" = Z ] || printf -v "$2" '%s' "${st_fields[19]}"
}

# stop_left_program <state> <whose>: a program that a killed run left (its parent-death signal ends
# it, unless it hangs in its exit) gets SIGTERM, and SIGKILL 10 s later; before that run's stack,
# since its end notice needs the web service. <whose> names the run in the message.
stop_left_program() {
  local state=$1 left='' started='' left_boot='' boot since
  [ -f "$state/program" ] || return 0
  read -r boot </proc/sys/kernel/random/boot_id
  read -r left started left_boot <"$state/program" || true
  if [[ $left =~ ^[0-9]+$ ]] && [ "$left_boot" = "$boot" ] && [ -n "$started" ] && [ "$(start_time "$left")" = "$started" ]; then
    say "stopping the program that $2 left running (pid $left)"
    kill -TERM "$left" 2>/dev/null || true
    since=${EPOCHREALTIME//[!0-9]/}
    while [ "$(start_time "$left")" = "$started" ] && ((${EPOCHREALTIME//[!0-9]/} - since < 10000000)); do
      sleep 0.1
    done
    if [ "$(start_time "$left")" = "$started" ]; then
      say "the program did not end within 10 s of SIGTERM; killing it"
      kill -KILL "$left" 2>/dev/null || true
    fi
  fi
  rm -f "$state/program"
}

# stop_left_stack <state> <whose>: stops the stack that a run left behind (its pid files are
# there), saying so; fails as stop.sh does. No descriptor of the caller's lock reaches it.
stop_left_stack() {
  compgen -G "$1/pids/*.pid" >/dev/null || return 0
  say "stopping the stack that $2 left behind ($1)"
  tests/stack/stop.sh "$1" 9>&-
}

# forget_left_run <state>: of what an earlier run left in its state folder, only its logs stay,
# and the pid files of parts that did not stop (for the next run to try again): its stack's key
# and secret (livekit.yaml), the display's cookie, the CA bundle, nginx's and PulseAudio's folders
# and the homes go. The lock and the checkout's name stay with the run that holds the lock.
forget_left_run() {
  find "$1" -mindepth 1 -maxdepth 1 ! -name logs ! -name pids ! -name run.lock ! -name checkout -exec rm -rf {} +
  rmdir "$1/pids" 2>/dev/null || true
}
