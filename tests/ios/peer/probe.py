#!/usr/bin/env python3
"""A minimal client for what no libimobiledevice 1.3.0 tool does: the AMFI
reveal, QueryDeveloperModeStatus, malformed location messages and the
multiplexer's Detached event. Used by selfcheck.sh; written from the protocol
document, not from the peer. Prints one JSON line of findings.

    probe.py <mux.sock> amfi | devmode | badlocation <hex> [half] | tls10 | unplug"""

import json
import plistlib
import socket
import ssl
import struct
import sys
import uuid

PAIR_HOST_ID = str(uuid.uuid4()).upper()
WAIT_S = 10


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


class Mux:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT_S)
        self.sock.connect(path)
        self.tag = 0

    def send(self, value):
        self.tag += 1
        body = plistlib.dumps(value)
        self.sock.sendall(struct.pack("<IIII", 16 + len(body), 1, 8, self.tag) + body)

    def receive(self):
        length, _, _, _ = struct.unpack("<IIII", recv_exact(self.sock, 16))
        return plistlib.loads(recv_exact(self.sock, length - 16))

    def request(self, value):
        self.send(value)
        return self.receive()


def connect(path, port):
    mux = Mux(path)
    reply = mux.request(
        {"MessageType": "Connect", "DeviceID": 1, "PortNumber": socket.htons(port)}
    )
    if reply.get("Number") != 0:
        raise RuntimeError("Connect to %d answered %r" % (port, reply))
    return mux.sock


def call(sock, value):
    body = plistlib.dumps(value)
    sock.sendall(struct.pack(">I", len(body)) + body)
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return plistlib.loads(recv_exact(sock, length))


def tls(sock):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(sock)


def service(path, name):
    """Pairs, starts a session and the service; returns its stream."""
    lockdown = connect(path, 62078)
    call(lockdown, {"Request": "QueryType"})
    pair = call(
        lockdown,
        {"Request": "Pair", "PairRecord": {"HostID": PAIR_HOST_ID}, "ProtocolVersion": "2"},
    )
    if "Error" in pair:
        raise RuntimeError("Pair answered %r" % pair)
    session = call(lockdown, {"Request": "StartSession", "HostID": PAIR_HOST_ID})
    if session.get("EnableSessionSSL"):
        lockdown = tls(lockdown)
    started = call(lockdown, {"Request": "StartService", "Service": name})
    if "Port" not in started:
        raise RuntimeError("StartService answered %r" % started)
    stream = connect(path, started["Port"])
    return tls(stream) if started.get("EnableServiceSSL") else stream


def closed_by_peer(stream):
    """True when the peer ends the stream; leftover TLS records (session
    tickets read raw after a half-close) are skipped, silence is False."""
    try:
        while stream.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except (ssl.SSLError, OSError):
        return True


def main():
    path, what = sys.argv[1], sys.argv[2]
    found = {}
    if what == "amfi":
        found["reply"] = call(service(path, "com.apple.amfi.lockdown"), {"action": 0})
    elif what == "devmode":
        stream = service(path, "com.apple.mobile.mobile_image_mounter")
        found["reply"] = call(stream, {"Command": "QueryDeveloperModeStatus"})
    elif what == "badlocation":
        stream = service(path, "com.apple.dt.simulatelocation")
        stream.sendall(bytes.fromhex(sys.argv[3]))
        if len(sys.argv) > 4 and sys.argv[4] == "half":
            stream.shutdown(socket.SHUT_WR)
        found["closed"] = closed_by_peer(stream)
    elif what == "tls10":
        # A client that offers TLS 1.0 only, as 1.3.0 does on a second device
        # handle that never read the version.
        lockdown = connect(path, 62078)
        call(lockdown, {"Request": "Pair", "PairRecord": {"HostID": PAIR_HOST_ID}})
        call(lockdown, {"Request": "StartSession", "HostID": PAIR_HOST_ID})
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        try:
            found["handshake"] = ctx.wrap_socket(lockdown).version()
        except (ssl.SSLError, OSError):
            found["handshake"] = "refused"
    elif what == "unplug":
        watcher = Mux(path)
        found["listen"] = watcher.request({"MessageType": "Listen"}).get("Number")
        found["attached"] = watcher.receive().get("MessageType")
        stream = service(path, "com.apple.dt.simulatelocation")
        text = (b"1.0", b"2.0")
        stream.sendall(
            struct.pack(">II", 0, 3) + text[0] + struct.pack(">I", 3) + text[1]
        )
        found["closed"] = closed_by_peer(stream)
        found["event"] = watcher.receive()
        mux = Mux(path)
        found["connect"] = mux.request(
            {"MessageType": "Connect", "DeviceID": 1, "PortNumber": socket.htons(62078)}
        ).get("Number")
    print(json.dumps(found, default=str, sort_keys=True))


if __name__ == "__main__":
    main()
