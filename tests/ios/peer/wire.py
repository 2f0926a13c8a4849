"""Byte-level helpers shared by the multiplexer, lockdown and service emulations."""

import json
import plistlib
import struct
import threading

# A lockdown-framed plist larger than this is a client fault, not a message.
MAX_PLIST_BYTES = 16 * 1024 * 1024


class PeerClosed(Exception):
    """The other side closed the stream, or sent something unreadable."""


def recv_upto(sock, count):
    """Reads until `count` bytes or end of stream; returns what arrived."""
    chunks = []
    got = 0
    while got < count:
        try:
            chunk = sock.recv(min(count - got, 65536))
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def recv_exact(sock, count):
    """Exactly `count` bytes; None when the stream ends cleanly before the
    first byte, PeerClosed when it ends part-way."""
    data = recv_upto(sock, count)
    if not data and count:
        return None
    if len(data) != count:
        raise PeerClosed("stream ended inside a message")
    return data


def read_framed_plist(sock):
    """One lockdown-style message: 4-byte big-endian length, then a plist
    (XML or binary). None at a clean end of stream."""
    head = recv_exact(sock, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    if length == 0 or length > MAX_PLIST_BYTES:
        raise PeerClosed("framed plist length %d" % length)
    body = recv_exact(sock, length)
    if body is None:
        raise PeerClosed("stream ended after a length prefix")
    try:
        value = plistlib.loads(body)
    except Exception as exc:  # plistlib raises several unrelated types
        raise PeerClosed("unreadable plist: %s" % exc) from exc
    if not isinstance(value, dict):
        raise PeerClosed("framed plist is not a dictionary")
    return value


def write_framed_plist(sock, value, binary=False):
    """Length and body go out in one write: 1.3.0 reads the plain-text length
    prefix with a single recv(). `binary`: a binary plist, which carries
    strings that XML cannot (U+0000)."""
    body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML)
    sock.sendall(struct.pack(">I", len(body)) + body)


class EventLog:
    """events.jsonl: one JSON object a line, flushed at once, from any thread."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def write(self, **members):
        # Keyword order is the member order the tests read.
        line = json.dumps(members, ensure_ascii=False)
        with self._lock:
            if self._file.closed:
                return
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        with self._lock:
            self._file.close()
