# Sourced by run.sh, test.sh and tests/stack/lib.sh. The run and the tests start the local stack on
# its fixed ports (tests/stack/lib.sh's, moved by VORLUNE_STACK_PORT_OFFSET), so only one of them
# can run at a time; each looks before its set-up and build, which would otherwise rebuild what the
# other one is running. The sockets are looked up in /proc/net: a connect would see neither a UDP
# socket nor one on another address the stack binds, and /proc/net names the holder's uid even
# where its process is not to be seen.

# loopback_v6: the loopback interface has ::1 (nginx then listens there too).
loopback_v6() { grep -q '^0\{31\}1 .* lo$' /proc/net/if_inet6 2>/dev/null; }

# stack_bindings <livekit> <rtc tcp> <rtc udp> <tls> <app>: "<proto> <address> <port>" for every
# socket the stack binds on those ports. The RTC TCP port stays reserved, though LiveKit is told
# not to listen there. The stand-in holds its port over UDP too: the STUN address handed out.
stack_bindings() {
  printf 'tcp 127.0.0.1 %s\n' "$1" "$2"
  printf 'udp 127.0.0.1 %s\n' "$3"
  printf 'tcp 127.0.0.1 %s\n' "$4"
  ! loopback_v6 || printf 'tcp ::1 %s\n' "$4"
  printf 'tcp 127.0.0.1 %s\n' "$5"
  printf 'udp 127.0.0.1 %s\n' "$5"
}

# The addresses in /proc/net's hex, in either byte order (it writes each 32-bit word in the
# machine's): a socket on one of them, or on a wildcard, keeps a bind of the address from
# succeeding. [::] counts for 127.0.0.1 too: unless it is IPv6-only, it takes IPv4 as well.
declare -gA conflicting_addresses=(
  [127.0.0.1]="0100007F 7F000001 00000000 0000000000000000FFFF00000100007F 00000000000000000000FFFF7F000001 00000000000000000000000000000000"
  [::1]="00000000000000000000000001000000 00000000000000000000000000000001 00000000000000000000000000000000"
)

# socket_table <proto> <addresses> <port>: "<inode> <uid>" of each socket of this network namespace
# on the port at one of the addresses (/proc/net's hex, separated by spaces): a listening one for
# TCP (one that is only connected, or in TIME_WAIT, does not stop a server that reuses addresses),
# any for UDP. awk, not a loop of reads: after a flood of connections the tables run to thousands
# of lines.
socket_table() {
  local hex tables=() table
  printf -v hex '%04X' "$3"
  for table in "/proc/net/$1" "/proc/net/${1}6"; do [ -r "$table" ] && tables+=("$table"); done
  ((${#tables[@]})) || return 0
  awk -v port="$hex" -v want=" $2 " -v any_state="$([ "$1" = udp ] && echo 1)" '
    FNR > 1 {
      n = split($2, local_address, ":")
      if (local_address[n] == port && index(want, " " local_address[1] " ") && (any_state || $4 == "0A") && $10 != 0) print $10, $8
    }' "${tables[@]}" 2>/dev/null || true
}

# sockets_on <proto> <address> <port>: "<inode> <uid>" of each socket that keeps the stack from
# binding <address>:<port>.
sockets_on() { socket_table "$1" "${conflicting_addresses[$2]}" "$3"; }

# socket_pid <inode>: the first process that has the socket open, where this user can see it.
socket_pid() {
  local fd
  fd=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\\[$1\\]" -print -quit 2>/dev/null) || true
  [ -n "$fd" ] || return 1
  fd=${fd#/proc/}
  echo "${fd%%/*}"
}

# socket_holder <inode> <uid>: who holds the socket, for a message: the process, its user and, for
# a part of a local stack of this user's (spawn's mark in its environment), that stack's state
# folder; where the process cannot be seen, only whose it is.
socket_holder() {
  local pid user comm entries e whose
  user=$(id -nu "$2" 2>/dev/null) || user="uid $2"
  if [ "$2" = "$EUID" ]; then whose="this user"; else whose="another user ($user)"; fi
  if ! pid=$(socket_pid "$1"); then
    echo "a process of $whose that this user cannot see"
    return
  fi
  comm=$(cat "/proc/$pid/comm" 2>/dev/null) || comm=?
  printf 'process %s (%s) of %s' "$pid" "$comm" "$whose"
  # Any process may carry the mark: only this user's count as a stack of theirs.
  entries=()
  [ "$2" != "$EUID" ] || { mapfile -t -d '' entries <"/proc/$pid/environ"; } 2>/dev/null || entries=()
  for e in "${entries[@]}"; do
    [[ $e == VORLUNE_STACK_STATE=* ]] || continue
    printf ', a part of the local stack in %s (tests/stack/stop.sh %s stops it)' "${e#*=}" "${e#*=}"
    break
  done
  echo
}

# binding_holder <proto> <address> <port>: prints who holds the port there and succeeds, when
# something does.
binding_holder() {
  local inode uid
  read -r inode uid < <(sockets_on "$@") || return 1
  socket_holder "$inode" "$uid"
}

# binding_taken <proto> <address> <port>: prints "(<PROTO>, <address>) by <holder>" and succeeds
# when something holds the port there.
binding_taken() {
  local holder
  holder=$(binding_holder "$@") || return 1
  echo "(${1^^}, $2) by $holder"
}

# stack_port_taken: prints "port <n> of the local stack is in use (<PROTO>, <address>) by <holder>"
# for the first of the stack's sockets that something else holds; fails when none is (or the offset
# is not a number: start.sh names that).
stack_port_taken() {
  local offset=${VORLUNE_STACK_PORT_OFFSET:-0} proto address port taken
  [[ $offset =~ ^[0-9]+$ ]] || return 1
  while read -r proto address port; do
    if taken=$(binding_taken "$proto" "$address" "$port"); then
      echo "port $port of the local stack is in use $taken"
      return 0
    fi
  done < <(stack_bindings $((7880 + offset)) $((7881 + offset)) $((7882 + offset)) $((7443 + offset)) $((8787 + offset)))
  return 1
}

# group_members <pgid>: the processes of that process group (the leader too, while it runs).
group_members() {
  local stat s fields
  for stat in /proc/[0-9]*/stat; do
    { read -r s <"$stat"; } 2>/dev/null || continue
    # After the command's name, which may hold spaces and parentheses: state, ppid, pgrp.
    read -r -a fields <<<"${s##*) }"
    [ "${fields[2]}" = "$1" ] || continue
    s=${stat#/proc/}
    echo "${s%/stat}"
  done
}

# bound_by <pid> <proto> <address> <port>: the process, or one of its process group (a part is
# started as the leader of a group of its own, and a wrapper may run the server as its child), has
# a socket listening (TCP) or bound (UDP) on exactly that address and port: it, and not another
# that answers there, is what serves it. Only this user's own processes can join that group.
declare -gA exact_addresses=([127.0.0.1]="0100007F 7F000001" [::1]="00000000000000000000000001000000 00000000000000000000000000000001")
bound_by() {
  local pid=$1 inode _ fd member links
  links=$(for member in $(group_members "$pid"); do
    for fd in "/proc/$member/fd/"*; do readlink "$fd" 2>/dev/null; done
  done)
  while read -r inode _; do
    [[ $'\n'$links$'\n' == *$'\n'"socket:[$inode]"$'\n'* ]] && return 0
  done < <(socket_table "$2" "${exact_addresses[$3]}" "$4")
  return 1
}
