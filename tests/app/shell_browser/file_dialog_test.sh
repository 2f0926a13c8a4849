#!/bin/sh
# Answers a file dialog of the browser-window shell as a user would, under
# Wine on the display that xvfb-run gives:
#   file_dialog_test.sh <wine-run> <wine prefix> <file_dialog_child.exe> <case>
# Cases: open (the full path of an existing .gpx file typed into the name
# box), save (a folder typed: the suggested name is kept), save-extension (the
# suggested name has no extension: the filter's is added), cancel (Escape).
# The folder is kept when the test fails.
set -eu
wine_run=$1
prefix=$2
child=$3
case=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/yolvara-dialog.XXXXXX")
# Typed text stays ASCII: xdotool types other characters by remapping a key,
# which Wine does not always see in time. Names beyond ASCII come through the
# suggested name instead.
folder="$work/Rotalar 1"
mkdir "$folder"
: >"$folder/Bogaz turu.gpx"
# Wine's drive Z: is the Unix root.
windows_folder="Z:$(printf '%s' "$folder" | tr / '\\')"

fail() {
  echo "FAIL: $*" >&2
  command -v import >/dev/null 2>&1 && import -window root "$work/screen.png" 2>/dev/null
  [ -s "$work/stderr" ] && sed 's/^/child: /' "$work/stderr" >&2
  echo "kept: $work" >&2
  exit 1
}

case $case in
open)
  set -- open "GPX dosyası (*.gpx)"
  title="Dosya aç"
  typed="$windows_folder\\Bogaz turu.gpx"
  expected="path: $windows_folder\\Bogaz turu.gpx"
  ;;
save)
  set -- save "Güzergâh 1.gpx" "GPX dosyası (*.gpx)"
  title="Dosyayı kaydet"
  typed="$windows_folder\\"
  expected="path: $windows_folder\\Güzergâh 1.gpx"
  ;;
save-extension)
  set -- save "rota" "GPX dosyası (*.gpx)"
  title="Dosyayı kaydet"
  typed="$windows_folder\\"
  expected="path: $windows_folder\\rota.gpx"
  ;;
cancel)
  set -- open "GPX dosyası (*.gpx)"
  title="Dosya aç"
  typed=
  expected="cancelled"
  ;;
*)
  echo "unknown case: $case" >&2
  exit 2
  ;;
esac

"$wine_run" "$prefix" "$child" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null &
child_pid=$!
stop_child() {
  kill "$child_pid" 2>/dev/null || true
}
trap stop_child EXIT

# The dialog's own window, once mapped; then the keyboard's focus on it (no
# window manager gives it).
window=$(timeout 60 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1) ||
  fail "no window titled '$title' appeared"
[ -n "$window" ] || fail "no window titled '$title' appeared"
timeout 20 xdotool windowfocus --sync "$window" || fail "the dialog did not take the focus"
if [ -n "$typed" ]; then
  xdotool type --delay 20 "$typed"
  xdotool key Return
else
  xdotool key Escape
fi

waited=0
while kill -0 "$child_pid" 2>/dev/null; do
  [ "$waited" -lt 600 ] || fail "the dialog did not close"
  sleep 0.1
  waited=$((waited + 1))
done
trap - EXIT
status=0
wait "$child_pid" || status=$?
[ "$status" -eq 0 ] || fail "the child ended with status $status"
output=$(cat "$work/stdout")
[ "$output" = "$expected" ] || fail "expected '$expected', the child printed '$output'"
rm -rf "$work"
echo "passed: $case"
