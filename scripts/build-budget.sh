#!/usr/bin/env bash
# Times a clean `make test` phase by phase on a fresh clone, confined to two
# CPUs as a small CI machine would be: dependencies, the page, the optimised
# build, and the test script (the other builds and every test), with the test
# script's own phases. Prints wall-clock and CPU seconds (user + system) per
# phase; CPU seconds hardly change when other work shares the machine.
#
#   scripts/build-budget.sh [--cpus LIST] [--skip-deps] [--keep] [REPO [REVISION]]
#
# REPO defaults to the repository this script belongs to, REVISION to its HEAD.
# --skip-deps leaves out the dependency phase (for a revision whose package list
# must not be installed on this machine); --keep leaves the clone in place.
set -euo pipefail

cpus="0,1"
skip_deps=0
keep=0
failed=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --skip-deps) skip_deps=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
repo="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
revision="${2:-HEAD}"

work=$(mktemp -d /tmp/corvane-budget.XXXXXX)
cleanup() { [ "$keep" -eq 1 ] || [ "$failed" -eq 1 ] || rm -rf "$work"; }
trap cleanup EXIT

git clone --quiet "$repo" "$work/tree"
git -C "$work/tree" checkout --quiet "$revision"
cd "$work/tree"
jobs=$(taskset -c "$cpus" nproc)
echo "clone of $repo at $(git rev-parse --short HEAD) in $work/tree, CPUs $cpus ($jobs jobs)"

results=()
# phase NAME COMMAND...: runs the command on the chosen CPUs and records its times.
phase() {
  local name="$1"; shift
  local log="$work/$name.log" times="$work/$name.times" rc=0
  echo "== $name"
  /usr/bin/time -f '%e %U %S' -o "$times" taskset -c "$cpus" "$@" >"$log" 2>&1 || rc=$?
  # GNU time puts "Command exited with non-zero status N" first when it failed.
  read -r wall user sys < <(tail -n 1 "$times") || true
  local cpu
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }')
  results+=("$(printf '%-16s %8.0f %8s %s' "$name" "$wall" "$cpu" "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc), see $log")")")
  if [ $rc -ne 0 ]; then
    failed=1
    tail -n 30 "$log"
  fi
}

[ "$skip_deps" -eq 1 ] || phase dependencies ./scripts/install-deps.sh
# The steps of `make test`: the page first (the native build embeds it), the
# optimised build, then the test script, which makes the other two builds
# while the optimised build's tests run.
phase build-web make web
phase build-default bash -c "cmake --preset default >/dev/null && cmake --build --preset default -j $jobs"
phase tests ./scripts/run-tests.sh

echo
printf '%-16s %8s %8s\n' phase wall-s cpu-s
for line in "${results[@]}"; do echo "$line"; done
awk '{ w += $2; c += $3 } END { printf "%-16s %8.0f %8.0f\n", "total", w, c }' < <(printf '%s\n' "${results[@]}")
echo
echo "within the test script (its phases overlap):"
sed -n '/^== wall-clock time of each phase/,/^$/p' "$work/tests.log" | sed '1d;/^$/d'
grep -E '^[0-9]+% tests passed' "$work/tests.log" | tail -n 1
exit $failed
