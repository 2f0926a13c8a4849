"""Service discovery as the phone serves it inside the tunnel: HTTP/2 with
streams 1 (root) and 3 (reply), XPC messages in DATA frames, the three
init messages answered, then the Handshake dictionary with the phone's
properties and its service list. Runs in the namespace child."""

import json
import socket
import time
import uuid

import http2
import xpc

U64 = xpc.U64
# The integers of the Properties that a phone sends as uint64.
UINT64_PROPERTIES = {
    "BoardId", "ChipID", "SecurityDomain", "UniqueChipID", "RemoteXPCVersionFlags"}
UUID_PROPERTIES = {"BootSessionUUID"}
EXTRA_PROPERTIES = {
    "CPUArchitecture": "arm64e",
    "DeviceSupportsLockdown": True,
    "Image4CryptoHashMethod": "sha2-384",
    "Image4Supported": True,
    "RemoteXPCVersionFlags": 72057594037927942,
}
PHONE_SETTINGS = {
    http2.SETTINGS_MAX_CONCURRENT_STREAMS: 100,
    http2.SETTINGS_INITIAL_WINDOW_SIZE: 1048576,
}
ROOT, REPLY = 1, 3
HANDSHAKE_ID = 2
# Between the pieces of a split handshake, so that each leaves as a TCP
# segment of its own (the socket has TCP_NODELAY).
SPLIT_PAUSE_S = 0.005

# What the phone sends after the client's n-th init message, in the order
# a real 17.5.1 phone's answers were captured: (stream, flags, body).
INIT_ANSWERS = [
    (ROOT, xpc.FLAG_ALWAYS, {}),
    (ROOT, 0x201, None),
    (REPLY, xpc.FLAG_INIT_HANDSHAKE | xpc.FLAG_ALWAYS, None),
]
# What the client's n-th init message is expected to be.
INIT_EXPECTED = [
    (ROOT, xpc.FLAG_ALWAYS, "empty dictionary"),
    (REPLY, xpc.FLAG_INIT_HANDSHAKE | xpc.FLAG_ALWAYS, "none"),
    (ROOT, 0x201, "none"),
]


class Closed(Exception):
    """The connection ends (the client's GOAWAY or RST_STREAM, a fault)."""


def _typed_properties(properties):
    typed = dict(EXTRA_PROPERTIES)
    typed.update(properties)
    for key, value in list(typed.items()):
        if key in UINT64_PROPERTIES and isinstance(value, int):
            typed[key] = U64(value)
        elif key in UUID_PROPERTIES and isinstance(value, str):
            typed[key] = uuid.UUID(value)
    typed.setdefault("BootSessionUUID", uuid.uuid5(uuid.NAMESPACE_OID, "boot:" + str(
        typed.get("UniqueDeviceID"))))
    return typed


def handshake_value(setup, image_mounted=True):
    services = {service["name"]: service["listed"] for service in setup["services"]
                if image_mounted or not service.get("needs_image")}
    properties = _typed_properties(setup["properties"])
    return {
        "MessageType": "Handshake",
        "MessagingProtocolVersion": U64(3),
        "Services": services,
        "Properties": properties,
        "UUID": uuid.uuid5(uuid.NAMESPACE_OID, str(properties.get("UniqueDeviceID"))),
    }


def _describe(message):
    if not message.has_body:
        return "none"
    if message.value == {}:
        return "empty dictionary"
    return "value"


def _image_mounted(setup, events):
    """Asks the peer process (over the bridge) whether a Developer image is
    mounted now: a tunnel's namespace child starts before any mount."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(5)
            sock.connect(setup["bridge"])
            sock.sendall(b"?state\n")
            data = b""
            while not data.endswith(b"\n"):
                more = sock.recv(256)
                if not more:
                    break
                data += more
        return bool(json.loads(data)["image_mounted"])
    except (OSError, ValueError, KeyError) as exc:
        events.write(event="rsd_error", detail="phone state: %s" % exc)
        return False


class DiscoveryConnection:
    """One client connection, on one thread: frames are read and answered
    in order; DATA waits in `_outgoing` while the client's windows are
    closed."""

    def __init__(self, sock, setup, events):
        self.sock = sock
        self.events = events
        self.options = setup["rsd"]
        self.handshake = handshake_value(setup, _image_mounted(setup, events))
        self.frames = http2.FrameReader()
        self.readers = {}
        self.opened = set()
        self.init_count = 0
        self.connection_window = http2.DEFAULT_WINDOW
        self.initial_window = http2.DEFAULT_WINDOW
        self.stream_windows = {}
        self._outgoing = []  # [stream, bytes, split]

    def log(self, **members):
        self.events.write(event="rsd", **members)

    def run(self):
        preface = b""
        while len(preface) < len(http2.PREFACE):
            data = self.sock.recv(len(http2.PREFACE) - len(preface))
            if not data:
                return
            preface += data
        if preface != http2.PREFACE:
            self.events.write(event="rsd_error", detail="preface %r" % preface)
            return
        self.log(step="preface")
        self._send(http2.settings(PHONE_SETTINGS))
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    self.log(step="closed")
                    return
                for frame in self.frames.feed(data):
                    self._on_frame(frame)
                self._flush()
        except (Closed, http2.FrameError, xpc.XpcError) as exc:
            if not isinstance(exc, Closed):
                self.events.write(event="rsd_error", detail=str(exc))

    def _send(self, frame):
        self.sock.sendall(frame.encode())

    # ----- incoming ---------------------------------------------------
    def _on_frame(self, frame):
        kind = frame.kind
        if kind == http2.SETTINGS:
            if frame.flags & http2.FLAG_ACK:
                return
            values = http2.parse_settings(frame.payload)
            window = values.get(http2.SETTINGS_INITIAL_WINDOW_SIZE)
            if window is not None:
                for stream in self.stream_windows:
                    self.stream_windows[stream] += window - self.initial_window
                self.initial_window = window
            self.log(step="settings", values={str(k): v for k, v in values.items()})
            self._send(http2.settings_ack())
        elif kind == http2.WINDOW_UPDATE:
            increment = http2.parse_window_update(frame.payload)
            if frame.stream == 0:
                self.connection_window += increment
            else:
                self._window(frame.stream)
                self.stream_windows[frame.stream] += increment
        elif kind == http2.HEADERS:
            self.opened.add(frame.stream)
            self.log(step="headers", stream=frame.stream, length=len(frame.payload),
                     flags=frame.flags)
        elif kind == http2.DATA:
            self._on_data(frame)
        elif kind in (http2.GOAWAY, http2.RST_STREAM):
            self.log(step="goaway" if kind == http2.GOAWAY else "rst_stream",
                     stream=frame.stream)
            raise Closed()

    def _on_data(self, frame):
        if frame.stream not in self.opened:
            self.events.write(event="rsd_error",
                              detail="DATA on stream %d before its HEADERS" % frame.stream)
            raise Closed()
        if frame.payload:
            # Our receive windows stay open whatever the client sends.
            self._send(http2.window_update(0, len(frame.payload)))
            self._send(http2.window_update(frame.stream, len(frame.payload)))
        reader = self.readers.setdefault(frame.stream, xpc.MessageReader())
        for message in reader.feed(frame.payload):
            self._on_message(frame.stream, message)

    def _on_message(self, stream, message):
        if self.init_count >= len(INIT_ANSWERS):
            self.log(step="message", stream=stream, flags=message.flags,
                     body=_describe(message))
            return
        expected = INIT_EXPECTED[self.init_count]
        found = (stream, message.flags, _describe(message))
        self.init_count += 1
        self.log(step="init", n=self.init_count, stream=stream, flags=message.flags,
                 body=found[2])
        if found != expected:
            self.events.write(
                event="rsd_error",
                detail="init message %d: stream %d flags 0x%x body %s, expected stream %d "
                "flags 0x%x body %s" % ((self.init_count,) + found + expected))
        answer_stream, flags, body = INIT_ANSWERS[self.init_count - 1]
        self._queue(answer_stream, xpc.Message(flags, 0, body).encode())
        if self.init_count == len(INIT_ANSWERS):
            self._after_init()

    def _after_init(self):
        ending = self.options.get("goaway")
        if ending:
            self._flush()
            if ending == "rst_stream":
                self._send(http2.rst_stream(ROOT, http2.INTERNAL_ERROR))
                self.log(step="rst_stream_sent")
            else:
                self._send(http2.goaway(REPLY))
                self.log(step="goaway_sent")
            raise Closed()
        message = xpc.Message(xpc.FLAG_ALWAYS | xpc.FLAG_DATA, HANDSHAKE_ID,
                              self.handshake).encode()
        if self.options.get("two_in_one_frame"):
            message = xpc.Message(xpc.FLAG_ALWAYS, 0, {}).encode() + message
        self._queue(ROOT, message, split=self.options.get("split_frames"))
        self.log(step="handshake", services=len(self.handshake["Services"]), bytes=len(message))

    # ----- outgoing ---------------------------------------------------
    def _window(self, stream):
        return self.stream_windows.setdefault(stream, self.initial_window)

    def _queue(self, stream, data, split=None):
        self._outgoing.append([stream, data, split])
        self._flush()

    def _flush(self):
        """Sends queued DATA in order as far as the windows allow."""
        while self._outgoing:
            entry = self._outgoing[0]
            stream, data, split = entry
            room = min(self.connection_window, self._window(stream),
                       split or http2.MAX_DATA_FRAME, http2.MAX_DATA_FRAME)
            if room <= 0:
                return
            part, entry[1] = data[:room], data[room:]
            self.connection_window -= len(part)
            self.stream_windows[stream] -= len(part)
            frame = http2.Frame(http2.DATA, 0, stream, part).encode()
            if split:
                # Each frame in two writes: segments cut frames as well.
                self.sock.sendall(frame[:len(frame) // 2])
                time.sleep(SPLIT_PAUSE_S)
                self.sock.sendall(frame[len(frame) // 2:])
                time.sleep(SPLIT_PAUSE_S)
            else:
                self.sock.sendall(frame)
            if not entry[1]:
                self._outgoing.pop(0)
