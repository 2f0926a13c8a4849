#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpora (corpus/<target>/seed-*).

The seeds are the forms each parser meets in normal use, written from the
protocols' documentation or taken from the captured bytes in tests/ios/captures.
Run again after changing this file; files the fuzzer found and that were kept
as regression inputs (corpus/<target>/found-*) are left alone.
"""
import json
import plistlib
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
CAPTURES = HERE.parent / "ios" / "captures"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / f"seed-{name}").write_bytes(data)


def capture(name):
    return (CAPTURES / name).read_bytes()


# ---- JSON lines: the worker's events and the application's commands ----
def json_lines():
    write("json_lines", "events", "\n".join([
        '{"event": "ready", "udid": "SIM-0001", "ios": "17.4.1"}',
        '{"event": "status", "battery": 81, "charging": true, "name": "Deniz\'in iPhone\'u"}',
        '{"event": "error", "code": "tunnel_failed", "message": "tünel açılamadı"}',
        '',
        '   {"op": "set", "lat": 41.0082376, "lon": 28.9783589}  ',
        'not json',
        '{"op": "clear"}',
    ]) + "\n")
    write("json_lines", "commands", '{"cmd": "set", "lat": -33.8688, "lon": 151.2093}\r\n'
          '{"cmd": "quit"}\n{"cmd": "name", "text": "\\u0130stanbul \\ud83d\\ude00"}')
    write("json_lines", "numbers",
          '[0, -0, -0.0, 1e-7, 1.5e16, 18446744073709551615, -9223372036854775808, '
          '123456789012345678901234567890, 0.1, 5e-324, 1.7976931348623157e308]\n')
    write("json_lines", "nested", "[" * 40 + "{}" + "]" * 40 + "\n" + '{"a": {"b": [null, true, false, "x"]}}')


# ---- GPX files ----
def gpx(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">'
            + body + "</gpx>\n")


def gpx_files():
    write("gpx", "track", gpx('<trk><name>Sabah</name><trkseg>'
                              '<trkpt lat="41.0082" lon="28.9784"><ele>10</ele>'
                              '<time>2024-01-01T00:00:00Z</time></trkpt>'
                              '<trkpt lat="+41.01" lon="-28.97"/></trkseg></trk>'))
    write("gpx", "route-and-waypoints", gpx('<wpt lat="1" lon="1"/><rte><rtept lat="2" lon="2"/>'
                                            '<rtept lat=" 3.5 " lon="3e2"/></rte>'))
    write("gpx", "prefixed", '\ufeff<?xml version="1.0"?><g:gpx xmlns:g="http://www.topografix.com/GPX/1/0">'
          '<g:trk><g:name><![CDATA[Kıyı]]> yolu</g:name><g:trkseg><g:trkpt lat="0" lon="-0"/>'
          '</g:trkseg></g:trk></g:gpx>')
    write("gpx", "waypoints", gpx('<wpt lat="41.1" lon="29.1"><name>Ev &amp; iş &#x130;</name></wpt>'
                                  '<wpt lat="41.2" lon="29.2"/>'))


# ---- map service answers ----
def map_answers():
    feature = lambda props, coords="[28.9662187, 41.0091982]": (
        '{"type": "Feature", "geometry": {"type": "Point", "coordinates": ' + coords +
        '}, "properties": ' + props + '}')
    write("map_answers", "photon", '{"type": "FeatureCollection", "features": [' + ", ".join([
        feature('{"name": "Istanbul", "city": "Istanbul", "state": "Istanbul", "country": "Turkey", '
                '"osm_value": "city"}'),
        feature('{"street": "Bağdat Caddesi", "housenumber": "12", "district": "Kadıköy", '
                '"city": "Istanbul", "country": "Turkey", "type": "house"}', "[29.0, 41.0]"),
        feature('{"housenumber": "7", "city": "Izmir", "name": null}'),
    ]) + ']}')
    write("map_answers", "nominatim", '{"place_id": 1, "lat": "41.0", "lon": "29.0", '
          '"display_name": "Moda, Kadıköy, İstanbul, Türkiye", "address": {"road": "Moda"}}')
    write("map_answers", "osrm", json.dumps({
        "code": "Ok",
        "routes": [{
            "geometry": {"type": "LineString",
                         "coordinates": [[28.97, 41.0], [28.98, 41.01], [28.99, 41.02]]},
            "legs": [{"annotation": {"speed": [12.5, 8]}}, {"annotation": None}],
            "distance": 1234.5, "duration": 100}],
        "waypoints": []}))
    write("map_answers", "osrm-no-route", '{"code": "NoRoute", "message": "Impossible route", "routes": []}')


# ---- XPC messages ----
def xpc():
    for name in ["xpc_dict.bin", "xpc_empty_dict.bin", "netimobiledevice_XpcMessage.bin"]:
        write("xpc", name.replace(".bin", ""), capture(name))


# ---- HTTP/2 from the phone during discovery ----
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def http2():
    settings = frame(4, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 1048576))
    messages = capture("netimobiledevice_XpcMessage.bin")
    # The phone's answers: its SETTINGS, our SETTINGS acknowledged, a window
    # update, empty HEADERS, then the captured messages on the root stream in
    # two DATA frames (one padded), a PING among them.
    half = len(messages) // 2
    padded = bytes([4]) + messages[half:] + b"\0" * 4
    write("http2", "discovery", b"".join([
        settings, frame(4, 1, 0), frame(8, 0, 0, struct.pack(">I", 983041)),
        frame(1, 4, 1), frame(1, 4, 3),
        frame(0, 0, 3, messages[:24]),
        frame(0, 0, 1, messages[:half]),
        frame(6, 0, 0, b"12345678"),
        frame(0, 8, 1, padded)]))
    write("http2", "windows", b"".join([
        frame(4, 0, 0, struct.pack(">HI", 4, 10)),
        frame(0, 0, 1, b"\x92\x0b\xb0\x29"),
        frame(8, 0, 1, struct.pack(">I", 20000)), frame(8, 0, 0, struct.pack(">I", 70000)),
        frame(0, 1, 1, b"x"),
        frame(4, 0, 0, struct.pack(">HI", 4, 70000)),
        frame(0, 0, 5, b"y")]))
    write("http2", "goaway", settings + frame(7, 0, 0, struct.pack(">II", 0, 2) + b"bye"))
    write("http2", "rst", settings + frame(3, 0, 1, struct.pack(">I", 8)))


# ---- CoreDeviceProxy: handshake response, then IPv6 packets ----
def ipv6(payload, next_header=6):
    return (bytes([0x60, 0, 0, 0]) + struct.pack(">H", len(payload)) + bytes([next_header, 64])
            + bytes(15) + b"\x01" + bytes(15) + b"\x02" + payload)


def cdtunnel():
    response = json.dumps({
        "type": "serverHandshakeResponse",
        "clientParameters": {"address": "fd7b:e5b:6f53::2", "netmask": "ffff:ffff:ffff:ffff::",
                             "mtu": 16000},
        "serverAddress": "fd7b:e5b:6f53::1", "serverRSDPort": 58783}).encode()
    head = b"CDTunnel" + struct.pack(">H", len(response)) + response
    write("cdtunnel", "handshake-and-packets", head + ipv6(b"\x00" * 20) + ipv6(b"") + ipv6(b"abc" * 100))
    small = json.dumps({"clientParameters": {"address": "::2", "mtu": 1280},
                        "serverAddress": "::1", "serverRSDPort": 1}).encode()
    write("cdtunnel", "small-mtu", b"CDTunnel" + struct.pack(">H", len(small)) + small + ipv6(b"z" * 1240))


# ---- DTX messages and keyed archives ----
def dtx_messages(data):
    """Whole messages (header and body) of a capture, fragments as they are."""
    at = 0
    while at + 32 <= len(data):
        magic, hlen, index, count, length = struct.unpack_from("<IIHHI", data, at)
        n = 0 if (index == 0 and count > 1) else length
        yield data[at:at + 32 + n]
        at += 32 + n


def archives_of(message):
    """The archived objects of one unfragmented message: aux bytes and payload."""
    header, body = message[:32], message[32:]
    index, count = struct.unpack_from("<HH", header, 8)
    if count != 1 or len(body) < 16:
        return []
    _, aux_len, total, _ = struct.unpack_from("<IIII", body, 0)
    aux = body[16:16 + aux_len]
    out = []
    payload = body[16 + aux_len:]
    if payload.startswith(b"bplist00"):
        out.append(payload)
    at = 16
    while at + 4 <= len(aux):
        kind = struct.unpack_from("<I", aux, at)[0]
        at += 4
        if kind in (1, 2):
            size = struct.unpack_from("<I", aux, at)[0]
            value = aux[at + 4:at + 4 + size]
            if value.startswith(b"bplist00"):
                out.append(value)
            at += 4 + size
        elif kind == 3:
            at += 4
        elif kind in (6, 9):
            at += 8
        elif kind == 10:
            pass
        else:
            break
    return out


def fragmented(message, piece):
    """The message cut into a header-only first fragment and pieces of `piece` bytes."""
    header, body = message[:32], bytearray(message[32:])
    magic, hlen, _, _, _, ident, conv, chan, reply = struct.unpack("<IIHHIIIiI", header)
    chunks = [body[i:i + piece] for i in range(0, len(body), piece)]
    count = len(chunks) + 1
    out = struct.pack("<IIHHIIIiI", magic, hlen, 0, count, len(body), ident, conv, chan, reply)
    for i, chunk in enumerate(chunks, 1):
        out += struct.pack("<IIHHIIIiI", magic, hlen, i, count, len(chunk), ident, conv, chan, reply)
        out += chunk
    return out


def dtx():
    for name in ["conn-in2.dump", "conn-out2.dump", "nsnull.bin", "notifyOfPublishedCapabilites",
                 "requestChannelWithCodeIdentifier.bin"]:
        write("dtx", name.replace(".bin", "").replace(".dump", ""), capture(name))
    # The captured fragmented message is 80 KB: the same reassembly in a
    # small seed, a captured message cut into 100-byte fragments.
    write("dtx", "fragmented", fragmented(capture("notifyOfPublishedCapabilites"), 100))
    seen = set()
    n = 0
    for name in ["conn-in2.dump", "nsnull.bin", "notifyOfPublishedCapabilites",
                 "requestChannelWithCodeIdentifier.bin"]:
        for message in dtx_messages(capture(name)):
            for archive in archives_of(message):
                if archive not in seen and len(archive) <= 4096:
                    seen.add(archive)
                    n += 1
                    write("keyed_archive", f"captured-{n}", archive)


# ---- lockdown plists ----
def lockdown_plist():
    values = {
        "DeviceName": "Deniz'in iPhone'u", "ProductVersion": "17.4.1", "ProductType": "iPhone15,2",
        "UniqueChipID": 7125711553429550, "HasSEP": True, "BatteryLevel": 0.81,
        "CarrierBundleInfoArray": [{"MCC": "286", "MNC": "01",
                                    "CFBundleIdentifier": "com.apple.Turkcell_tr"}],
        "WiFiAddress": b"\x90\xe1\x7b\x21\x7b\x84", "Negative": -5,
    }
    write("lockdown_plist", "values.xml", plistlib.dumps(values, fmt=plistlib.FMT_XML))
    write("lockdown_plist", "values.bin", plistlib.dumps(values, fmt=plistlib.FMT_BINARY))
    write("lockdown_plist", "amfi.bin", plistlib.dumps({"DeveloperModeStatus": True},
                                                       fmt=plistlib.FMT_BINARY))

    def prefixed(d, fmt=plistlib.FMT_XML):
        body = plistlib.dumps(d, fmt=fmt)
        return struct.pack(">I", len(body)) + body
    write("lockdown_plist", "checkin", prefixed({"Request": "RSDCheckin"})
          + prefixed({"Request": "StartService"}, plistlib.FMT_BINARY))
    write("lockdown_plist", "checkin-refused", prefixed({"Request": "RSDCheckin"})
          + prefixed({"Error": "ServiceProhibited"}))


def main():
    json_lines()
    gpx_files()
    map_answers()
    xpc()
    http2()
    cdtunnel()
    dtx()
    lockdown_plist()
    return 0


if __name__ == "__main__":
    sys.exit(main())
