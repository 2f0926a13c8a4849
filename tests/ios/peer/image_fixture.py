#!/usr/bin/env python3
"""A fake personalized Developer disk image set for tests: a small image,
a trust cache and a BuildManifest.plist with two build identities (the
first matches the phone peer's default BoardId 4 and ChipID 0x8030), laid
out as the disk image repository is fetched:

    <root>/[<ref>/]PersonalizedImages/Xcode_iOS_DDI_Personalized/
        Image.dmg  Image.dmg.trustcache  BuildManifest.plist

    image_fixture.py ROOT [--ref REF] [--image-size N] [--serve]

Prints a JSON summary (folder, sizes, SHA-384 digests); with --serve it
then serves ROOT over HTTP on 127.0.0.1, prints the port on a line of its
own and runs until SIGTERM/SIGINT."""

import argparse
import functools
import hashlib
import http.server
import json
import os
import plistlib
import signal
import sys
import threading

SET_FOLDER = os.path.join("PersonalizedImages", "Xcode_iOS_DDI_Personalized")
DEFAULT_IMAGE_SIZE = 300001
# EPRO and ESEC come out true for a phone in production and secure mode;
# the rules also hold what a client must not act on: an action of 255,
# an unknown condition, and a condition on a parameter a phone lacks.
RESTORE_RULES = [
    {"Conditions": {"ApRawProductionMode": True, "ApRequiresImage4": True},
     "Actions": {"EPRO": True}},
    {"Conditions": {"ApRawSecurityMode": True, "ApRequiresImage4": True},
     "Actions": {"ESEC": True}},
    {"Conditions": {"ApCurrentProductionMode": True}, "Actions": {"EPRO": 255}},
    {"Conditions": {"ApSomethingNew": True}, "Actions": {"ESEC": False}},
    {"Conditions": {"ApInRomDFU": True}, "Actions": {"EPRO": False}},
]
IDENTITIES = [
    {"board": 0x04, "chip": 0x8030, "product": "iPhone12,1", "target": "N104AP"},
    {"board": 0x0C, "chip": 0x8101, "product": "iPhone13,2", "target": "D53gAP"},
]


def image_bytes(size):
    """A deterministic image: byte i is (i * 7 + i // 251) % 256."""
    block = bytes((i * 7 + i // 251) % 256 for i in range(251 * 256))
    repeats = size // len(block) + 1
    return (block * repeats)[:size]


def trust_cache_bytes():
    return b"\x00\x00\x00\x02" + hashlib.sha256(b"peer trust cache").digest() * 4


def build_manifest(image, trust_cache):
    identities = []
    for number, identity in enumerate(IDENTITIES):
        manifest = {
            "LoadableTrustCache": {
                "Digest": hashlib.sha384(trust_cache).digest(),
                "Info": {"Path": "Image.dmg.trustcache", "RestoreRequestRules": RESTORE_RULES},
                "Trusted": True,
            },
            "PersonalizedDMG": {
                "Digest": hashlib.sha384(image).digest(),
                "Info": {"Path": "Image.dmg", "RestoreRequestRules": RESTORE_RULES},
                "Trusted": True,
            },
            # Not trusted: no entry for it in a signing request.
            "InfoPlist": {"Digest": hashlib.sha384(b"info").digest(),
                          "Info": {"Path": "Info.plist"}, "Trusted": False},
        }
        identities.append({
            "ApBoardID": "0x%02X" % identity["board"],
            "ApChipID": "0x%04X" % identity["chip"],
            "ApSecurityDomain": "0x01",
            "Ap,OSLongVersion": "17.4.21E219",
            "Ap,ProductMarketingVersion": "17.4",
            "Ap,ProductType": identity["product"],
            "Ap,SDKPlatform": "iphoneos",
            "Ap,Target": identity["target"],
            "Ap,TargetType": identity["target"].lower().removesuffix("ap"),
            "UniqueBuildID": hashlib.sha1(b"build identity %d" % number).digest(),
            "Info": {"DeviceClass": identity["target"].lower(), "Variant": "DeveloperDiskImage"},
            "Manifest": manifest,
        })
    return {"BuildIdentities": identities, "ManifestVersion": 0,
            "ProductBuildVersion": "21E219", "ProductVersion": "17.4",
            "SupportedProductTypes": [identity["product"] for identity in IDENTITIES]}


def write_image_set(root, ref=None, image_size=DEFAULT_IMAGE_SIZE):
    """Writes the set under root (and ref); returns a summary dictionary."""
    folder = os.path.join(root, ref, SET_FOLDER) if ref else os.path.join(root, SET_FOLDER)
    os.makedirs(folder, exist_ok=True)
    image = image_bytes(image_size)
    trust_cache = trust_cache_bytes()
    manifest = build_manifest(image, trust_cache)
    with open(os.path.join(folder, "Image.dmg"), "wb") as out:
        out.write(image)
    with open(os.path.join(folder, "Image.dmg.trustcache"), "wb") as out:
        out.write(trust_cache)
    with open(os.path.join(folder, "BuildManifest.plist"), "wb") as out:
        plistlib.dump(manifest, out, fmt=plistlib.FMT_XML)
    return {"folder": folder, "image_size": len(image),
            "image_sha384": hashlib.sha384(image).hexdigest(),
            "image_sha256": hashlib.sha256(image).hexdigest(),
            "trust_cache_size": len(trust_cache),
            "trust_cache_sha256": hashlib.sha256(trust_cache).hexdigest()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--ref", help="a folder level between ROOT and PersonalizedImages")
    parser.add_argument("--image-size", type=int, default=DEFAULT_IMAGE_SIZE)
    parser.add_argument("--serve", action="store_true", help="serve ROOT over HTTP on loopback")
    args = parser.parse_args()
    summary = write_image_set(args.root, args.ref, args.image_size)
    sys.stdout.write(json.dumps(summary) + "\n")
    if not args.serve:
        return 0
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    for number in stop_signals:
        signal.signal(number, lambda *_: None)
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    handler = functools.partial(_QuietHandler, directory=args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    signal.sigwait(stop_signals)
    server.shutdown()
    return 0


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    sys.exit(main())
