#!/usr/bin/env bash
# The Windows installer under Wine, headless, in a Wine prefix of its own (so
# that the tests beside it in the build's prefix see nothing of it):
#   installer_test.sh <wine-run> <Yolvara-Setup.exe> <work folder> <selftest pattern file>
# A silent install into the default per-user folder, the installed program's
# self-test, an upgrade in place, a refusal while Yolvara runs, a silent
# uninstall that keeps the user's data, and an install into a folder of the
# user's choosing that a later upgrade keeps. The work folder stays for a look
# and is made anew by the next run.
set -euo pipefail

if [ "$#" -ne 4 ]; then
  echo "usage: installer_test.sh <wine-run> <setup.exe> <work folder> <selftest pattern file>" >&2
  exit 2
fi
wine_run=$1
setup=$2
work=$3
selftest_pattern=$4
here=$(cd "$(dirname "$0")" && pwd)

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*" >&2
  echo "(work folder kept: $work)" >&2
  exit 1
}

wineserver=wineserver
[ -x /usr/lib/wine/wineserver64 ] && wineserver=/usr/lib/wine/wineserver64
prefix=$work/wine
# A server of an earlier run may still be waiting out its last seconds.
[ -d "$prefix" ] && WINEPREFIX=$prefix "$wineserver" -w || true
rm -rf "$work"
mkdir -p "$work"

# wine <program> [arguments...]: runs it in this test's prefix. Wine's
# long-lived processes (its server, its desktop) start with the first program
# and inherit its descriptors: none of them gets this script's standard error
# or any other descriptor that the test's runner waits on.
wine() { "$wine_run" "$prefix" "$@" </dev/null 2>>"$work/wine-errors.txt" 3>&- 7>&-; }
# to_windows <unix path>: the path as Wine's Z: drive shows it.
to_windows() { printf 'Z:%s' "${1//\//\\}"; }

step "making the Wine prefix"
wine cmd /c exit >/dev/null

user=$(find "$prefix/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public -printf '%f\n' | head -n 1)
[ -n "$user" ] || fail "no user folder in $prefix/drive_c/users"
home=$prefix/drive_c/users/$user
home_windows="C:\\users\\$user"
default_dir=$home/AppData/Local/Programs/Yolvara
default_windows="$home_windows\\AppData\\Local\\Programs\\Yolvara"
shortcut="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Yolvara.lnk"
data_file=$home/AppData/Roaming/Yolvara/keep-me.txt
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Yolvara'

# The phone maker's device service is absent here, so every install takes the
# path that offers its store page: a handler for the store's links records
# any opening, and a silent install must open nothing.
opened=$work/store-link-opened.txt
wine reg add 'HKCR\ms-windows-store' /v "URL Protocol" /d "" /f >/dev/null
wine reg add 'HKCR\ms-windows-store\shell\open\command' /ve /f \
  /d "C:\\windows\\system32\\cmd.exe /c echo %1> $(to_windows "$opened")" >/dev/null

# install [arguments...]: the silent installer; its exit status is $status.
install() {
  status=0
  wine "$setup" /S "$@" >/dev/null || status=$?
}

# uninstall <installed folder, Windows form>: runs the folder's uninstaller as
# the system does, but from a copy outside the folder and told where the
# program is (_?=), so that it runs in this process and is waited for (the
# uninstaller started in place copies itself away and returns at once).
uninstall() {
  local unix_dir=$1 windows_dir=$2 copy=$work/uninstall-copy.exe
  cp "$unix_dir/Uninstall.exe" "$copy"
  status=0
  wine "$copy" /S "_?=$windows_dir" >/dev/null || status=$?
  rm -f "$copy"
}

# The uninstall key as a .reg text (UTF-8), empty when the key is missing.
uninstall_key_text() {
  rm -f "$work/key.reg"
  if wine reg export "$uninstall_key" "$(to_windows "$work/key.reg")" /y >/dev/null; then
    iconv -f UTF-16 -t UTF-8 "$work/key.reg" | tr -d '\r'
  fi
}

# check_installed <unix folder> <Windows folder>: the program's files, the
# shortcut to it, and its uninstall key.
check_installed() {
  local dir=$1 windows=$2
  for file in yolvara.exe Uninstall.exe ui/index.html ui/bridge.js ui/assets/icon.ico \
    ui/vendor/leaflet/leaflet.js licenses/index.txt licenses/Yolvara.txt licenses/OpenSSL.txt \
    licenses/libimobiledevice.txt licenses/cpp-httplib.txt licenses/Leaflet.txt; do
    [ -f "$dir/$file" ] || fail "$dir/$file was not installed"
  done
  [ -f "$shortcut" ] || fail "no Start-menu shortcut: $shortcut"
  # The shortcut holds its target's path in UTF-16.
  python3 - "$shortcut" "$windows\\yolvara.exe" <<'EOF' || fail "the shortcut does not point to $windows\\yolvara.exe"
import sys
sys.exit(0 if sys.argv[2].encode("utf-16-le") in open(sys.argv[1], "rb").read() else 1)
EOF
  local key escaped size_kb
  key=$(uninstall_key_text)
  [ -n "$key" ] || fail "no uninstall key $uninstall_key"
  escaped=${windows//\\/\\\\}
  for line in '"DisplayName"="Yolvara"' '"DisplayVersion"="1.0.0"' '"Publisher"="Yolvara"' \
    "\"DisplayIcon\"=\"$escaped\\\\yolvara.exe,0\"" \
    "\"InstallLocation\"=\"$escaped\"" \
    "\"UninstallString\"=\"\\\"$escaped\\\\Uninstall.exe\\\"\"" \
    "\"QuietUninstallString\"=\"\\\"$escaped\\\\Uninstall.exe\\\" /S\"" \
    '"NoModify"=dword:00000001' '"NoRepair"=dword:00000001'; do
    grep -qxF -- "$line" <<<"$key" || fail "the uninstall key lacks $line; it holds:
$key"
  done
  # EstimatedSize is in KiB: at least the executable's size.
  size_kb=$(sed -n 's/^"EstimatedSize"=dword:\([0-9a-f]*\)$/\1/p' <<<"$key")
  [ -n "$size_kb" ] || fail "the uninstall key has no EstimatedSize"
  (($((16#$size_kb)) * 1024 >= $(stat -c %s "$dir/yolvara.exe"))) ||
    fail "EstimatedSize $((16#$size_kb)) KiB is less than the executable"
}

# check_removed <unix folder>: nothing of the program is left.
check_removed() {
  [ ! -e "$1" ] || fail "the uninstall left $1 behind: $(find "$1" | head -n 5)"
  [ ! -e "$shortcut" ] || fail "the uninstall left the shortcut behind"
  [ -z "$(uninstall_key_text)" ] || fail "the uninstall left the key $uninstall_key behind"
}

step "silent install into the default per-user folder"
install
[ "$status" -eq 0 ] || fail "the silent install exited with $status"
check_installed "$default_dir" "$default_windows"

step "the installed program's self-test"
selftest_status=0
wine "$default_windows\\yolvara.exe" --selftest >"$work/selftest.txt" || selftest_status=$?
cmake -DOUTPUT="$work/selftest.txt" -DPATTERN="$selftest_pattern" -P "$here/match_output.cmake" ||
  fail "the installed yolvara.exe --selftest (status $selftest_status) printed other lines than the built one's test expects"

step "installing again upgrades in place"
echo stale >"$default_dir/ui/stale-page-file.js"
echo stale >"$default_dir/licenses/Stale.txt"
install
[ "$status" -eq 0 ] || fail "installing over the installed program exited with $status"
[ ! -e "$default_dir/ui/stale-page-file.js" ] || fail "a file of the old page survived the upgrade"
[ ! -e "$default_dir/licenses/Stale.txt" ] || fail "an old licence file survived the upgrade"
check_installed "$default_dir" "$default_windows"

step "while Yolvara runs, install and uninstall refuse and change nothing"
echo '{"devices": [{"udid": "SIM-INSTALLER"}]}' >"$work/phones.json"
mkfifo "$work/worker-input"
YOLVARA_DEVICE_SIMULATOR=$(to_windows "$work/phones.json") \
  "$wine_run" "$prefix" "$default_windows\\yolvara.exe" --worker SIM-INSTALLER \
  <"$work/worker-input" >"$work/worker-output.txt" 2>/dev/null 3>&- &
worker_pid=$!
exec 7>"$work/worker-input"
stop_worker() {
  if [ -n "${worker_pid:-}" ]; then
    echo '{"cmd": "quit"}' >&7 || true
    exec 7>&-
    wait "$worker_pid" || true
    worker_pid=
  fi
}
trap stop_worker EXIT
for _ in $(seq 1 600); do
  grep -q '"event": "ready"' "$work/worker-output.txt" && break
  kill -0 "$worker_pid" 2>/dev/null || fail "the installed worker ended early: $(cat "$work/worker-output.txt")"
  sleep 0.1
done
grep -q '"event": "ready"' "$work/worker-output.txt" || fail "the installed worker did not get ready in 60 s"
echo stale >"$default_dir/ui/stale-page-file.js"
install
[ "$status" -eq 2 ] || fail "installing over a running Yolvara exited with $status, not 2 (stopped)"
[ -f "$default_dir/ui/stale-page-file.js" ] && [ -f "$default_dir/ui/index.html" ] ||
  fail "the refused install changed the installed files"
uninstall "$default_dir" "$default_windows"
[ "$status" -eq 2 ] || fail "uninstalling a running Yolvara exited with $status, not 2 (stopped)"
check_installed "$default_dir" "$default_windows"
stop_worker
trap - EXIT

step "silent uninstall keeps the user's data"
mkdir -p "$(dirname "$data_file")"
echo "the user's own" >"$data_file"
uninstall "$default_dir" "$default_windows"
[ "$status" -eq 0 ] || fail "the silent uninstall exited with $status"
check_removed "$default_dir"
[ "$(cat "$data_file")" = "the user's own" ] || fail "the uninstall touched $data_file"

step "an install into a chosen folder is upgraded there"
# No space in it: Wine would quote the argument, and the installer takes /D=
# only unquoted.
chosen_dir="$prefix/drive_c/Programlar/YolvaraÖzel"
chosen_windows='C:\Programlar\YolvaraÖzel'
install "/D=$chosen_windows"
[ "$status" -eq 0 ] || fail "the install into $chosen_windows exited with $status"
check_installed "$chosen_dir" "$chosen_windows"
install
[ "$status" -eq 0 ] || fail "the upgrade of $chosen_windows exited with $status"
check_installed "$chosen_dir" "$chosen_windows"
[ ! -e "$default_dir" ] || fail "the upgrade installed into the default folder, not where the program is"
uninstall "$chosen_dir" "$chosen_windows"
[ "$status" -eq 0 ] || fail "the uninstall from $chosen_windows exited with $status"
check_removed "$chosen_dir"

[ ! -e "$opened" ] || fail "a silent install opened the store page: $(cat "$opened")"
echo "installer under Wine: all steps passed"
