#!/usr/bin/env bash
# Stops every part that start.sh started for <state-dir>, in reverse order, by process group.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
state_init "${1:-}"
if [ -f "$state/pids/order" ]; then
  tac "$state/pids/order" | while read -r name; do stop_part "$name"; done
  rm -f "$state/pids/order"
fi
# Parts restarted by livekit.sh are not in the order file twice; catch any pid file left over.
for f in "$state"/pids/*.pid; do [ -e "$f" ] && stop_part "$(basename "$f" .pid)"; done
rm -f "$state/env"
