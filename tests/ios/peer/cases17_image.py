"""Personalized image cases of selfcheck17.py: the mount over lockdown
with the standalone signing server, the outcomes a phone gives, faults in
the signing request, and the shim through the tunnel (dtservicehub listed
only after the mount)."""

import hashlib
import json
import os
import subprocess
import sys

import image_fixture
import mount_client
import probe
import tss_server

HERE = os.path.dirname(os.path.abspath(__file__))
MOUNTER = "com.apple.mobile.mobile_image_mounter"
V17 = {"version": "17.4"}
ECID = 0x001A2B3C4D5E6F70
ALREADY = ("A disk image of type Personalized/DeveloperDiskImage is already mounted at "
           "/System/Developer.")


def _has(events, **members):
    return any(all(e.get(k) == v for k, v in members.items()) for e in events)


def _events(folder, name="events.jsonl"):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return []
    with open(path) as source:
        return [json.loads(line) for line in source]


class Signing:
    """tss_server.py as tests start it: a process that prints its port."""

    def __init__(self, folder, manifest):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "tss_server.py"), "--dir", folder,
             "--manifest", manifest], stdout=subprocess.PIPE)
        port = int(self.process.stdout.readline())
        self.url = "http://127.0.0.1:%d/TSS/controller?action=2" % port

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


def _mount_over_lockdown(run, name, config):
    process, folder = run.peer(name, config)
    root = os.path.join(folder, "images")
    summary = image_fixture.write_image_set(root)
    signing = Signing(folder, os.path.join(summary["folder"], "BuildManifest.plist"))
    try:
        try:
            found = mount_client.personalized_mount(
                lambda: probe.service(folder + "/mux.sock", MOUNTER), root, signing.url, ECID)
        except Exception as exc:  # a finding, not a crash of the check
            found = {"error": repr(exc)}
    finally:
        signing.stop()
        process.terminate()
        process.wait(20)
    return found, _events(folder), _events(folder, "tss.jsonl"), summary


def lockdown_success(run):
    found, events, requests, summary = _mount_over_lockdown(run, "image_ok", V17)
    run.check("personalized mount over lockdown: each step answered", found.get("lookup") == 0
              and found.get("devmode") == {"DeveloperModeStatus": True}
              and found.get("identifiers", {}).get("BoardId") == 4
              and found.get("identifiers", {}).get("ChipID") == 0x8030
              and found.get("manifest") == "InternalError" and found.get("closed_after_manifest")
              and found.get("tss_status") == 0 and found.get("ticket_bytes") == 1024
              and found.get("receive") == {"Status": "ReceiveBytesAck"}
              and found.get("received") == {"Status": "Complete"}
              and found.get("mount") == {"Status": "Complete"}, found)
    nonce = bytes.fromhex(found.get("nonce", ""))
    run.check("signing server: request clean, ticket from the phone's nonce",
              len(requests) == 1 and requests[0]["faults"] == [] and requests[0]["status"] == 0
              and requests[0].get("ticket_sha256") == hashlib.sha256(
                  tss_server.ticket_for(nonce)).hexdigest(), requests)
    run.check("events: bytes counted, mounted with the issued ticket and the trust cache",
              _has(events, event="image_bytes", size=summary["image_size"],
                   sha256=summary["image_sha256"], type="Personalized")
              and _has(events, event="image_mounted", type="Personalized", ticket="issued",
                       trust_cache_sha256=summary["trust_cache_sha256"])
              and _has(events, event="image_manifest", digest_bytes=48, answer="none")
              and _has(events, event="image_nonce", nonce=found.get("nonce")), events)


def outcomes(run):
    rows = [
        ("already mounted (image_mounted)", dict(V17, image_mounted=True),
         {"Error": "ImageMountFailed", "DetailedError": ALREADY}, 1),
        ("already mounted (by itself)", dict(V17, personalized={
            "mount_outcome": "already_mounted"}),
         {"Error": "ImageMountFailed", "DetailedError": ALREADY}, 0),
        ("Developer Mode off", dict(V17, developer_mode=False),
         {"Error": "ImageMountFailed", "DetailedError": "Developer mode is not enabled."}, 0),
        ("locked", dict(V17, personalized={"mount_outcome": "locked"}),
         {"Error": "DeviceLocked"}, 0),
    ]
    for number, (label, config, answer, lookup) in enumerate(rows):
        found, events, _, _ = _mount_over_lockdown(run, "image_outcome%d" % number, config)
        run.check("mount outcome: %s" % label, found.get("mount") == answer
                  and found.get("lookup") == lookup, found)
    found, events, requests, _ = _mount_over_lockdown(
        run, "image_cached", dict(V17, personalized={"manifest": "cached"}))
    run.check("cached ticket: no signing request, mounted with it",
              found.get("manifest") == "cached" and found.get("mount") == {"Status": "Complete"}
              and requests == [] and _has(events, event="image_mounted", ticket="cached"),
              (found, requests))


def request_faults(run):
    """Faults on one phone (nothing gets mounted), then a clean mount."""
    rows = [
        ("EPRO/ESEC left out", ("no_epro",), 94, None),
        ("SepNonce of 19 bytes", ("short_sep_nonce",), 100, None),
        ("a ticket not issued", ("wrong_ticket",), 0,
         "The image's ticket is not valid for this device."),
        ("no trust cache", ("no_trust_cache",), 0, "ImageTrustCache is missing."),
    ]
    process, folder = run.peer("image_faults", V17)
    root = os.path.join(folder, "images")
    summary = image_fixture.write_image_set(root)
    signing = Signing(folder, os.path.join(summary["folder"], "BuildManifest.plist"))
    try:
        for label, faults, status, detail in rows:
            try:
                found = mount_client.personalized_mount(
                    lambda: probe.service(folder + "/mux.sock", MOUNTER), root, signing.url,
                    ECID, faults)
            except Exception as exc:  # a finding, not a crash of the check
                found = {"error": repr(exc)}
            ok = found.get("tss_status") == status
            if detail is not None:
                ok = ok and found.get("mount") == {"Error": "ImageMountFailed",
                                                   "DetailedError": detail}
            run.check("signing request fault: %s" % label, ok, found)
        found = mount_client.personalized_mount(
            lambda: probe.service(folder + "/mux.sock", MOUNTER), root, signing.url, ECID)
        run.check("after the faults a clean mount", found.get("mount") == {"Status": "Complete"},
                  found)
    finally:
        signing.stop()
        process.terminate()
        process.wait(20)
    requests = _events(folder, "tss.jsonl")
    run.check("signing log names the faults", [r["status"] for r in requests] == [94, 100, 0, 0, 0]
              and any("EPRO missing" in f for f in requests[0]["faults"])
              and any("SepNonce" in f for f in requests[1]["faults"]),
              [(r["status"], r["faults"]) for r in requests])
    server = tss_server.start(tss_server.Signer(status=94))
    try:
        status, ticket, _ = mount_client.ask_ticket(
            "http://127.0.0.1:%d/TSS/controller?action=2" % server.server_address[1], {})
    finally:
        server.shutdown()
    run.check("configured status 94 answered", status == 94 and ticket is None, status)
    texts = {form: tss_server.Signer(form=form)._text(0, b"T") for form in tss_server.FORMS}
    run.check("answer forms: REQUEST_STRING last, missing, first",
              texts["normal"].startswith("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml")
              and texts["no_request_string"] == "STATUS=0&MESSAGE=SUCCESS"
              and texts["request_string_first"].startswith("REQUEST_STRING=<?xml")
              and texts["request_string_first"].endswith("</plist>\n&STATUS=0&MESSAGE=SUCCESS"),
              texts)


def shim_and_listing(run):
    found, events = run.case("image_shim", V17, {"do": [
        "discovery", "mount_shim", "discovery", "dtx"], "dtx": {"sets": [[1.5, 2.5, 8]]}})
    listings = found.get("discovery_names") or []
    mount = found.get("mount_shim")
    mount = mount if isinstance(mount, dict) else {"error": mount}
    run.check("shim: personalized mount after RSDCheckin", mount.get("mount") == {
        "Status": "Complete"} and mount.get("closed_after_manifest") is True, found)
    requests = _events(os.path.join(run.work, "image_shim"), "tss.jsonl")
    run.check("shim: signing request clean (in-process server saw the phone's nonce)",
              [(r["status"], r["faults"]) for r in requests] == [(0, [])], requests)
    run.check("dtservicehub listed only after the mount",
              len(listings) == 2 and "com.apple.instruments.dtservicehub" not in listings[0]
              and "com.apple.instruments.dtservicehub" in listings[1], listings)
    run.check("instruments after the mount", _has(events, event="instrument_set", lat=1.5,
                                                  lon=2.5, real_bytes=8), events)


def run_all(run):
    lockdown_success(run)
    outcomes(run)
    request_faults(run)
    shim_and_listing(run)
