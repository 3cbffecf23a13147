#!/usr/bin/env bash
# What Corvane costs while it waits: three programs joined in one group on
# simulated computers, idle with their main windows open and then closed;
# per computer every process of the program (web and network processes
# included) with its CPU and memory, its X server's and Avahi daemon's share,
# and the wake-ups per second of each of the program's threads.
# Run by hand (root, the default preset built); not part of the tests.
#   scripts/idle-bench.sh [--seconds N] [--cpus LIST]
# --seconds: length of each sample (60); --cpus: run everything on these CPUs
# (taskset), the quietest ones of a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60 cpus=""
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--cpus LIST]" >&2; exit 2 ;;
    esac
done
bench=build/default/src/lib/lib_idle_bench
[ -x "$bench" ] || { echo "idle-bench: $bench is not built (make build)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "idle-bench: simulated computers need root" >&2; exit 1; }
echo "commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ' (changed)'), $(date -u +%FT%TZ)"
if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$bench" --seconds "$seconds"; fi
exec "$bench" --seconds "$seconds"
