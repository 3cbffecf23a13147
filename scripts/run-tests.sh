#!/usr/bin/env bash
# Runs every test of the three builds and ends with one CTest-style summary
# line over all of them.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
total=0
failed=0
for preset in fuzz asan default; do
  log=$(mktemp)
  echo "== tests: $preset"
  ctest --preset "$preset" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || status=1
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if grep -q 'No tests were found' "$log"; then
    :
  elif [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$((total + t))
    failed=$((failed + f))
  else
    status=1
    failed=$((failed + 1))
    total=$((total + 1))
  fi
  rm -f "$log"
done

# The front-end: unit tests, then the browser tests against the built page.
echo "== tests: web"
log=$(mktemp)
web/run-tests.sh 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || status=1
line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
if [ -n "$line" ]; then
  p=$(sed -E 's/^([0-9]+) passed.*/\1/' <<<"$line")
  f=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")
  total=$((total + p + f))
  failed=$((failed + f))
else
  status=1
  failed=$((failed + 1))
  total=$((total + 1))
fi
rm -f "$log"

passed=$((total - failed))
pct=0
[ "$total" -gt 0 ] && pct=$((passed * 100 / total))
[ "$failed" -gt 0 ] && [ "$pct" -eq 100 ] && pct=99
[ "$failed" -gt 0 ] && status=1
echo
echo "${pct}% tests passed, ${failed} tests failed out of ${total}"
exit $status
