#!/usr/bin/env bash
# Starts Corvane inside a simulated computer (tests/testhost): a network
# namespace of its own with Avahi, an Xvfb with a window manager and a
# compositor, and a session bus. Corvane's discovery and its network probe
# never run in the machine's own namespace. Ends (and tears the computer
# down) with Ctrl-C. State: build/run/ (CORVANE_DATA_DIR), the program's
# output: build/run/corvane.log.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/default/src/corvane}
[ -x "$program" ] || { echo "run-desktop: $program is not built (make build)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run-desktop: simulated computers need root" >&2; exit 1; }

dir=$(pwd)/build/run
mkdir -p "$dir/data" "$dir/config" "$dir/runtime"
chmod 0700 "$dir/runtime"

run=$(tests/testhost/testhost up --owner $$ --xvfb 1920x1080 --session-bus --desktop desk)
trap 'tests/testhost/testhost down "$run" >/dev/null 2>&1 || true' EXIT
display=$(tests/testhost/testhost info "$run" desk display)
echo "Corvane runs on the simulated computer \"desk\" (run $run, display $display, address" \
    "$(tests/testhost/testhost info "$run" desk address)); Ctrl-C ends it."
echo "X clients reach its screen with DISPLAY=$display (for example xdotool, or a screenshot tool)."
tests/testhost/testhost run "$run" desk --env -- env \
    CORVANE_DATA_DIR="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime" \
    CORVANE_DISABLE_AUTOSTART=1 "$(readlink -f "$program")" 2>&1 | tee "$dir/corvane.log"
