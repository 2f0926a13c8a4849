"""selfcheck17.py's discovery cases: the XPC codec against captured bytes
and exact encodings, then the discovery server through the tunnel."""

import os
import uuid

import xpc

CAPTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "..", "..", "..", "..", "shared", "protocols", "captures")
# Mounted: the instruments service is listed only then.
V17 = {"version": "17.4", "image_mounted": True}


def _has(events, **members):
    return any(all(e.get(k) == v for k, v in members.items()) for e in events)


def codec(run):
    rows = [
        ("null", None, "00100000"),
        ("bool", True, "00200000 01000000"),
        ("int64 -2", -2, "00300000 feffffffffffffff"),
        ("uint64", xpc.U64(5), "00400000 0500000000000000"),
        ("double 1.5", 1.5, "00500000 000000000000f83f"),
        ("date", xpc.Date(1), "00700000 0100000000000000"),
        ("data of 3", b"abc", "00800000 03000000 61626300"),
        ("string of 3", "abc", "00900000 04000000 61626300"),
        ("string of 4", "abcd", "00900000 05000000 61626364 00000000"),
        ("string of 5", "abcde", "00900000 06000000 61626364 65000000"),
        ("uuid", uuid.UUID(int=1), "00a00000 00000000000000000000000000000001"),
        ("array", [xpc.U64(1)], "00e00000 10000000 01000000 00400000 0100000000000000"),
        ("keys of 3, 4 and 5", {"abc": None, "abcd": None, "abcde": None},
         "00f00000 24000000 03000000 61626300 00100000 61626364 00000000 00100000"
         " 61626364 65000000 00100000"),
        ("nested", {"a": {"b": []}},
         "00f00000 24000000 01000000 61000000 00f00000 14000000 01000000 62000000"
         " 00e00000 04000000 00000000"),
        ("file transfer", xpc.FileTransfer(7, {}),
         "00a00100 0700000000000000 00f00000 04000000 00000000"),
    ]
    for label, value, text in rows:
        expected = bytes.fromhex(text.replace(" ", ""))
        encoded = xpc.encode_object(value)
        back = xpc.decode_object(encoded)
        run.check("xpc %s" % label, encoded == expected and back == value
                  and type(back) is type(value), (encoded.hex(), back))
    for name in ("xpc_empty_dict.bin", "xpc_dict.bin", "netimobiledevice_XpcMessage.bin"):
        path = os.path.join(CAPTURES, name)
        if not os.path.exists(path):
            run.check("captured %s present" % name, False, path)
            continue
        with open(path, "rb") as source:
            data = source.read()
        messages = xpc.MessageReader().feed(data)
        again = b"".join(message.encode() for message in messages)
        run.check("xpc %s decodes and re-encodes byte for byte" % name, again == data,
                  len(messages))


def discovery_default(run):
    found, events = run.case("discovery", V17, {"do": ["discovery", "checkin", "echo"]})
    discovery = found.get("discovery") or {}
    run.check("discovery: SETTINGS 3 and 4 only, ours ACKed",
              discovery.get("settings") == {"3": 100, "4": 1048576} and discovery.get("acked"),
              discovery)
    run.check("discovery: three init answers, then the Handshake (id 2, flags 0x101)",
              discovery.get("answers") == [[1, 1, 0, "{}"], [1, 0x201, 0, "none"],
                                           [3, 0x400001, 0, "none"], [1, 0x101, 2, "dict"]],
              discovery.get("answers"))
    handshake = discovery.get("handshake") or {}
    run.check("discovery: Handshake members and types", handshake.get("keys") == [
        "MessageType", "MessagingProtocolVersion", "Services", "Properties", "UUID"]
        and handshake.get("MessagingProtocolVersion") == [3, "U64"]
        and handshake.get("UUID") == "UUID"
        and handshake.get("properties", {}).get("ChipID") == [0x8030, "U64"]
        and handshake.get("properties", {}).get("OSVersion") == ["17.4", "str"], handshake)
    services = handshake.get("services", {})
    run.check("discovery: default services with decimal string ports", {
        name: entry.get("Port") for name, entry in services.items()} == {
        "com.apple.instruments.dtservicehub": "50338",
        "com.apple.mobile.mobile_image_mounter.shim.remote": "50339",
        "org.yolvara.test.echo": "50340", "org.yolvara.test.bulk": "50341"}, services)
    run.check("RSDCheckin, then the image mounter behind the shim",
              found.get("checkin") == [{"Request": "RSDCheckin"}, {"Request": "StartService"},
                                       {"DeveloperModeStatus": True}], found.get("checkin"))
    run.check("discovery events", _has(events, event="rsd", step="handshake", services=4)
              and _has(events, event="rsd", step="init", n=3, stream=1, flags=0x201)
              and not _has(events, event="rsd_error"), events)


def discovery_options(run):
    rows = [
        ("split frames", {"split_frames": 100}, "dict"),
        ("two in one frame", {"two_in_one_frame": True}, "dict"),
        ("goaway", {"goaway": True}, "goaway"),
        ("rst_stream", {"goaway": "rst_stream"}, "rst_stream"),
    ]
    for label, options, outcome in rows:
        found, events = run.case(label.replace(" ", "_"), dict(V17, rsd=options),
                                 {"do": ["discovery"]})
        discovery = found.get("discovery") or {}
        if outcome in ("goaway", "rst_stream"):
            ok = discovery.get("end") == outcome and "handshake" not in discovery
        else:
            ok = len((discovery.get("handshake") or {}).get("services", {})) == 4
        run.check("discovery with %s" % label, ok, discovery)
    found, _ = run.case("two_in_one_order", dict(V17, rsd={"two_in_one_frame": True}),
                        {"do": ["discovery"]})
    answers = (found.get("discovery") or {}).get("answers", [])
    run.check("two in one frame: an empty dictionary before the Handshake",
              answers[-2:] == [[1, 1, 0, "{}"], [1, 0x101, 2, "dict"]], answers)
    services = {"com.apple.instruments.dtservicehub": None,
                "org.yolvara.test.other": {"Entitlement": "x", "Port": 50400, "kind": "bulk"},
                "org.yolvara.test.text": {"Entitlement": "x", "Port": "abc"}}
    found, events = run.case("services", dict(V17, rsd={"services": services}),
                             {"do": ["discovery", "bulk_other"]})
    listed = ((found.get("discovery") or {}).get("handshake") or {}).get("services", {})
    run.check("configured services: removed, added, non-numeric port kept",
              "com.apple.instruments.dtservicehub" not in listed
              and listed.get("org.yolvara.test.other") == {"Entitlement": "x", "Port": "50400"}
              and listed.get("org.yolvara.test.text", {}).get("Port") == "abc", listed)
    run.check("an added service listens", found.get("bulk_other") == [1000, True], found)
    found, events = run.case("discovery_cut", dict(V17, tunnel={"close_after_bytes": 200}),
                             {"do": ["discovery", "echo"]})
    discovery = found.get("discovery") or {}
    run.check("discovery cut after 200 bytes: closed without a Handshake",
              discovery.get("end") == "closed" and "handshake" not in discovery
              and _has(events, event="closed_after_bytes", port=58783), discovery)


def run_all(run):
    codec(run)
    discovery_default(run)
    discovery_options(run)
