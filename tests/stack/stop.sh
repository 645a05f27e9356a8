#!/usr/bin/env bash
# Stops every part that start.sh started for <state-dir>, by process group: SIGTERM to all of them
# at once (in reverse start order), SIGKILL to a part that has not ended 2 s later.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
state_init "${1:-}"
names=()
[ ! -f "$state/pids/order" ] || mapfile -t names < <(tac "$state/pids/order")
# Catch any pid file the order file does not name (stop_parts looks each name up once).
for f in "$state"/pids/*.pid; do
  [ -e "$f" ] || continue
  name=$(basename "$f" .pid)
  [[ " ${names[*]} " == *" $name "* ]] || names+=("$name")
done
status=0
((${#names[@]} == 0)) || stop_parts "${names[@]}" || status=1
rm -f "$state/env"
# What still runs keeps its pid file, so that another stop.sh can try again.
((status)) || rm -f "$state/pids/order"
exit "$status"
