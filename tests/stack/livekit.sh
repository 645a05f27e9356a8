#!/usr/bin/env bash
# Stops, starts or restarts the stack's LiveKit server in place (for reconnection tests):
#   tests/stack/livekit.sh stop|start|restart <state-dir>
# The stop is a crash (SIGKILL): the clients lose the server without being told to leave, and come
# back once it is there again. A graceful stop would end their sessions.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
action=${1:-}
state_init "${2:-}"
[ -f "$state/livekit.yaml" ] || die "$state holds no stack (run tests/stack/start.sh first)"
load_ports
case $action in
  stop) crash_part livekit ;;
  start) alive livekit || start_livekit ;;
  restart) crash_part livekit; start_livekit ;;
  *) die "usage: $(basename "$0") stop|start|restart <state-dir>" ;;
esac
