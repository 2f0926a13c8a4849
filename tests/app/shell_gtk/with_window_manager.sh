#!/bin/sh
# Runs a command on the current display with a window manager, as people
# have one: moving, maximising and activating windows go through it.
# Sanitizer builds: the GUI libraries are not instrumented (see the files).
here=$(dirname "$0")
export TSAN_OPTIONS="suppressions=$here/gui_libraries.tsan.supp ${TSAN_OPTIONS:-}"
# The leak checker's scan of the process crashes on the web engine's memory
# reservations, so window tests run without it (address checks stay on; the
# unit tests keep leak checking).
export ASAN_OPTIONS="${ASAN_OPTIONS:-} detect_leaks=0"  # last wins over the inherited setting
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Ready once it announces window activation, which the tests rely on (the
# check window alone comes earlier during its start). A window manager that
# ends during its start (now and then on a busy machine) is started again.
ready() { xprop -root _NET_SUPPORTED 2>/dev/null | grep -q "_NET_ACTIVE_WINDOW"; }
attempt=0
while :; do
  openbox --sm-disable >"$log" 2>&1 &
  wm=$!
  i=0
  while kill -0 $wm 2>/dev/null && [ $i -lt 1200 ]; do
    ready && break 2
    sleep 0.05
    i=$((i + 1))
  done
  kill $wm 2>/dev/null
  wait $wm 2>/dev/null
  attempt=$((attempt + 1))
  if [ $attempt -ge 3 ]; then
    echo "with_window_manager: the window manager did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
done
"$@"
status=$?
kill $wm 2>/dev/null
wait $wm 2>/dev/null
exit $status
