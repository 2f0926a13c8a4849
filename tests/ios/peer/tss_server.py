#!/usr/bin/env python3
"""A signing server on loopback for the personalized Developer disk image:
takes the signing request (an XML plist POSTed to /TSS/controller?action=2),
checks it the way the protocol document describes, and answers
`STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist with ApImg4Ticket>` or a
failure status. The ticket is derived from the request's ApNonce
(`ticket_for`), which the phone peer computes too, so a mount succeeds only
with a ticket issued for the phone's own nonce.

    tss_server.py [--port N] [--dir PEER_DIR] [--manifest BuildManifest.plist]
                  [--status 94] [--form normal|no_request_string|request_string_first]
                  [--ticket-size N] [--log FILE]

Prints the port it listens on (one line, the number alone), then serves
until SIGTERM/SIGINT. With --dir it reads the phone's nonce and
identifiers from PEER_DIR/personalization.json (written by phone_peer.py)
and logs each request to PEER_DIR/tss.jsonl."""

import argparse
import hashlib
import http.server
import json
import os
import plistlib
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tss_rules  # noqa: E402

DEFAULT_TICKET_SIZE = 1024
PATH = "/TSS/controller"
FORMS = ("normal", "no_request_string", "request_string_first")
# Status texts a signing server gives with its failure statuses.
MESSAGES = {8: "Internal error", 49: "Internal error", 69: "This device isn't eligible",
            94: "This device isn't eligible for the requested build.",
            100: "Malformed request", 126: "Malformed request"}


def ticket_for(nonce, size=DEFAULT_TICKET_SIZE):
    """The ticket this server issues for ApNonce `nonce`: `size` bytes,
    "IM4M" then SHA-256 blocks of the nonce in counter mode."""
    out = bytearray(b"IM4M")
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"yolvara-peer-ticket:%d:" % counter + bytes(nonce)).digest()
        counter += 1
    return bytes(out[:size])


def peer_state(folder):
    """The phone peer's personalization.json, or None."""
    try:
        with open(os.path.join(folder, "personalization.json"), encoding="utf-8") as source:
            state = json.load(source)
    except (OSError, ValueError):
        return None
    state["nonce"] = bytes.fromhex(state["nonce"])
    return state


class Signer:
    """The server's behaviour, apart from HTTP (so the peer can run it in
    its own process). `expected` returns the phone's state or None."""

    def __init__(self, status=0, form="normal", ticket_size=DEFAULT_TICKET_SIZE, manifest=None,
                 expected=lambda: None, log=None):
        self.status = status
        self.form = form
        self.ticket_size = ticket_size
        self.manifest = manifest
        self.expected = expected
        self.log = log
        self._lock = threading.Lock()

    def answer(self, path, headers, body):
        """(HTTP status, response text) for one request; logs it."""
        faults = []
        status = 0
        record = {"event": "tss_request", "path": path,
                  "headers": {k: headers.get(k) for k in
                              ("Content-type", "User-Agent", "Cache-Control")}}
        if path != PATH + "?action=2":
            faults.append("path %s" % path)
        for name, wanted in (("Cache-Control", "no-cache"),
                             ("Content-type", 'text/xml; charset="utf-8"'),
                             ("User-Agent", "InetURL/1.0")):
            if headers.get(name) != wanted:
                faults.append("header %s: %r" % (name, headers.get(name)))
        try:
            request = plistlib.loads(body, fmt=plistlib.FMT_XML)
            if not isinstance(request, dict):
                raise ValueError("not a dictionary")
        except Exception as exc:  # plistlib raises several unrelated types
            request = None
            faults.append("body: %s" % exc)
            status = 100
        ticket = None
        if request is not None:
            state = self.expected()
            rule_faults, other = tss_rules.check_request(request, state, self.manifest)
            faults += rule_faults + other
            record["ApNonce"] = (request.get("ApNonce") or b"").hex() \
                if isinstance(request.get("ApNonce"), bytes) else None
            record["keys"] = sorted(request)
            if rule_faults:
                status = 94
            elif other:
                status = 100
            elif isinstance(request.get("ApNonce"), bytes):
                ticket = ticket_for(request["ApNonce"], self.ticket_size)
        if self.status:
            status = self.status
        record["faults"] = faults
        record["status"] = status
        if ticket is not None and status == 0:
            record["ticket_sha256"] = hashlib.sha256(ticket).hexdigest()
        self._write(record)
        return 200, self._text(status, ticket)

    def _text(self, status, ticket):
        if status != 0 or ticket is None:
            status = status or 100
            return "STATUS=%d&MESSAGE=%s" % (status, MESSAGES.get(status, "Failed"))
        plist = plistlib.dumps({"ApImg4Ticket": ticket}, fmt=plistlib.FMT_XML).decode()
        if self.form == "no_request_string":
            return "STATUS=0&MESSAGE=SUCCESS"
        if self.form == "request_string_first":
            return "REQUEST_STRING=%s&STATUS=0&MESSAGE=SUCCESS" % plist
        return "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=%s" % plist

    def _write(self, record):
        if self.log is None:
            return
        with self._lock, open(self.log, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")


class _Handler(http.server.BaseHTTPRequestHandler):
    signer = None  # set on the subclass per server
    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 (the base class's name)
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = self._read_chunked()
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
        code, text = self.signer.answer(self.path, self.headers, body)
        data = text.encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _read_chunked(self):
        body = bytearray()
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                # Trailers, up to the empty line.
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(body)
            body += self.rfile.read(size)
            self.rfile.readline()

    def do_GET(self):  # noqa: N802
        self.send_error(405)

    def log_message(self, *args):
        pass


def start(signer, port=0):
    """Serves `signer` on 127.0.0.1 in a daemon thread; returns the server
    (its port: server.server_address[1])."""
    handler = type("Handler", (_Handler,), {"signer": signer})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", help="the phone peer's folder: its nonce, identifiers, tss.jsonl")
    parser.add_argument("--manifest", help="BuildManifest.plist to check components against")
    parser.add_argument("--status", type=int, default=0, help="answer this status whatever comes")
    parser.add_argument("--form", choices=FORMS, default="normal")
    parser.add_argument("--ticket-size", type=int, default=DEFAULT_TICKET_SIZE)
    parser.add_argument("--log", help="request log (default PEER_DIR/tss.jsonl)")
    args = parser.parse_args()
    manifest = None
    if args.manifest:
        with open(args.manifest, "rb") as source:
            manifest = plistlib.load(source)
    log = args.log or (os.path.join(args.dir, "tss.jsonl") if args.dir else None)
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    for number in stop_signals:
        signal.signal(number, lambda *_: None)
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    signer = Signer(args.status, args.form, args.ticket_size, manifest,
                    (lambda: peer_state(args.dir)) if args.dir else (lambda: None), log)
    server = start(signer, args.port)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    signal.sigwait(stop_signals)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
