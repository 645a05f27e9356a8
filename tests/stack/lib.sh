# Shared by start.sh, stop.sh and livekit.sh: starting a part in its own process group, bounded
# waits and stopping by process group. Sourced, not run.

stack_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$stack_dir/../.." && pwd)
tools_dir=${VORLUNE_TOOLS:-$HOME/.cache/vorlune-tools}
source "$repo_root/scripts/stack_ports.sh"

say() { echo "stack: $*" >&2 || true; }
die() { echo "stack: error: $*" >&2; exit 1; }

# state_init <dir>: makes the folder layout and sets $state to its absolute path.
state_init() {
  [ -n "${1:-}" ] || die "usage: $(basename "$0") <state-dir>"
  mkdir -p "$1"
  state=$(cd "$1" && pwd)
  # It holds the run's keys and secrets.
  chmod 700 "$state"
  mkdir -p "$state/pids" "$state/logs"
}

# private_home <name>: prints a home of the part's own in the state folder, with its XDG folders,
# so that nothing the stack starts writes into the caller's home (a sound server's cookie, caches).
private_home() {
  local home=$state/home/$1
  mkdir -p "$home/.config" "$home/.cache" "$home/.local/share" "$home/.local/state" "$home/runtime"
  chmod 700 "$home/runtime"
  echo "$home"
}

# with_home <home> [VAR=value…] <command…>: runs the command with that home and its XDG folders,
# and the assignments exported by this shell: no command line holds their values (every local user
# can read /proc/<pid>/cmdline; a process's environment only its own user).
# No part meets the caller's session bus: a PulseAudio that finds the desktop's own holding
# org.PulseAudio1 there exits. libdbus takes an address that is set as it is, so neither
# $XDG_RUNTIME_DIR/bus nor X11 autolaunch is tried; nothing listens on this one (the state folder
# is 0700), and PulseAudio goes on without a bus.
with_home() {
  export HOME=$1 XDG_CONFIG_HOME=$1/.config XDG_CACHE_HOME=$1/.cache XDG_DATA_HOME=$1/.local/share \
    XDG_STATE_HOME=$1/.local/state XDG_RUNTIME_DIR=$1/runtime DBUS_SESSION_BUS_ADDRESS=unix:path=$1/no-session-bus
  shift
  while [[ ${1:-} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do export "$1"; shift; done
  exec "$@"
}

# client <command…>: one of the stack's own short-lived clients (xauth, xdpyinfo, pactl, curl …),
# with a home of the stack's (pactl would make ~/.config/pulse/cookie in the caller's).
client() { (with_home "$(private_home clients)" "$@"); }

# spawn <name> [VAR=value…] <command…>: runs the command in a new session (so a process group of
# its own) with a home of its own, the assignments in its environment and output to
# logs/<name>.log, and records the group's id in pids/<name>.pid.
spawn() {
  local name=$1 home assignments=(); shift
  home=$(private_home "$name")
  while [[ ${1:-} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do assignments+=("$1"); shift; done
  # The state dir in every part's environment marks its processes as this stack's. The subshell
  # execs setsid, which (no group leader) execs the command: $! is the part's pid.
  (with_home "$home" VORLUNE_STACK_STATE="$state" "${assignments[@]}" setsid "$@" </dev/null >>"$state/logs/$name.log" 2>&1) &
  echo $! >"$state/pids/$name.pid"
  # Keeps the start order for stop.sh, which stops in reverse; a part started again (livekit.sh)
  # keeps its place.
  grep -qsx "$name" "$state/pids/order" || echo "$name" >>"$state/pids/order"
}

# alive <name>: the part's first process runs (a zombie does not: this machine's init may take
# seconds to reap it) as the user who runs the stack: a pid file that outlived its part may name
# another's process by now.
alive() {
  local pid s
  pid=$(cat "$state/pids/$1.pid" 2>/dev/null) && [[ $pid =~ ^[0-9]+$ ]] || return 1
  { read -r s <"/proc/$pid/stat"; } 2>/dev/null || return 1
  s=${s##*) }
  [ "${s%% *}" != Z ] && own_process "$pid"
}

# wait_until <seconds> <name> <check command…>: polls the check every 100 ms; fails when the
# part's process has died or the time is up, showing the end of its log.
wait_until() {
  local seconds=$1 name=$2; shift 2
  local deadline=$((SECONDS + seconds))
  while ! "$@" >/dev/null 2>&1; do
    if [ -f "$state/pids/$name.pid" ] && ! alive "$name"; then
      tail -n 20 "$state/logs/$name.log" >&2 2>/dev/null || true
      die "$name exited during start-up (log: $state/logs/$name.log)"
    fi
    if ((SECONDS >= deadline)); then
      tail -n 20 "$state/logs/$name.log" >&2 2>/dev/null || true
      die "$name did not answer within ${seconds}s (log: $state/logs/$name.log)"
    fi
    sleep 0.1
  done
}

# display_reported <file>: the file holds a display number and its end of line (Xvfb -displayfd
# writes both in one go once it listens).
display_reported() {
  local text
  text=$(cat "$1"; echo .) && text=${text%.}
  [[ $text =~ ^[0-9]+$'\n'$ ]]
}

# own_display <display> <pid> <xauthority>: fails, saying so, unless the X server answering on the
# display is the process <pid> (it holds the display's listening abstract socket, which every
# client tries first) and it refuses a client without the cookie. Another user's server on the
# same number (on the abstract socket only, its lock file deleted) would otherwise get the
# stack's windows.
own_display() {
  local n=${1#:} pid=$2 inode= held= _ flags node path fd
  while read -r _ _ _ flags _ _ node path; do
    [ "$path" != "@/tmp/.X11-unix/X$n" ] || [ "$flags" != 00010000 ] || inode=$node
  done </proc/net/unix
  [ -n "$inode" ] || die "nothing listens on the display $1's socket (@/tmp/.X11-unix/X$n)"
  for fd in "/proc/$pid/fd/"*; do
    [ "$(readlink "$fd" 2>/dev/null)" != "socket:[$inode]" ] || { held=1; break; }
  done
  [ -n "$held" ] || die "the display $1 is served by a process other than this stack's Xvfb (pid $pid): another X server holds its socket"
  if client XAUTHORITY=/dev/null xdpyinfo -display "$1" >/dev/null 2>&1; then
    die "the display $1 lets in clients without its cookie: not this stack's Xvfb"
  fi
  client XAUTHORITY="$3" xdpyinfo -display "$1" >/dev/null 2>&1 || die "the display $1 refuses the stack's own cookie"
}

# running_processes: "<process group> <pid>" for every process that has not exited. One that has
# exited stays a zombie until the init process reaps it, which on some machines takes seconds; it
# holds no port, socket or file by then, so it counts as stopped. A reader that has what it looked
# for closes the pipe: the list then ends, without a word.
running_processes() {
  local f s
  for f in /proc/[0-9]*/stat; do
    { read -r s <"$f"; } 2>/dev/null || continue
    s=${s##*) }  # "<state> <ppid> <pgrp> …"; the command name before it may hold anything
    [ "${s%% *}" != Z ] || continue
    s=${s#* * } f=${f#/proc/}
    { echo "${s%% *} ${f%/stat}"; } 2>/dev/null || return 0
  done
}

# own_process <pid>: the process runs as the user who runs the stack (its real and effective uid).
# As root, /proc shows every user's processes, and any of them may carry the mark below. The file
# is read in one go: read line by line, each line's seek back makes the kernel write it afresh, and
# a process in its exec (a part's start: subshell, setsid, the part) has its lines move meanwhile,
# so that the Uid line could be missed and a part starting up be taken for dead.
own_process() {
  local status
  { IFS= read -r -d '' status <"/proc/$1/status"; } 2>/dev/null
  [[ $status =~ $'\n'Uid:$'\t'([0-9]+)$'\t'([0-9]+)$'\t' ]] || return 1
  [ "${BASH_REMATCH[1]}" = "$EUID" ] && [ "${BASH_REMATCH[2]}" = "$EUID" ]
}

# marked <pid>: whether the process is this stack's: it is this user's and carries the mark. spawn
# puts the mark in every part's environment; nginx writes its title over its environment but names
# the state folder on its command line. A process that is exiting (PF_EXITING in its flags) has
# given up its memory: its environment and command line read empty, and one of this user's then
# counts as the stack's, since a part that is ending (after a stop's SIGTERM) shows nothing else.
marked() {
  local entries e s flags
  own_process "$1" || return 1
  { mapfile -t -d '' entries <"/proc/$1/environ"; } 2>/dev/null || return 1
  for e in "${entries[@]}"; do [ "$e" != "VORLUNE_STACK_STATE=$state" ] || return 0; done
  if ((${#entries[@]} == 0)); then
    { read -r s <"/proc/$1/stat"; } 2>/dev/null || return 1
    s=${s##*) }
    read -r _ _ _ _ _ _ flags _ <<<"$s"
    [[ $flags =~ ^[0-9]+$ ]] && ((flags & 4)) && return 0
  fi
  { mapfile -t -d '' entries <"/proc/$1/cmdline"; } 2>/dev/null || return 1
  [[ " ${entries[*]}" == *" $state/"* ]]
}

# group_state <pgid>: "ours" when a running process of the group is this stack's, "other" when
# the group runs but is not (a pid file that outlived its part, after a crash or a reboot, may name
# another user's or another program's group by now: pids come round), "gone" when nothing of it
# runs.
group_state() {
  local pg p result=gone
  while read -r pg p; do
    [ "$pg" = "$1" ] || continue
    marked "$p" && { echo ours; return; }
    result=other
  done < <(running_processes)
  echo "$result"
}

now_ms() { local t=${EPOCHREALTIME//[!0-9]/}; echo $((t / 1000)); }

# stop_parts <name…>: SIGTERM to the parts' process groups, all at once; a part still running 2 s
# later gets SIGKILL, and that is said. LiveKit's first SIGTERM only drains it: it then waits for
# every participant to leave (a viewer's browser may stay for good); a second one makes it close
# the rooms and end. So it gets SIGTERM again every 100 ms until it has ended: one sent before it
# has taken the first may be lost, and those after the second change nothing. Returns once none
# of them runs (within a second of the kill) and forgets their pid files; fails, keeping the pid
# files of what still runs, when something does. A name given twice is looked up once: looked up
# again after its SIGTERM, a part that is ending could be taken for another's group.
stop_parts() {
  local name pid since now running killed= resent
  local -A left=() seen=()
  for name; do
    [ -z "${seen[$name]:-}" ] || continue
    seen[$name]=1
    pid=$(cat "$state/pids/$name.pid" 2>/dev/null) && [[ $pid =~ ^[0-9]+$ ]] || continue
    case $(group_state "$pid") in
      ours) left[$name]=$pid; kill -TERM -- "-$pid" 2>/dev/null || true ;;
      other) say "$name: process group $pid is not this stack's; left alone" ;;
    esac
  done
  since=$(now_ms) resent=$since
  while ((${#left[@]})); do
    running=" $(running_processes | cut -d' ' -f1 | tr '\n' ' ') "
    for name in "${!left[@]}"; do [[ $running == *" ${left[$name]} "* ]] || unset "left[$name]"; done
    ((${#left[@]})) || break
    now=$(now_ms)
    if [ -n "${left[livekit]:-}" ] && ((now - resent >= 100)); then
      # To the server alone (the group's first process), not to what else its group may hold.
      kill -TERM -- "${left[livekit]}" 2>/dev/null || true
      resent=$now
    fi
    # The give-up counts from the kill: on a loaded machine one round of this loop may take longer
    # than a second, and what was never killed must not be reported as surviving SIGKILL.
    if [ -z "$killed" ] && ((now - since >= 2000)); then
      killed=$now
      for name in "${!left[@]}"; do
        # Its group may have ended and its id been taken since the SIGTERM.
        [ "$(group_state "${left[$name]}")" = ours ] || { unset "left[$name]"; continue; }
        say "$name did not stop within 2 s of SIGTERM; killing it"
        kill -KILL -- "-${left[$name]}" 2>/dev/null || true
      done
    elif [ -n "$killed" ] && ((now - killed >= 1000)); then
      say "still running after SIGKILL: ${!left[*]}"
      break
    fi
    sleep 0.05
  done
  for name; do [ -n "${left[$name]:-}" ] || rm -f "$state/pids/$name.pid"; done
  ((${#left[@]} == 0))
}

# crash_part <name>: SIGKILL to the part's process group, as a crash: its clients lose it without
# being told to leave. Returns once nothing of it runs (at most 2 s) and forgets its pid file;
# fails, keeping the pid file, when something still does.
crash_part() {
  local pid since
  pid=$(cat "$state/pids/$1.pid" 2>/dev/null) && [[ $pid =~ ^[0-9]+$ ]] || return 0
  case $(group_state "$pid") in
    other) say "$1: process group $pid is not this stack's; left alone"; rm -f "$state/pids/$1.pid"; return 0 ;;
    ours) kill -KILL -- "-$pid" 2>/dev/null || true ;;
  esac
  since=$(now_ms)
  while [ "$(group_state "$pid")" = ours ]; do
    (($(now_ms) - since < 2000)) || { say "$1 still running after SIGKILL"; return 1; }
    sleep 0.05
  done
  rm -f "$state/pids/$1.pid"
}

# need_binding <proto> <address> <port>: fails, naming who holds it, unless nothing holds the port
# there; a server that just stopped may hold it briefly.
need_binding() {
  local i taken
  for ((i = 0; i < 50; i++)); do [ -n "$(sockets_on "$@")" ] || return 0; sleep 0.1; done
  taken=$(binding_taken "$@") || taken="(${1^^}, $2)"
  die "port $3 is already in use $taken"
}

# serving <name> <bindings> <check command…>: the check passes and the part's first process holds
# each of the bindings ("<proto> <address> <port>", separated by commas). A process of anyone's
# that took a port first would answer the check for the part, which then fails its bind and ends:
# that is a start that failed, not one that came up.
serving() {
  local name=$1 pid binding
  local -a bindings
  IFS=, read -r -a bindings <<<"$2"
  shift 2
  "$@" || return 1
  pid=$(cat "$state/pids/$name.pid" 2>/dev/null) && [[ $pid =~ ^[0-9]+$ ]] || return 1
  for binding in "${bindings[@]}"; do
    # shellcheck disable=SC2086 # "<proto> <address> <port>", split on purpose
    bound_by "$pid" $binding || return 1
  done
}

# The stack's ports. VORLUNE_STACK_PORT_OFFSET moves them all (only for testing these scripts
# beside a running stack: the web build expects the standard ports). start.sh keeps them in
# <state>/ports so that livekit.sh uses the same ones.
load_ports() {
  if [ -f "$state/ports" ]; then
    source "$state/ports"
    return
  fi
  local offset=${VORLUNE_STACK_PORT_OFFSET:-0}
  [[ $offset =~ ^[0-9]+$ ]] && ((offset <= 23900)) || die "VORLUNE_STACK_PORT_OFFSET must be a number up to 23900 (ports stay below the ephemeral range)"
  livekit_port=$((7880 + offset)) rtc_tcp_port=$((7881 + offset)) rtc_udp_port=$((7882 + offset))
  tls_port=$((7443 + offset)) app_port=$((8787 + offset))
}

save_ports() {
  printf '%s=%s\n' livekit_port "$livekit_port" rtc_tcp_port "$rtc_tcp_port" rtc_udp_port "$rtc_udp_port" \
    tls_port "$tls_port" app_port "$app_port" media_address "$media_address" >"$state/ports"
}

# media_address_init: the address LiveKit offers its media on, in $media_address and
# $media_interface: loopback, or VORLUNE_STACK_MEDIA_ADDRESS, an IPv4 address of an interface of
# this network (the server's side of a shaped link, whose publisher is in a network of its own),
# entered into the socket tables of stack_ports.sh. A stack started so is reached over that
# interface only: LiveKit offers no loopback candidate.
media_address_init() {
  media_address=${media_address:-${VORLUNE_STACK_MEDIA_ADDRESS:-127.0.0.1}}
  media_interface=lo
  [ "$media_address" != 127.0.0.1 ] || return 0
  local a b c d le be
  [[ $media_address =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] || die "VORLUNE_STACK_MEDIA_ADDRESS must be an IPv4 address (not $media_address)"
  media_interface=$(ip -o -4 addr show to "$media_address/32" 2>/dev/null | awk '{ print $2; exit }')
  [ -n "$media_interface" ] || die "no interface of this network has the address $media_address (VORLUNE_STACK_MEDIA_ADDRESS)"
  a=${BASH_REMATCH[1]} b=${BASH_REMATCH[2]} c=${BASH_REMATCH[3]} d=${BASH_REMATCH[4]}
  printf -v le '%02X%02X%02X%02X' "$d" "$c" "$b" "$a"
  printf -v be '%02X%02X%02X%02X' "$a" "$b" "$c" "$d"
  exact_addresses[$media_address]="$le $be"
  conflicting_addresses[$media_address]="$le $be 00000000 0000000000000000FFFF0000$le 00000000000000000000FFFF$be 00000000000000000000000000000000"
}

livekit_bin() { echo "${VORLUNE_LIVEKIT_SERVER:-$tools_dir/bin/livekit-server}"; }

# The LiveKit server, on loopback (its media on $media_address), with the config written by
# start.sh.
start_livekit() {
  media_address_init
  need_binding tcp 127.0.0.1 "$livekit_port"
  need_binding udp "$media_address" "$rtc_udp_port"
  # Not --dev: development mode serves /debug/rooms and pprof without credentials, to any origin.
  spawn livekit "$(livekit_bin)" --config "$state/livekit.yaml"
  wait_until 30 livekit serving livekit "tcp 127.0.0.1 $livekit_port,udp $media_address $rtc_udp_port" \
    client curl -sf --max-time 1 "http://127.0.0.1:$livekit_port/"
}
