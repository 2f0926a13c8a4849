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
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# Ready once it announces window activation, which the tests rely on (the
# check window alone comes earlier during its start).
i=0
until xprop -root _NET_SUPPORTED 2>/dev/null | grep -q "_NET_ACTIVE_WINDOW"; do
  if [ $i -ge 1200 ] || ! kill -0 $wm 2>/dev/null; then
    echo "with_window_manager: the window manager did not start" >&2
    kill $wm 2>/dev/null
    exit 1
  fi
  sleep 0.05
  i=$((i + 1))
done
"$@"
status=$?
kill $wm 2>/dev/null
wait $wm 2>/dev/null
exit $status
