"""XPC messages as discovery carries them: the 24-byte wrapper and the
object encoding (type code, content, zero padding to 4 bytes).

Python values map to XPC types: None null, bool, int int64, U64 uint64,
float double, Date, bytes data, str string, uuid.UUID uuid, list array,
dict dictionary (insertion order kept), FileTransfer."""

import struct
import uuid

WRAPPER_MAGIC = 0x29B00B92
BODY_MAGIC = 0x42133742
BODY_VERSION = 5
WRAPPER = struct.Struct("<IIQQ")

FLAG_ALWAYS = 0x00000001
FLAG_PING = 0x00000002
FLAG_DATA = 0x00000100
FLAG_WANTS_REPLY = 0x00010000
FLAG_REPLY = 0x00020000
FLAG_FILE_REQUEST = 0x00100000
FLAG_FILE_RESPONSE = 0x00200000
FLAG_INIT_HANDSHAKE = 0x00400000

NULL, BOOL, INT64, UINT64, DOUBLE, DATE = 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x7000
DATA, STRING, UUID, ARRAY, DICTIONARY, FILE_TRANSFER = (
    0x8000, 0x9000, 0xA000, 0xE000, 0xF000, 0x1A000)
# A message larger than this is a fault of the other side.
MAX_BODY = 64 * 1024 * 1024


class XpcError(Exception):
    """Bytes that are not a valid XPC message or object."""


class U64(int):
    """An integer sent as uint64."""


class Date(int):
    """Nanoseconds since the Unix epoch."""


class FileTransfer:
    def __init__(self, message_id, value):
        self.message_id = message_id
        self.value = value

    def __eq__(self, other):
        return (isinstance(other, FileTransfer) and self.message_id == other.message_id
                and self.value == other.value)

    def __repr__(self):
        return "FileTransfer(%d, %r)" % (self.message_id, self.value)


def _pad(data):
    return data + b"\0" * (-len(data) % 4)


def _u32(value):
    return struct.pack("<I", value)


def encode_object(value):
    if value is None:
        return _u32(NULL)
    if isinstance(value, bool):
        return _u32(BOOL) + bytes([int(value)]) + b"\0\0\0"
    if isinstance(value, Date):
        return _u32(DATE) + struct.pack("<q", value)
    if isinstance(value, U64):
        return _u32(UINT64) + struct.pack("<Q", value)
    if isinstance(value, int):
        return _u32(INT64) + struct.pack("<q", value)
    if isinstance(value, float):
        return _u32(DOUBLE) + struct.pack("<d", value)
    if isinstance(value, (bytes, bytearray)):
        return _u32(DATA) + _u32(len(value)) + _pad(bytes(value))
    if isinstance(value, str):
        text = value.encode("utf-8") + b"\0"
        return _u32(STRING) + _u32(len(text)) + _pad(text)
    if isinstance(value, uuid.UUID):
        return _u32(UUID) + value.bytes
    if isinstance(value, list):
        content = _u32(len(value)) + b"".join(encode_object(item) for item in value)
        return _u32(ARRAY) + _u32(len(content)) + content
    if isinstance(value, dict):
        entries = b"".join(
            _pad(key.encode("utf-8") + b"\0") + encode_object(item) for key, item in value.items()
        )
        content = _u32(len(value)) + entries
        return _u32(DICTIONARY) + _u32(len(content)) + content
    if isinstance(value, FileTransfer):
        return _u32(FILE_TRANSFER) + struct.pack("<Q", value.message_id) + encode_object(
            value.value)
    raise TypeError("no XPC type for %r" % type(value))


class _Reader:
    def __init__(self, data, offset=0, end=None):
        self.data = data
        self.at = offset
        self.end = len(data) if end is None else end

    def take(self, count):
        if count < 0 or self.at + count > self.end:
            raise XpcError("object runs past its end at %d" % self.at)
        part = self.data[self.at:self.at + count]
        self.at += count
        return part

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def padded(self, count):
        part = self.take(count)
        self.take(-count % 4)
        return part

    def cstring(self):
        end = self.data.find(b"\0", self.at, self.end)
        if end < 0:
            raise XpcError("key without NUL at %d" % self.at)
        text = self.padded(end + 1 - self.at)[:-1]
        return text.decode("utf-8")


def _decode(reader):
    code = reader.u32()
    if code == NULL:
        return None
    if code == BOOL:
        return reader.take(4)[0] != 0
    if code == INT64:
        return struct.unpack("<q", reader.take(8))[0]
    if code == UINT64:
        return U64(struct.unpack("<Q", reader.take(8))[0])
    if code == DOUBLE:
        return struct.unpack("<d", reader.take(8))[0]
    if code == DATE:
        return Date(struct.unpack("<q", reader.take(8))[0])
    if code == DATA:
        return bytes(reader.padded(reader.u32()))
    if code == STRING:
        text = reader.padded(reader.u32())
        if not text.endswith(b"\0"):
            raise XpcError("string without NUL")
        return text[:-1].decode("utf-8")
    if code == UUID:
        return uuid.UUID(bytes=bytes(reader.take(16)))
    if code in (ARRAY, DICTIONARY):
        size = reader.u32()
        inner = _Reader(reader.data, reader.at, reader.at + size)
        reader.take(size)
        count = inner.u32()
        if code == ARRAY:
            value = [_decode(inner) for _ in range(count)]
        else:
            value = {}
            for _ in range(count):
                key = inner.cstring()
                value[key] = _decode(inner)
        if inner.at != inner.end:
            raise XpcError("container length %d leaves %d bytes" % (size, inner.end - inner.at))
        return value
    if code == FILE_TRANSFER:
        message_id = struct.unpack("<Q", reader.take(8))[0]
        return FileTransfer(message_id, _decode(reader))
    raise XpcError("unknown type 0x%x" % code)


def decode_object(data):
    reader = _Reader(data)
    value = _decode(reader)
    if reader.at != len(data):
        raise XpcError("%d bytes after the object" % (len(data) - reader.at))
    return value


def encode_body(value):
    return struct.pack("<II", BODY_MAGIC, BODY_VERSION) + encode_object(value)


def decode_body(body):
    if len(body) < 8:
        raise XpcError("body of %d bytes" % len(body))
    magic, version = struct.unpack_from("<II", body)
    if magic != BODY_MAGIC:
        raise XpcError("body magic 0x%08x" % magic)
    if version != BODY_VERSION:
        raise XpcError("body version %d" % version)
    return decode_object(body[8:])


class Message:
    """`value` is None for a message without a body."""

    def __init__(self, flags, message_id=0, value=None, has_body=None):
        self.flags = flags
        self.message_id = message_id
        self.value = value
        self.has_body = value is not None if has_body is None else has_body

    def encode(self):
        body = encode_body(self.value) if self.has_body else b""
        return WRAPPER.pack(WRAPPER_MAGIC, self.flags, len(body), self.message_id) + body

    def __repr__(self):
        return "Message(0x%x, %d, %r)" % (self.flags, self.message_id, self.value)


class MessageReader:
    """Collects one stream's DATA payloads; yields messages once whole."""

    def __init__(self):
        self._buffer = bytearray()

    def feed(self, data):
        self._buffer += data
        out = []
        while len(self._buffer) >= WRAPPER.size:
            magic, flags, length, message_id = WRAPPER.unpack_from(self._buffer)
            if magic != WRAPPER_MAGIC:
                raise XpcError("wrapper magic 0x%08x" % magic)
            if length > MAX_BODY:
                raise XpcError("body length %d" % length)
            if len(self._buffer) < WRAPPER.size + length:
                break
            body = bytes(self._buffer[WRAPPER.size:WRAPPER.size + length])
            del self._buffer[:WRAPPER.size + length]
            value = decode_body(body) if length else None
            out.append(Message(flags, message_id, value, has_body=length > 0))
        return out
