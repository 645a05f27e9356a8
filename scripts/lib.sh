# Shared by setup.sh and build.sh, sourced after setting $step_prefix: a step that fails ends the
# script with one line that names the step and its exit status, and so does any other command that
# fails (naming its line), so that no failure ends a script without a word.

# step <what> <command…>: runs one step.
step() {
  local what=$1 status=0
  shift
  "$@" || status=$?
  ((status == 0)) || { echo "$step_prefix: $what failed (exit $status)" >&2; exit "$status"; }
}
trap 'echo "$step_prefix: failed (exit $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
