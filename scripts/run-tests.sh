#!/usr/bin/env bash
# Runs every test: the optimised build's, the page's, the fuzz targets and the
# sanitized build's, and ends with one CTest-style summary line over all of
# them. Expects the optimised build (`make build`); builds the sanitized and
# fuzz builds itself.
#
# The optimised build's tests mostly wait on simulated computers, X servers
# and timers and leave the processors idle, and so do the page's: the
# sanitized and fuzz builds compile meanwhile in the idle scheduling class
# (SCHED_IDLE), taking only the time those tests leave, and their own tests
# run once both builds are done. Each phase prints its wall-clock time.
set -uo pipefail
cd "$(dirname "$0")/.."

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
total=0
failed=0

# counted RC TOTAL FAILED: adds one run's figures to the totals; a run whose
# summary line is missing (TOTAL empty) counts as one failed test.
counted() {
  [ "$1" -eq 0 ] || status=1
  if [ -z "$2" ]; then
    status=1
    failed=$((failed + 1))
    total=$((total + 1))
    return
  fi
  total=$((total + $2))
  failed=$((failed + $3))
}

# add_ctest LOG RC: adds a CTest run's figures to the totals.
add_ctest() {
  local log="$1" rc="$2" line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if grep -q 'No tests were found' "$log"; then
    counted "$rc" 0 0
  elif [ -n "$line" ]; then
    counted "$rc" "$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")" \
      "$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")"
  else
    counted "$rc" ""
  fi
}

# add_web LOG RC: adds the page's "N passed, N failed" line to the totals.
add_web() {
  local log="$1" rc="$2" line p f
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    p=$(sed -E 's/^([0-9]+) passed.*/\1/' <<<"$line")
    f=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")
    counted "$rc" $((p + f)) "$f"
  else
    counted "$rc" ""
  fi
}

# timed NAME COMMAND...: runs the command and records "NAME: N s" and its status.
timed() {
  local name="$1" start rc
  shift
  start=$(date +%s)
  "$@"
  rc=$?
  echo "$name: $(($(date +%s) - start)) s" >>"$logs/times"
  return $rc
}

# The optimised build's tests, then the page's, in the background; their
# output is shown once they are done.
(
  timed "tests of the optimised build" ctest --preset default >"$logs/default.log" 2>&1
  echo $? >"$logs/default.rc"
  timed "tests of the page" web/run-tests.sh >"$logs/web.log" 2>&1
  echo $? >"$logs/web.rc"
) &
background=$!

idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
echo "== the sanitized and fuzz builds, while the optimised build's and the page's tests run"
timed "sanitized build" "${idle[@]}" make --no-print-directory build-asan
asan_built=$?
timed "fuzz build" "${idle[@]}" make --no-print-directory build-fuzz
fuzz_built=$?

for preset in fuzz asan; do
  echo "== tests: $preset"
  built=$([ "$preset" = fuzz ] && echo $fuzz_built || echo $asan_built)
  if [ "$built" -ne 0 ]; then
    echo "the $preset build failed"
    status=1
    failed=$((failed + 1))
    total=$((total + 1))
    continue
  fi
  timed "tests of the $preset build" ctest --preset "$preset" 2>&1 | tee "$logs/$preset.log"
  add_ctest "$logs/$preset.log" "${PIPESTATUS[0]}"
done

wait "$background"
echo "== tests: default"
cat "$logs/default.log"
add_ctest "$logs/default.log" "$(cat "$logs/default.rc" 2>/dev/null || echo 1)"
echo "== tests: web"
cat "$logs/web.log"
add_web "$logs/web.log" "$(cat "$logs/web.rc" 2>/dev/null || echo 1)"

echo
echo "== wall-clock time of each phase"
cat "$logs/times"
passed=$((total - failed))
pct=0
[ "$total" -gt 0 ] && pct=$((passed * 100 / total))
[ "$failed" -gt 0 ] && [ "$pct" -eq 100 ] && pct=99
[ "$failed" -gt 0 ] && status=1
echo
echo "${pct}% tests passed, ${failed} tests failed out of ${total}"
exit $status
