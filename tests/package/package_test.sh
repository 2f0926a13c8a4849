#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package from the
# plain build, checked (lintian, AppStream, desktop entry), installed with
# apt-get, its installed program's self-test run, its window opened under Xvfb
# for one teleport on the simulated phone (tests/app/e2e/app_window_test.sh
# pointed at /usr/bin/yolvara), then removed again, also when a step fails.
# apt-get runs as root (through sudo for another user); scripts/test runs
# this as its "package" step.
set -uo pipefail
cd "$(dirname "$0")/../.."
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

passed=0
failed=0
step() {
  local name=$1
  shift
  if "$@"; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAIL: $name"
    failed=$((failed + 1))
  fi
}
# A noisy command, its output shown only when it fails.
quietly() {
  local out
  out=$(mktemp)
  if "$@" >"$out" 2>&1; then
    rm -f "$out"
    return 0
  fi
  cat "$out"
  rm -f "$out"
  return 1
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

built=$(mktemp)
deb=
if scripts/package >"$built" 2>&1; then
  deb=$(tail -n 1 "$built")
else
  cat "$built"
fi
rm -f "$built"
if [ ! -f "$deb" ]; then
  step "scripts/package makes the package" false
  finish
fi
echo "package: $deb ($(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB)"

# Its tags are shown; only errors fail the step.
step "lintian finds no error" lintian --fail-on error "$deb"

# The metadata as installed, read from the package itself.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"; "${as_root[@]}" apt-get remove -y -qq yolvara >/dev/null 2>&1' EXIT
dpkg-deb -x "$deb" "$unpacked"
step "the AppStream metainfo is valid" appstreamcli validate --no-net --pedantic \
  "$unpacked/usr/share/metainfo/app.yolvara.Yolvara.metainfo.xml"
step "the desktop entry is valid" desktop-file-validate \
  "$unpacked/usr/share/applications/app.yolvara.Yolvara.desktop"

step "apt-get installs it" quietly "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y "./$deb"
if ! dpkg-query -W -f='${Status}' yolvara 2>/dev/null | grep -q "install ok installed"; then
  finish
fi
step "the installed self-test passes" quietly timeout 60 /usr/bin/yolvara --selftest
step "the installed application teleports the simulated phone" quietly \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
  tests/app/e2e/app_window_test.sh /usr/bin/yolvara "$PWD/build/package-artefacts"
step "apt-get removes it" quietly "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get remove -y yolvara
step "nothing of it is left in /usr" bash -c '! ls /usr/bin/yolvara /usr/lib/yolvara /usr/share/yolvara 2>/dev/null'
finish
