#!/usr/bin/env bash
# The Windows installer's size and the time of a silent install under Wine:
# each round installs into the default per-user folder of a Wine prefix of
# this bench's own and uninstalls again (the uninstall is not timed). The
# first round also pays for Wine's first start of the installer, so the
# median is the figure to quote.
# Usage (from the repository, after the Windows build):
#   bench/installer_bench.sh [build-windows/Yolvara-Setup-1.0.0.exe] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
setup=$(realpath "${1:-build-windows/Yolvara-Setup-1.0.0.exe}")
rounds=${2:-5}
[ -f "$setup" ] || { echo "no installer at $setup: build the windows preset first" >&2; exit 1; }

work=$(mktemp -d)
prefix=$work/wine
wine() { cmake/wine-run "$prefix" "$@" </dev/null >/dev/null 2>>"$work/wine-errors.txt"; }
echo "installer: $setup"
echo "size: $(stat -c %s "$setup") bytes"

start=$(date +%s%N)
wine cmd /c exit
echo "making the Wine prefix: $((($(date +%s%N) - start) / 1000000)) ms (not part of the figures)"
user=$(find "$prefix/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public -printf '%f\n' | head -n 1)
dir_windows="C:\\users\\$user\\AppData\\Local\\Programs\\Yolvara"
dir=$prefix/drive_c/users/$user/AppData/Local/Programs/Yolvara

times=()
for round in $(seq 1 "$rounds"); do
  start=$(date +%s%N)
  wine "$setup" /S
  ms=$((($(date +%s%N) - start) / 1000000))
  [ -f "$dir/yolvara.exe" ] || { echo "round $round: nothing installed" >&2; exit 1; }
  times+=("$ms")
  echo "round $round: silent install $ms ms"
  cp "$dir/Uninstall.exe" "$work/uninstall.exe"
  wine "$work/uninstall.exe" /S "_?=$dir_windows"
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "silent install: median $(sed -n "$(((rounds + 1) / 2))p" <<<"$sorted") ms," \
  "min $(head -n 1 <<<"$sorted") ms, max $(tail -n 1 <<<"$sorted") ms over $rounds rounds"
# Wine's server stays half a minute after the last program: the prefix goes
# once it has ended.
wineserver=wineserver
[ -x /usr/lib/wine/wineserver64 ] && wineserver=/usr/lib/wine/wineserver64
WINEPREFIX=$prefix "$wineserver" -w || true
rm -rf "$work"
