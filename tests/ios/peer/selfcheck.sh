#!/usr/bin/env bash
# Checks the phone-side peer with Debian's own libimobiledevice tools
# (libimobiledevice-utils): every case starts a fresh peer in its own temporary
# folder, drives it with the tools and reads the event log. Prints
# "N passed, N failed" and exits non-zero on any failure; the folder of a
# failed run is kept and named.
set -u

HERE="$(cd "$(dirname "$0")" && pwd)"
# Debian's interpreter first: the peer is written for its python3-cryptography.
PYTHON="${PYTHON:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3 )}"
WORK="$(mktemp -d /tmp/phone-peer-check.XXXXXX)"
PASSED=0
FAILED=0
PEER_PID=""
UDID="00008030-001A2B3C4D5E6F70"

for tool in idevice_id idevicepair ideviceinfo idevicesetlocation ideviceimagemounter idevicename; do
    command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install libimobiledevice-utils)"; exit 2; }
done

pass() { PASSED=$((PASSED + 1)); echo "ok   $1"; }
fail() { FAILED=$((FAILED + 1)); echo "FAIL $1"; [ $# -gt 1 ] && echo "     $2"; }

# start_peer <case name> <config JSON>: runs the peer, waits for READY.
start_peer() {
    CASE="$WORK/$1"
    mkdir -p "$CASE"
    printf '%s\n' "$2" >"$CASE/config.json"
    mkfifo "$CASE/ready"
    "$PYTHON" "$HERE/phone_peer.py" --config "$CASE/config.json" --dir "$CASE" \
        >"$CASE/ready" 2>"$CASE/peer.err" &
    PEER_PID=$!
    local line=""
    if ! read -r -t 30 line <"$CASE/ready" || [ "$line" != "READY" ]; then
        fail "$1: peer did not print READY" "$(cat "$CASE/peer.err")"
        kill "$PEER_PID" 2>/dev/null
        wait "$PEER_PID" 2>/dev/null
        PEER_PID=""
        return 1
    fi
    export USBMUXD_SOCKET_ADDRESS="UNIX:$CASE/mux.sock"
    EVENTS="$CASE/events.jsonl"
}

stop_peer() {
    [ -n "$PEER_PID" ] || return 0
    kill -TERM "$PEER_PID"
    wait "$PEER_PID"
    local rc=$?
    PEER_PID=""
    if [ "$rc" -ne 0 ] || [ -e "$CASE/mux.sock" ]; then
        fail "$(basename "$CASE"): clean end on SIGTERM" "exit $rc, mux.sock left: $([ -e "$CASE/mux.sock" ] && echo yes || echo no)"
    fi
}
trap 'stop_peer >/dev/null 2>&1' EXIT

# has_event <label> <exact JSON line>: the peer logs from its own threads, so
# the line may land just after the tool has returned; it has 10 s to come.
has_event() {
    local tries=0
    until grep -qxF -- "$2" "$EVENTS"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            fail "$1" "no line $2 in $EVENTS"
            return
        fi
        sleep 0.1
    done
    pass "$1"
}
lacks_event() {
    if grep -qF -- "$2" "$EVENTS"; then fail "$1" "unexpected $2 in $EVENTS"; else pass "$1"; fi
}
# expect <label> <wanted text in output> <command...>
expect() {
    local label="$1" wanted="$2"
    shift 2
    local out
    out="$(timeout 30 "$@" 2>&1)"
    if [[ "$out" == *"$wanted"* ]]; then pass "$label"; else fail "$label" "$* gave: $out"; fi
}
count_events() { grep -cxF -- "$1" "$EVENTS"; }

# Fake Developer image files; the peer only hashes them.
head -c 300000 /dev/urandom >"$WORK/DeveloperDiskImage.dmg"
head -c 128 /dev/urandom >"$WORK/DeveloperDiskImage.dmg.signature"
DMG_SHA=$(sha256sum "$WORK/DeveloperDiskImage.dmg" | cut -d' ' -f1)
SIG_SHA=$(sha256sum "$WORK/DeveloperDiskImage.dmg.signature" | cut -d' ' -f1)

# ----- listing: USB and Wi-Fi entries ---------------------------------------
if start_peer listing '{"extra_devices": [{"udid": "00008101-000A11112222333E", "connection": "USB"},
                                          {"udid": "00008110-000B44445555666F", "connection": "Network"}]}'; then
    usb="$(idevice_id -l)"
    net="$(idevice_id -n)"
    [ "$usb" = "$(printf '%s\n%s' "$UDID" 00008101-000A11112222333E)" ] && pass "listing: USB" || fail "listing: USB" "$usb"
    [ "$net" = "00008110-000B44445555666F" ] && pass "listing: network" || fail "listing: network" "$net"
    has_event "listing: logged" '{"event": "mux", "message": "ListDevices"}'
    stop_peer
fi

# ----- iOS 16: pending twice, then accepted; values; image; location ---------
if start_peer ios16 '{"pairing": {"pending": 2, "then": "accept"}, "domains": {"com.apple.mobile.battery": {"BatteryCurrentCapacity": 57}}}'; then
    outputs=""
    for _ in 1 2 3 4; do
        out="$(timeout 30 idevicepair pair 2>&1)" && break
        outputs+="$out"$'\n'
    done
    [[ "$out" == SUCCESS* ]] && pass "pairing: accepted after retries" || fail "pairing: accepted after retries" "$out"
    [[ "$outputs" == *"accept the trust dialog"* ]] && pass "pairing: pending shown" || fail "pairing: pending shown" "$outputs"
    [ "$(count_events '{"event": "pair", "outcome": "pending"}')" = 2 ] && pass "pairing: two pending logged" || fail "pairing: two pending logged"
    has_event "pairing: accepted logged" '{"event": "pair", "outcome": "accepted"}'
    has_event "pairing: record saved" '{"event": "pair_record_saved"}'

    expect "version" "16.7" ideviceinfo -k ProductVersion
    has_event "version: TLS 1.3 session" '{"event": "session", "tls": "TLSv1.3"}'
    has_event "version: GetValue logged" '{"event": "lockdown", "request": "GetValue", "key": "ProductVersion"}'
    expect "domain read" "57" ideviceinfo -q com.apple.mobile.battery -k BatteryCurrentCapacity
    has_event "domain read: logged" '{"event": "lockdown", "request": "GetValue", "key": "BatteryCurrentCapacity", "domain": "com.apple.mobile.battery"}'
    expect "device name" "Test iPhone" idevicename
    expect "no image: location refused" "developer disk image" idevicesetlocation -- 37.774900 -122.419400

    expect "image: upload and mount" "Status: Complete" ideviceimagemounter "$WORK/DeveloperDiskImage.dmg" "$WORK/DeveloperDiskImage.dmg.signature"
    has_event "image: ReceiveBytes" '{"event": "image", "command": "ReceiveBytes"}'
    has_event "image: bytes" "{\"event\": \"image_bytes\", \"size\": 300000, \"sha256\": \"$DMG_SHA\"}"
    has_event "image: mounted" "{\"event\": \"image_mounted\", \"signature_sha256\": \"$SIG_SHA\", \"path\": \"/private/var/mobile/Media/PublicStaging/staging.dimage\"}"
    has_event "image: Hangup" '{"event": "image", "command": "Hangup"}'
    expect "image: already mounted" "ImageMountFailed" ideviceimagemounter "$WORK/DeveloperDiskImage.dmg" "$WORK/DeveloperDiskImage.dmg.signature"
    expect "image: lookup lists it" "ImageSignature" ideviceimagemounter -l

    timeout 30 idevicesetlocation -- 37.774900 -122.419400 >/dev/null 2>&1
    has_event "location: set bytes" '{"event": "location_set", "lat": "37.774900", "lon": "-122.419400", "hex": "000000000000000933372e3737343930300000000b2d3132322e343139343030"}'
    has_event "location: service opened" '{"event": "service", "name": "com.apple.dt.simulatelocation"}'
    timeout 30 idevicesetlocation reset >/dev/null 2>&1
    has_event "location: clear" '{"event": "location_clear", "hex": "00000001"}'
    lacks_event "location: nothing malformed" '"location_bad"'
    stop_peer
fi

# ----- refusals: denied, passcode ---------------------------------------------
if start_peer denied '{"pairing": {"then": "deny"}}'; then
    expect "denied: -18" "(-18)" ideviceinfo -k ProductVersion
    has_event "denied: logged" '{"event": "pair", "outcome": "denied"}'
    lacks_event "denied: nothing saved" '"pair_record_saved"'
    stop_peer
fi
if start_peer passcode '{"pairing": {"then": "passcode"}}'; then
    expect "passcode: -17" "(-17)" ideviceinfo -k ProductVersion
    has_event "passcode: logged" '{"event": "pair", "outcome": "passcode"}'
    stop_peer
fi

# ----- an old phone: TLS 1.0; an existing pair record --------------------------
if start_peer ios9 '{"version": "9.3", "paired": true}'; then
    expect "iOS 9: version" "9.3" ideviceinfo -k ProductVersion
    has_event "iOS 9: TLS 1.0 session" '{"event": "session", "tls": "TLSv1"}'
    lacks_event "iOS 9: no pairing needed" '"event": "pair"'
    stop_peer
fi

# ----- Wi-Fi phone: direct TCP to 127.0.0.1:62078 and service ports -------------
if start_peer wifi '{"connection": "Network", "paired": true, "image_mounted": true}'; then
    expect "Wi-Fi: listed" "$UDID" idevice_id -n
    expect "Wi-Fi: version" "16.7" ideviceinfo -n -k ProductVersion
    timeout 30 idevicesetlocation -n -- 41.008238 28.978359 >/dev/null 2>&1
    has_event "Wi-Fi: set" '{"event": "location_set", "lat": "41.008238", "lon": "28.978359", "hex": "000000000000000934312e3030383233380000000932382e393738333539"}'
    lacks_event "Wi-Fi: no mux Connect" '"Connect"'
    stop_peer
fi

# ----- faults: missing service, mount refused, unplugged -------------------------
if start_peer faults '{"paired": true, "mount_error": "DeviceLocked", "services_missing": ["com.apple.dt.simulatelocation"]}'; then
    expect "mount error" "DeviceLocked" ideviceimagemounter "$WORK/DeveloperDiskImage.dmg" "$WORK/DeveloperDiskImage.dmg.signature"
    expect "missing service" "developer disk image" idevicesetlocation -- 1.0 2.0
    has_event "missing service: asked" '{"event": "lockdown", "request": "StartService"}'
    stop_peer
fi
if start_peer unplug '{"paired": true, "image_mounted": true, "unplug_after_sets": 1}'; then
    timeout 30 idevicesetlocation -- 10.5 20.5 >/dev/null 2>&1
    has_event "unplug: logged" '{"event": "unplugged"}'
    [ -z "$(idevice_id -l)" ] && pass "unplug: listed no more" || fail "unplug: listed no more"
    expect "unplug: tools see no device" "No device found" ideviceinfo -k ProductVersion
    stop_peer
fi

# ----- what no tool does: AMFI reveal, Developer Mode query, bad location bytes -----
# probe <label> <wanted JSON fragment> <probe arguments...>
probe() {
    local label="$1" wanted="$2"
    shift 2
    local out
    out="$(timeout 30 "$PYTHON" "$HERE/probe.py" "$CASE/mux.sock" "$@" 2>&1)"
    if [[ "$out" == *"$wanted"* ]]; then pass "$label"; else fail "$label" "probe $* gave: $out"; fi
}
if start_peer devmode '{"developer_mode": false, "image_mounted": true}'; then
    probe "AMFI: reveal answered" '"reply": {"success": true}' amfi
    has_event "AMFI: action 0 logged" '{"event": "amfi", "action": 0}'
    probe "Developer Mode: mounter query" '"reply": {"DeveloperModeStatus": false}' devmode
    has_event "Developer Mode: query logged" '{"event": "image", "command": "QueryDeveloperModeStatus"}'
    expect "Developer Mode: amfi domain" "false" ideviceinfo -q com.apple.security.mac.amfi -k DeveloperModeStatus
    # Each row: bytes sent (then "half" when the client stops sending), and
    # the hex the peer must log as malformed.
    while read -r label bytes how logged; do
        probe "bad location: $label closes" '"closed": true' badlocation "$bytes" "$how"
        has_event "bad location: $label logged" "{\"event\": \"location_bad\", \"hex\": \"$logged\"}"
    done <<'ROWS'
unknown-action 00000002 - 00000002
decimal-comma 000000000000000933372c3737343930300000000b2d3132322c343139343030 - 000000000000000933372c373734393030
truncated 0000000000000003312e30 half 0000000000000003312e30
huge-length 0000000000100000 - 0000000000100000
ROWS
    lacks_event "bad location: none taken as a set" '"location_set"'
    probe "iOS 16: TLS 1.0 refused" '"handshake": "refused"' tls10
    grep -qF '{"event": "tls_error", "where": "session"' "$EVENTS" && pass "iOS 16: TLS 1.0 logged" || fail "iOS 16: TLS 1.0 logged"
    stop_peer
fi
if start_peer unplug-live '{"image_mounted": true, "unplug_after_sets": 1}'; then
    probe "unplug: Listen sees Detached, streams dropped, Connect refused" \
        '{"attached": "Attached", "closed": true, "connect": 2, "event": {"DeviceID": 1, "MessageType": "Detached"}, "listen": 0}' unplug
    stop_peer
fi

echo "$PASSED passed, $FAILED failed"
if [ "$FAILED" -eq 0 ]; then rm -rf "$WORK"; else echo "kept $WORK"; exit 1; fi
