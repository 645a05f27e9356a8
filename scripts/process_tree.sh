# Sourced by test.sh, with say() defined: ending every process below this shell. The shell is a
# child subreaper (test.sh makes itself one), so what its children started stays below it after
# they have gone.

# processes_below <spared groups>: sets the array `below` to every process under this shell that
# has not exited (a zombie has), but those of the process groups named (" <pgid> <pgid> ").
# Processes of every user: a suite runs some as another user. Reads /proc in this shell alone
# (no command substitution, whose subshell would be a process below it).
processes_below() {
  local spared=" ${1:-} " stat s pid queue=("$$") next
  local -a fields
  local -A children=() group=()
  below=()
  for stat in /proc/[0-9]*/stat; do
    { read -r s <"$stat"; } 2>/dev/null || continue
    # After the command's name, which may hold spaces and parentheses: state, ppid, pgrp.
    read -r -a fields <<<"${s##*) }"
    [ "${fields[0]}" != Z ] || continue
    pid=${stat#/proc/} pid=${pid%/stat}
    children[${fields[1]}]+=" $pid"
    group[$pid]=${fields[2]}
  done
  while ((${#queue[@]})); do
    next=()
    for pid in "${queue[@]}"; do
      for s in ${children[$pid]:-}; do
        next+=("$s")
        [[ $spared == *" ${group[$s]} "* ]] || below+=("$s")
      done
    done
    queue=("${next[@]}")
  done
}

# end_processes_below [spared groups]: SIGTERM to every process below this shell (but those
# groups), and to each that appears while they end; SIGKILL to what runs 5 s later, saying what.
# Returns once none runs, or 5 s after the SIGKILL.
end_processes_below() {
  local pid since=$SECONDS killed='' names
  local -A termed=()
  local -a below
  while processes_below "${1:-}"; ((${#below[@]})); do
    if [ -z "$killed" ] && ((SECONDS - since >= 5)); then
      names=''
      for pid in "${below[@]}"; do names+=" $pid ($(tr -d '\n' <"/proc/$pid/comm" 2>/dev/null))"; done
      say "still running 5 s after SIGTERM, killed:$names"
      killed=$SECONDS
    elif [ -n "$killed" ] && ((SECONDS - killed >= 5)); then
      say "still running after SIGKILL: ${below[*]}"
      return 1
    fi
    for pid in "${below[@]}"; do
      if [ -n "$killed" ]; then
        kill -KILL "$pid" 2>/dev/null || true
      elif [ -z "${termed[$pid]:-}" ]; then
        termed[$pid]=1
        kill -TERM "$pid" 2>/dev/null || true
      fi
    done
    sleep 0.1
  done
}

# stack_groups <state>: the process groups of the stack's parts (their pid files), on one line.
stack_groups() {
  local file pid groups=''
  for file in "$1"/pids/*.pid; do
    [ -e "$file" ] || continue
    { read -r pid <"$file"; } 2>/dev/null || continue
    [[ $pid =~ ^[0-9]+$ ]] && groups+=" $pid"
  done
  echo "$groups"
}
