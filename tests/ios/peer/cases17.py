"""The cases of selfcheck17.py: each starts a peer with a configuration,
runs the client side in its own namespace and checks findings and events."""

import json
import os
import socket
import struct
import time

import cases17_dtx
import cases17_image
import cases17_rsd
import probe

CORE_DEVICE_PROXY = "com.apple.internal.devicecompute.CoreDeviceProxy"
V17 = {"version": "17.4"}


def _has(events, **members):
    return any(all(e.get(k) == v for k, v in members.items()) for e in events)


def tunnel_basics(run):
    found, events = run.case("basics", V17, {"do": ["echo", "bulk300000", "closed_port"]})
    run.check("handshake response has every field", found.get("response") == {
        "clientParameters": {"address": "fd00::2", "netmask": "ffff:ffff:ffff:ffff::",
                             "mtu": 1500},
        "serverAddress": "fd00::1", "serverRSDPort": 58783,
        "type": "serverHandshakeResponse"}, found)
    run.check("echo through the tunnel", found.get("echo") == "hello through the tunnel", found)
    run.check("bulk bytes whole and in order", found.get("bulk300000") == [300000, True], found)
    run.check("closed port refused", found.get("closed_port") == "refused", found)
    run.check("events: tunnel mtu and accepts",
              _has(events, event="tunnel", mtu=16000)
              and _has(events, event="tcp_accept", port=50340)
              and _has(events, event="tcp_accept", port=50341), events)


def response_shape(run):
    config = dict(V17, tunnel={"omit": ["clientParameters.netmask", "clientParameters.mtu"],
                               "response_extra": {"padding": "x" * 300}})
    found, _ = run.case("shape", config, {"do": ["echo"]})
    response = found.get("response") or {}
    run.check("response without netmask and mtu, over 256 bytes: tunnel works",
              response.get("clientParameters") == {"address": "fd00::2"}
              and len(json.dumps(response)) > 256
              and found.get("echo") == "hello through the tunnel", found)


def tunnel_tls_and_pieces(run):
    config = dict(V17, tunnel={"ssl": True, "handshake_chunk": 1,
                               "first_packet_with_handshake": True, "mtu": 1400})
    found, events = run.case("tls", config, {"request_chunk": 1, "do": ["icmp", "echo"]})
    run.check("TLS tunnel, one-byte pieces: echo", found.get("echo") == "hello through the tunnel",
              found)
    run.check("granted mtu", (found.get("response") or {}).get("clientParameters", {}).get("mtu")
              == 1400, found)
    run.check("first packet after the handshake answered",
              128 in found.get("icmp_seen", []) and _has(events, event="icmp_echo_reply"),
              (found, events))


def old_phone(run):
    process, folder = run.peer("ios17.0", {"version": "17.0"})
    try:
        try:
            probe.service(folder + "/mux.sock", CORE_DEVICE_PROXY)
            answer = "started"
        except RuntimeError as exc:
            answer = str(exc)
    finally:
        process.terminate()
        process.wait(20)
    run.check("17.0: InvalidService", "'Error': 'InvalidService'" in answer, answer)


def segment_faults(run):
    for name, tunnel in (("drop", {"drop_segment": 3}), ("reorder", {"reorder_segment": 3})):
        found, events = run.case(name, dict(V17, tunnel=tunnel), {"do": ["bulk200000"]})
        run.check("%s segment 3: bulk still whole" % name,
                  found.get("bulk200000") == [200000, True], found)
        event = {"drop": "segment_dropped", "reorder": "segment_reordered"}[name]
        run.check("%s segment 3: event" % name, _has(events, event=event, n=3), events)


def close_mid_answer(run):
    found, events = run.case("close_after", dict(V17, tunnel={"close_after_bytes": 5000}),
                             {"do": ["bulk100000"]})
    run.check("bulk closed after 5000 bytes", found.get("bulk100000") == [5000, True], found)


def bad_streams(run):
    """Requests and packets that end the tunnel, with the reason logged."""
    rows = [
        ("wrong magic", b"CDTunneX" + b"\0\2{}", "magic"),
        ("end mid-handshake", b"CDTunnel\0\x30{\"type\"", "ended in handshake"),
        ("wrong type", _request({"type": "x", "mtu": 1500}), "type"),
        ("mtu missing", _request({"type": "clientHandshakeRequest"}), "mtu"),
        ("version nibble 4", _request() + bytes([0x45]) + bytes(39), "version 4"),
        ("oversize packet", _request() + bytes([0x60, 0, 0, 0, 0x07, 0xD0]) + bytes(34),
         "oversize 2040 > mtu 1500"),
    ]
    process, folder = run.peer("bad_streams", V17)
    try:
        for label, data, reason in rows:
            stream = probe.service(folder + "/mux.sock", CORE_DEVICE_PROXY)
            stream.sendall(data)
            if reason in ("ended in handshake",):
                stream.shutdown(socket.SHUT_WR)
            closed = probe.closed_by_peer(stream)
            stream.close()
            events = _events(folder)
            run.check("tunnel ends on %s" % label,
                      closed and _has(events, event="tunnel_closed", reason=reason),
                      [e for e in events if e.get("event") == "tunnel_closed"])
    finally:
        process.terminate()
        process.wait(20)


def _request(value=None):
    body = json.dumps(value or {"type": "clientHandshakeRequest", "mtu": 1500}).encode()
    return b"CDTunnel" + struct.pack(">H", len(body)) + body


def _events(folder):
    deadline = time.time() + 5
    while True:
        with open(os.path.join(folder, "events.jsonl")) as source:
            events = [json.loads(line) for line in source]
        if events and events[-1].get("event") == "tunnel_closed" or time.time() > deadline:
            return events
        time.sleep(0.05)


def run_all(run):
    tunnel_basics(run)
    response_shape(run)
    tunnel_tls_and_pieces(run)
    old_phone(run)
    bad_streams(run)
    segment_faults(run)
    close_mid_answer(run)
    cases17_rsd.run_all(run)
    cases17_dtx.run_all(run)
    cases17_image.run_all(run)

