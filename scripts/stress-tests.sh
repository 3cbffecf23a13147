#!/usr/bin/env bash
# Runs the built test suites again and again on a few CPUs with parallel jobs,
# as a small, busy CI machine would, and lists every test that failed at least
# once. Expects the builds to exist (`make build`, `make build-asan`).
#
#   scripts/stress-tests.sh [--cpus LIST] [--runs N] [--jobs J]
#                           [--presets LIST] [--regex RE] [--keep DIR]
#
# --cpus     the CPUs every run is confined to (taskset), default 0,1
# --runs     whole passes of each suite, default 3
# --jobs     ctest's parallel jobs, default 6 (twice the presets' own)
# --presets  comma-separated CTest presets, default default,asan
# --regex    only the tests whose names match (ctest -R)
# --keep     keeps each pass's log in DIR (default: a temporary directory,
#            kept only when something failed)
#
# The report is one line a test that failed: its preset, name, passes and
# failures, then one line a preset: tests, passes, failed runs. Exits 1 when
# any test failed.
set -uo pipefail
cd "$(dirname "$0")/.."

cpus="0,1"
runs=3
jobs=6
presets="default,asan"
regex=""
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --presets) presets="$2"; shift 2 ;;
    --regex) regex="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

logs="${keep:-$(mktemp -d /tmp/corvane-stress.XXXXXX)}"
mkdir -p "$logs"
failures="$logs/failures"
: >"$failures"
summary=()

for preset in ${presets//,/ }; do
  count=0
  failed_runs=0
  for run in $(seq 1 "$runs"); do
    log="$logs/$preset-$run.log"
    start=$(date +%s)
    args=(--preset "$preset" -j "$jobs")
    [ -n "$regex" ] && args+=(-R "$regex")
    taskset -c "$cpus" ctest "${args[@]}" >"$log" 2>&1
    rc=$?
    # "  12/345 Test  #12: Name ....***Failed" and the like, Timeout included.
    grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" | grep -v ' Passed ' | grep -v 'Not Run\|Skipped' |
      sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*$/\1/' |
      while read -r name; do echo "$preset $name" >>"$failures"; done
    total=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | sed -E 's/.* out of ([0-9]+).*/\1/' | tail -n 1)
    [ -n "$total" ] && count=$total
    [ "$rc" -eq 0 ] || failed_runs=$((failed_runs + 1))
    echo "$preset pass $run of $runs: exit $rc, $(($(date +%s) - start)) s, $(grep -cE "^$preset " "$failures") failures so far"
  done
  summary+=("$(printf '%-8s %5s tests %3s passes %3s passes with a failure' "$preset" "$count" "$runs" "$failed_runs")")
done

echo
if [ -s "$failures" ]; then
  echo "tests that failed at least once (preset, test, failures of $runs passes):"
  sort "$failures" | uniq -c | sort -rn | awk -v r="$runs" '{ printf "  %-8s %-90s %s of %s\n", $2, $3, $1, r }'
else
  echo "no test failed"
fi
echo
for line in "${summary[@]}"; do echo "$line"; done
echo "logs: $logs"
if [ -s "$failures" ]; then exit 1; fi
[ -n "$keep" ] || rm -rf "$logs"
exit 0
