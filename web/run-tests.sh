#!/usr/bin/env bash
# Installs the front-end from its lockfile and builds it where either is out
# of date (the top-level `make web`), runs the unit tests
# (Vitest) and then the browser tests (playwright-core driving Debian's
# Chromium against the built page). Every stage is bounded in time; the exit
# status is non-zero when anything fails. Ends with one "N passed, N failed"
# line over both test runs. Screenshots are kept in test-results/screens/.
set -uo pipefail
cd "$(dirname "$0")"

fail() {
  echo "web tests: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}

command -v node >/dev/null || fail "node is missing (scripts/install-deps.sh installs it)"
command -v chromium >/dev/null || fail "chromium is missing (scripts/install-deps.sh installs it)"

export CI=1 NO_COLOR=1 FORCE_COLOR=0
# The top-level Makefile installs and builds only what is out of date, so a
# `make test` that has just built the page does not do it twice.
timeout 900 make -C .. --no-print-directory web || fail "installing or building the page failed"

mkdir -p test-results
rm -rf test-results/screens

timeout 300 npx vitest run --reporter=default --reporter=json --outputFile=test-results/vitest.json
unit_rc=$?
read -r unit_pass unit_fail < <(node -e '
  try {
    const r = require("./test-results/vitest.json");
    console.log(r.numPassedTests, r.numFailedTests + (r.numTotalTests === 0 ? 1 : 0));
  } catch { console.log(0, 1); }')

timeout 900 node --test --test-concurrency=1 --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination=test-results/browser.tap e2e/
browser_rc=$?
browser_pass=$(grep -E '^# pass ' test-results/browser.tap | awk '{print $3}' | tail -n1)
browser_fail=$(grep -E '^# fail ' test-results/browser.tap | awk '{print $3}' | tail -n1)
browser_pass=${browser_pass:-0}
browser_fail=${browser_fail:-1}
[ "$browser_pass" -gt 0 ] || browser_fail=$((browser_fail + 1))

passed=$((unit_pass + browser_pass))
failed=$((unit_fail + browser_fail))
status=0
[ "$unit_rc" -eq 0 ] && [ "$browser_rc" -eq 0 ] && [ "$failed" -eq 0 ] || status=1
[ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
echo
echo "screenshots: $(pwd)/test-results/screens"
echo "${passed} passed, ${failed} failed"
exit $status
