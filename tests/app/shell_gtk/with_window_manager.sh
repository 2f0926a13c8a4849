#!/bin/sh
# Runs a command on the current display with a window manager, as people
# have one: moving, maximising and activating windows go through it.
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
i=0
while [ $i -lt 200 ] && ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  sleep 0.05
  i=$((i + 1))
done
"$@"
status=$?
kill $wm 2>/dev/null
wait $wm 2>/dev/null
exit $status
