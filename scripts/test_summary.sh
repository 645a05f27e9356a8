#!/usr/bin/env bash
# Prints how many tests each suite of a run ran, skipped and failed, from the reports that
# scripts/test.sh leaves in <results-dir>: ctest's JUnit file, vitest's JSON reports and the
# node:test TAP file. Fails when a report is missing, or when a case of any suite did not run
# without a reason from tests/allowed_skips.txt (every allowed skip says "allowed on this kind of
# machine:"): a skipped or DISABLED ctest test, a skipped or todo Vitest test, a skipped or todo
# node:test test or suite. A DISABLED ctest test and a Vitest skip carry no reason in their reports,
# so neither is ever allowed.
set -euo pipefail
results=${1:?usage: test_summary.sh <results-dir>}
status=0

# ctest: the counts of its JUnit report; a skipped case must carry an allowed reason.
ctest_count() { sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\".*/\1/p" "$results/ctest.xml" | head -1; }
# The skipped and DISABLED cases whose output does not show an allowed reason (a DISABLED one has
# none: ctest does not run it).
ctest_unallowed_skips() {
  awk '/<testcase /{ match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7); notrun = /status="(notrun|disabled)"/; disabled = /status="disabled"/; allowed = 0 }
       /allowed on this kind of machine:/ { allowed = 1 }
       /<\/testcase>/ { if (notrun && (disabled || !allowed)) print name (disabled ? " (DISABLED)" : "") }' "$results/ctest.xml"
}
# vitest: its JSON report. "ran failed skipped" counts (a file that failed before its tests ran
# counts as one failure), or the skipped and todo cases as "<file> > <name> (skipped|todo)".
vitest_report() {
  node - "$results/vitest-$1.json" "$2" <<'JS'
const [file, what] = process.argv.slice(2);
const report = JSON.parse(require('node:fs').readFileSync(file, 'utf8'));
const cases = report.testResults.flatMap((f) => f.assertionResults.map((c) => ({ ...c, file: require('node:path').relative(process.cwd(), f.name) })));
if (what === 'counts') {
  const brokenFiles = report.testResults.filter((f) => f.status === 'failed' && !f.assertionResults.some((c) => c.status === 'failed')).length;
  const failed = report.numFailedTests + brokenFiles;
  console.log(report.numPassedTests + failed, failed, cases.filter((c) => !['passed', 'failed'].includes(c.status)).length);
} else {
  for (const c of cases) if (!['passed', 'failed'].includes(c.status)) console.log(`${c.file} > ${c.fullName} (${c.status === 'todo' ? 'todo' : 'skipped'})`);
}
JS
}
# node:test: the TAP report's closing counts. A skipped or todo test or suite counts as one skip
# (node counts a suite as none, and a todo apart), and each must give an allowed reason.
tap_count() { sed -n "s/^# $1 \([0-9]*\)$/\1/p" "$results/node.tap" | tail -1; }
tap_not_run='^[[:space:]]*(not )?ok [0-9]+ - .* # (SKIP|TODO)'
tap_skips() { grep -cE "$tap_not_run" "$results/node.tap" || true; }
tap_unallowed_skips() {
  grep -E "$tap_not_run" "$results/node.tap" | grep -vE '# (SKIP|TODO) allowed on this kind of machine:' |
    sed -E 's/^[[:space:]]*(not )?ok [0-9]+ - //' || true
}

row() { printf '%-26s %7s %8s %7s\n' "$@"; }
echo "== what ran (the skips allowed: tests/allowed_skips.txt)"
row suite ran skipped failed
if [ -s "$results/ctest.xml" ]; then
  total=$(ctest_count tests) skipped=$(ctest_count skipped) failed=$(ctest_count failures) disabled=$(ctest_count disabled)
  row "native (ctest)" $((${total:-0} - ${skipped:-0} - ${disabled:-0})) $((${skipped:-0} + ${disabled:-0})) "${failed:-?}"
  unallowed=$(ctest_unallowed_skips)
  if [ -n "$unallowed" ]; then
    echo "native tests skipped or disabled without an allowed reason:"; echo "$unallowed" | sed 's/^/  /'; status=1
  fi
else
  row "native (ctest)" - - "no report"; status=1
fi
for project in unit browser; do
  if [ -s "$results/vitest-$project.json" ] && counts=$(vitest_report "$project" counts); then
    read -r ran failed skipped <<<"$counts"
    row "web $project (vitest)" "$ran" "$skipped" "$failed"
    unallowed=$(vitest_report "$project" cases)
    if [ -n "$unallowed" ]; then
      echo "web $project tests skipped without an allowed reason (a Vitest report carries none):"; echo "$unallowed" | sed 's/^/  /'; status=1
    fi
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
    echo "node:test skips and todos without an allowed reason:"; echo "$unallowed" | sed 's/^/  /'; status=1
  fi
else
  row "browser/e2e (node:test)" - - "no report"; status=1
fi
exit $status
