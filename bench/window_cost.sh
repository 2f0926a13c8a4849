#!/usr/bin/env bash
# The window's cost on this machine, as a user without a GPU would meet it:
# a virtual screen (software rendering), a window manager and a session bus
# of its own; idle, then 2, 20 and 100 simulated phones on loop routes (20 also
# with the window minimised).
# Usage (from the repository, after a build): bench/window_cost.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bench=build/bench/window_cost
[ -x "$bench" ] || { echo "window_cost.sh: build first (cmake --build --preset default)" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
run() {
  dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
    tests/app/shell_gtk/with_window_manager.sh "$bench" "$@" 2>/dev/null
}
run 0 "$seconds"
run 2 "$seconds"
run 20 "$seconds" --hidden
run 100 "$seconds"
