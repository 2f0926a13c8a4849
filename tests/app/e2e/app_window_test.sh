#!/usr/bin/env bash
# The application end to end in a real window, on the simulated phone:
#   1. its window titled "Yolvara" appears;
#   2. a second start opens no second window and ends with status 0;
#   3. a click on the map and on the offer's "Işınla" button puts the phone at
#      that point (the simulated phone's log shows the set);
#   4. the window's close button ends the process with status 0, workers gone.
# Runs under its own display and session bus (see CMakeLists.txt).
# Usage: app_window_test.sh <yolvara executable> <artefacts folder>
set -uo pipefail
exe=$1
artefacts=$2
mkdir -p "$artefacts"
work=$(mktemp -d)
export HOME=$work/home
mkdir -p "$HOME"
unset APPDATA XDG_DATA_HOME XDG_CACHE_HOME
scenario=$work/scenario.json
cat >"$scenario" <<'JSON'
{"devices": [{"udid": "SIM-E2E", "marketing_name": "iPhone 15 Pro",
              "values": {"DeviceName": "Test iPhone"}}]}
JSON
export YOLVARA_DEVICE_SIMULATOR=$scenario
log=$scenario.SIM-E2E.log
pid=
fail() {
  echo "FAIL: $*"
  import -window root "$artefacts/failure.png" 2>/dev/null
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  echo "0 passed, 1 failed"
  exit 1
}
workers() { pgrep -f "^$exe --worker SIM-E2E" | wc -l; }

"$exe" &
pid=$!
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Yolvara$' | head -1)
[ -n "$wid" ] || fail "no window titled Yolvara"
echo "ok: window $wid"

# A second copy that opened a window of its own would block in its window
# loop; it must end at once, leaving only the first instance's windows.
timeout 30 "$exe"
second=$?
[ "$second" -eq 0 ] || fail "second start ended with status $second"
for w in $(xdotool search --name '^Yolvara$'); do
  owner=$(xdotool getwindowpid "$w" 2>/dev/null) || continue
  [ "$owner" = "$pid" ] || fail "window $w titled Yolvara belongs to process $owner"
done
kill -0 "$pid" 2>/dev/null || fail "the first instance ended"
echo "ok: a second start forwarded to the first"

# The phone becomes ready in a few seconds; until then "Işınla" answers that
# no phone is ready and the offer stays open, so the click is repeated.
click_x=600
click_y=330
for attempt in $(seq 1 20); do
  xdotool mousemove --window "$wid" $click_x $click_y click 1
  sleep 1.5
  import -window "$wid" "$work/offer.png" 2>/dev/null
  # The offer's primary button, in the accent colour, lies above the point.
  button=$(/usr/bin/convert "$work/offer.png" -crop 400x140+$((click_x - 200))+$((click_y - 140)) +repage txt:- 2>/dev/null |
           grep -iE '#3D8BFD|#3E8CFD|#3C8AFC' | head -200 | tail -1 | cut -d: -f1)
  if [ -n "$button" ]; then
    bx=$((click_x - 200 + ${button%,*}))
    by=$((click_y - 140 + ${button#*,}))
    xdotool mousemove --window "$wid" $bx $by click 1
  fi
  sleep 1
  if grep -q '"op": "set"' "$log" 2>/dev/null; then break; fi
done
grep -q '"op": "set"' "$log" 2>/dev/null || fail "the phone was never set (log: $(cat "$log" 2>/dev/null))"
line=$(grep '"op": "set"' "$log" | head -1)
echo "ok: teleported: $line"
import -window "$wid" "$artefacts/teleported.png" 2>/dev/null
python3 - "$line" <<'PY' || fail "the point is not where the map was clicked"
import json, sys
p = json.loads(sys.argv[1])
# The page opens on Istanbul; the click lies within its first view.
assert 40.5 < p["lat"] < 41.5 and 28.5 < p["lon"] < 29.5, p
PY
[ "$(workers)" -eq 1 ] || fail "expected one worker, found $(workers)"

# The page's close button, at the right end of the top bar.
width=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
xdotool mousemove --window "$wid" $((width - 23)) 19 click 1
for i in $(seq 1 60); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.25
done
kill -0 "$pid" 2>/dev/null && fail "the application still runs 15 s after close"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "the application ended with status $status"
sleep 0.5
[ "$(workers)" -eq 0 ] || fail "workers left behind"
tail -1 "$log" | grep -q '"op": "clear"' || fail "the phone was not given back its location on quit"
echo "ok: closed with status 0, workers gone, location cleared"
rm -rf "$work"
echo "4 passed, 0 failed"
