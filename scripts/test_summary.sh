#!/usr/bin/env bash
# Prints how many tests each suite of a run ran, skipped and failed, from the reports that
# scripts/test.sh leaves in <results-dir>: ctest's JUnit file, vitest's console logs and the
# node:test TAP file. Fails when a report is missing, or when a native or node:test case was
# skipped without a reason from tests/allowed_skips.txt (every allowed skip says "allowed on this
# kind of machine:").
set -euo pipefail
results=${1:?usage: test_summary.sh <results-dir>}
status=0

# ctest: the counts of its JUnit report; a skipped case must carry an allowed reason.
ctest_count() { sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\".*/\1/p" "$results/ctest.xml" | head -1; }
# The skipped cases whose output does not show an allowed reason.
ctest_unallowed_skips() {
  awk '/<testcase /{ match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7); notrun = /status="notrun"/; allowed = 0 }
       /allowed on this kind of machine:/ { allowed = 1 }
       /<\/testcase>/ { if (notrun && !allowed) print name }' "$results/ctest.xml"
}
# vitest: its closing "Tests" line, e.g. "Tests  2 failed | 40 passed | 1 skipped (43)".
vitest_count() {
  sed 's/\x1b\[[0-9;]*m//g' "$results/vitest-$1.log" | grep -E '^[[:space:]]*Tests[[:space:]]' | tail -1 |
    grep -oE "[0-9]+ $2" | grep -oE '[0-9]+' || echo 0
}
# node:test: the TAP report's closing counts; a skipped suite counts as one skip (node counts it
# as none), and every skip must give an allowed reason.
tap_count() { sed -n "s/^# $1 \([0-9]*\)$/\1/p" "$results/node.tap" | tail -1; }
tap_skips() { grep -cE '^[[:space:]]*ok [0-9]+ - .* # SKIP' "$results/node.tap" || true; }
tap_unallowed_skips() {
  grep -E '^[[:space:]]*ok [0-9]+ - .* # SKIP' "$results/node.tap" | grep -v '# SKIP allowed on this kind of machine:' |
    sed -E 's/^[[:space:]]*ok [0-9]+ - //' || true
}

row() { printf '%-26s %7s %8s %7s\n' "$@"; }
echo "== what ran (the skips allowed: tests/allowed_skips.txt)"
row suite ran skipped failed
if [ -s "$results/ctest.xml" ]; then
  total=$(ctest_count tests) skipped=$(ctest_count skipped) failed=$(ctest_count failures) disabled=$(ctest_count disabled)
  row "native (ctest)" $((${total:-0} - ${skipped:-0} - ${disabled:-0})) $((${skipped:-0} + ${disabled:-0})) "${failed:-?}"
  unallowed=$(ctest_unallowed_skips)
  if [ -n "$unallowed" ]; then
    echo "native tests skipped without an allowed reason:"; echo "$unallowed" | sed 's/^/  /'; status=1
  fi
else
  row "native (ctest)" - - "no report"; status=1
fi
for project in unit browser; do
  if [ -s "$results/vitest-$project.log" ]; then
    passed=$(vitest_count "$project" passed) failed=$(vitest_count "$project" failed)
    row "web $project (vitest)" $((passed + failed)) "$(vitest_count "$project" skipped)" "$failed"
  else
    row "web $project (vitest)" - - "no report"; status=1
  fi
done
if [ -s "$results/node.tap" ]; then
  passed=$(tap_count pass) failed=$(tap_count fail) cancelled=$(tap_count cancelled)
  failed=$((${failed:-0} + ${cancelled:-0}))
  row "browser/e2e (node:test)" $((${passed:-0} + failed)) "$(tap_skips)" "$failed"
  unallowed=$(tap_unallowed_skips)
  if [ -n "$unallowed" ]; then
    echo "node:test skips without an allowed reason:"; echo "$unallowed" | sed 's/^/  /'; status=1
  fi
else
  row "browser/e2e (node:test)" - - "no report"; status=1
fi
exit $status
