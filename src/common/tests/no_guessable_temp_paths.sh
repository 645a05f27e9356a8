#!/usr/bin/env bash
# The native tests, benchmarks and programs name no file or folder in the shared temporary folder
# that another user could guess and plant first (a symlink there sends a root-run write elsewhere):
# their scratch places come from mkdtemp / mktemp -d. Lists each line that breaks the rule.
#   no_guessable_temp_paths.sh <source root>
set -uo pipefail
root=$1
cd "$root" || exit 2
found=$(grep -rnE --include='*.c' --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.sh' \
  -e '"/tmp/' -e "'/tmp/" -e 'temp_directory_path\(\) */' -e 'TempDir\(\)' -e '/tmp/[A-Za-z0-9._-]+\$' \
  src platform tests/e2e | grep -v 'XXXXXX' | grep -v '^src/common/tests/no_guessable_temp_paths.sh:')
if [ -n "$found" ]; then
  echo "fixed or guessable paths in the shared temporary folder (use mkdtemp / mktemp -d):"
  echo "$found"
  exit 1
fi
echo "no fixed or guessable temporary paths"
