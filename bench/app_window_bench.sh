#!/usr/bin/env bash
# Start-up and idle cost of the application window, on the simulated phone:
# time from start to the window shown, resident memory with no phone and with
# one phone, and the idle CPU share with no phone.
# Usage (from the repository): dbus-run-session -- xvfb-run -a bench/app_window_bench.sh build/yolvara [idle seconds]
set -uo pipefail
exe=$(realpath "$1")
idle=${2:-30}
work=$(mktemp -d)
export HOME=$work/home
mkdir -p "$HOME"
ticks=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
hwm_mb() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

measure() {  # $1: label, $2: scenario JSON
  echo "$2" >"$work/scenario.json"
  export YOLVARA_DEVICE_SIMULATOR=$work/scenario.json
  local start end pid
  start=$(date +%s%N)
  "$exe" &
  pid=$!
  timeout 30 xdotool search --sync --onlyvisible --name '^Yolvara$' >/dev/null
  end=$(date +%s%N)
  sleep 5  # the page loads, the phone (if any) connects
  local c0 c1
  c0=$(cpu_ticks "$pid")
  sleep "$idle"
  c1=$(cpu_ticks "$pid")
  # Only this run's workers: the application's own children.
  local workers workers_mb
  workers=$(pgrep -P "$pid" -f -- '--worker')
  workers_mb=$(for w in $workers; do hwm_mb "$w"; echo; done | sort -n | tail -1)
  printf '%-10s window shown %5d ms | app rss %6s MB (peak %6s MB) | idle cpu %5.2f %% of one core | worker peak %s MB\n' \
    "$1" $(((end - start) / 1000000)) "$(rss_mb "$pid")" "$(hwm_mb "$pid")" \
    "$(echo "scale=4; 100 * ($c1 - $c0) / $ticks / $idle" | bc)" "${workers_mb:--}"
  kill "$pid"
  wait "$pid" 2>/dev/null
  [ -z "$workers" ] || kill $workers 2>/dev/null
  sleep 1
}

measure "no phone" '{"devices": []}'
measure "one phone" '{"devices": [{"udid": "SIM-BENCH"}]}'
rm -rf "$work"
