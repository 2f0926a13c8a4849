"""The HTTP/2 frames discovery uses: 9-byte header (24-bit BE length, type,
flags, 31-bit BE stream id) and the payloads of SETTINGS, WINDOW_UPDATE,
GOAWAY and RST_STREAM. No HPACK: every header block here is empty."""

import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8
FLAG_ACK = 0x1
FLAG_END_HEADERS = 0x4
SETTINGS_MAX_CONCURRENT_STREAMS = 0x3
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
INTERNAL_ERROR = 0x2
DEFAULT_WINDOW = 65535
MAX_DATA_FRAME = 16384
# A frame longer than this is a fault (the default SETTINGS_MAX_FRAME_SIZE
# is 16,384; the peer never raises it).
MAX_FRAME = 16384
HEADER = struct.Struct(">HBBBI")


class FrameError(Exception):
    """Bytes that are not an HTTP/2 frame this side accepts."""


class Frame:
    def __init__(self, kind, flags, stream, payload=b""):
        self.kind = kind
        self.flags = flags
        self.stream = stream
        self.payload = payload

    def encode(self):
        size = len(self.payload)
        return HEADER.pack(size >> 8, size & 0xFF, self.kind, self.flags,
                           self.stream & 0x7FFFFFFF) + self.payload

    def __repr__(self):
        return "Frame(type=%d, flags=0x%x, stream=%d, %d bytes)" % (
            self.kind, self.flags, self.stream, len(self.payload))


class FrameReader:
    """Cuts a byte stream into frames, whatever the read boundaries."""

    def __init__(self):
        self._buffer = bytearray()

    def feed(self, data):
        self._buffer += data
        frames = []
        while len(self._buffer) >= HEADER.size:
            high, low, kind, flags, stream = HEADER.unpack_from(self._buffer)
            size = (high << 8) | low
            if size > MAX_FRAME:
                raise FrameError("frame of %d bytes" % size)
            if len(self._buffer) < HEADER.size + size:
                break
            payload = bytes(self._buffer[HEADER.size:HEADER.size + size])
            del self._buffer[:HEADER.size + size]
            frames.append(Frame(kind, flags, stream & 0x7FFFFFFF, payload))
        return frames


def settings(values):
    payload = b"".join(struct.pack(">HI", key, value) for key, value in values.items())
    return Frame(SETTINGS, 0, 0, payload)


def parse_settings(payload):
    if len(payload) % 6:
        raise FrameError("SETTINGS payload of %d bytes" % len(payload))
    return dict(struct.unpack_from(">HI", payload, at) for at in range(0, len(payload), 6))


def settings_ack():
    return Frame(SETTINGS, FLAG_ACK, 0)


def window_update(stream, increment):
    return Frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment & 0x7FFFFFFF))


def parse_window_update(payload):
    if len(payload) != 4:
        raise FrameError("WINDOW_UPDATE payload of %d bytes" % len(payload))
    return struct.unpack(">I", payload)[0] & 0x7FFFFFFF


def rst_stream(stream, error_code):
    return Frame(RST_STREAM, 0, stream, struct.pack(">I", error_code))


def goaway(last_stream, error_code=0):
    return Frame(GOAWAY, 0, 0, struct.pack(">II", last_stream & 0x7FFFFFFF, error_code))
