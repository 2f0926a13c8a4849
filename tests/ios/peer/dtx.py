"""DTX, the instruments message format: the 32-byte message header, the
16-byte payload header, the auxiliary primitive dictionary and the minimum
of NSKeyedArchiver the location channel needs. The one codec of the phone's
instruments server, the self-check's client and its cases."""

import plistlib
import struct

import bplist

MAGIC = b"\x79\x5b\x3d\x1f"
HEADER = struct.Struct("<4sIHHIIIiI")
PAYLOAD_HEADER = struct.Struct("<IIII")
AUX_HEADER = struct.Struct("<IIII")
ACK, RAW, CALL, REPLY, ERROR, COMPRESSED = 0, 1, 2, 3, 4, 0x0707
# The largest body a fragment carries in the captures (65,536 - 32).
FRAGMENT_BODY = 65504
# A message larger than this is a fault of the other side, not a message.
MAX_BODY = 64 * 1024 * 1024

AUX_STRING, AUX_BYTES, AUX_U32, AUX_I64, AUX_DOUBLE, AUX_NULL = 0x01, 0x02, 0x03, 0x06, 0x09, 0x0A


class DtxError(Exception):
    """Bytes that are not DTX; the connection cannot go on."""


class Message:
    def __init__(self, identifier, conversation, channel, expects_reply, kind=ACK,
                 aux=None, payload=b"", flags=0):
        self.identifier = identifier
        self.conversation = conversation
        self.channel = channel
        self.expects_reply = expects_reply
        self.kind = kind
        self.aux = aux  # list of (type, value), None: no aux at all
        self.payload = payload
        self.flags = flags

    def body(self):
        aux = encode_aux(self.aux) if self.aux is not None else b""
        total = len(aux) + len(self.payload)
        return PAYLOAD_HEADER.pack(self.kind, len(aux), total, self.flags) + aux + self.payload

    def encode(self, fragment_size=None):
        """The message's bytes; with `fragment_size`, split as a phone does:
        a header-only first fragment giving the whole length, then chunks of
        at most `fragment_size` bytes."""
        body = self.body()
        if not fragment_size:
            return self._header(0, 1, len(body)) + body
        chunks = [body[i:i + fragment_size] for i in range(0, len(body), fragment_size)]
        count = len(chunks) + 1
        out = [self._header(0, count, len(body))]
        for index, chunk in enumerate(chunks, start=1):
            out.append(self._header(index, count, len(chunk)) + chunk)
        return b"".join(out)

    def _header(self, index, count, length):
        return HEADER.pack(MAGIC, HEADER.size, index, count, length, self.identifier,
                           self.conversation, self.channel, 1 if self.expects_reply else 0)


def ack_for(message):
    """The 48-byte acknowledgement of a message that expects a reply."""
    return Message(message.identifier, message.conversation + 1, message.channel, False, ACK)


def encode_aux(entries):
    out = bytearray()
    for kind, value in entries:
        out += struct.pack("<II", AUX_NULL, kind)
        if kind in (AUX_STRING, AUX_BYTES):
            data = value.encode("utf-8") if isinstance(value, str) else value
            out += struct.pack("<I", len(data)) + data
        elif kind == AUX_U32:
            out += struct.pack("<I", value)
        elif kind == AUX_I64:
            out += struct.pack("<q", value)
        elif kind == AUX_DOUBLE:
            out += struct.pack("<d", value)
        elif kind != AUX_NULL:
            raise ValueError("aux type %#x" % kind)
    # The first word, as in every captured header: 512 * ceil((n + 16) / 512) - 16.
    capacity = 512 * ((len(out) + 16 + 511) // 512) - 16
    return AUX_HEADER.pack(capacity, 0, len(out), 0) + bytes(out)


def decode_aux(data):
    """[(type, value)] of the aux's arguments (the 0x0A keys dropped)."""
    if len(data) < AUX_HEADER.size:
        raise DtxError("aux shorter than its header")
    _, _, size, _ = AUX_HEADER.unpack_from(data)
    if AUX_HEADER.size + size > len(data):
        raise DtxError("aux entries size %d past the aux" % size)
    entries, at, end = [], AUX_HEADER.size, AUX_HEADER.size + size
    while at < end:
        if at + 4 > end:
            raise DtxError("aux entry cut")
        (kind,) = struct.unpack_from("<I", data, at)
        at += 4
        if kind == AUX_NULL:
            # A key: the next entry is the argument. A bare null argument
            # also reads as a key here; it carries nothing either way.
            continue
        if kind in (AUX_STRING, AUX_BYTES):
            if at + 4 > end:
                raise DtxError("aux length cut")
            (length,) = struct.unpack_from("<I", data, at)
            at += 4
            if at + length > end:
                raise DtxError("aux value of %d bytes past the aux" % length)
            value = bytes(data[at:at + length])
            entries.append((kind, value.decode("utf-8", "replace") if kind == AUX_STRING
                            else value))
            at += length
        elif kind == AUX_U32:
            entries.append((kind, struct.unpack_from("<I", data, at)[0]))
            at += 4
        elif kind == AUX_I64:
            entries.append((kind, struct.unpack_from("<q", data, at)[0]))
            at += 8
        elif kind == AUX_DOUBLE:
            entries.append((kind, struct.unpack_from("<d", data, at)[0]))
            at += 8
        else:
            raise DtxError("aux type %#x" % kind)
        if at > end:
            raise DtxError("aux value past the aux")
    return entries


def split_body(body):
    """(kind, aux bytes or None, payload bytes, flags) of a whole body."""
    if len(body) < PAYLOAD_HEADER.size:
        raise DtxError("body shorter than the payload header")
    kind, aux_length, total, flags = PAYLOAD_HEADER.unpack_from(body)
    if total < aux_length or PAYLOAD_HEADER.size + total > len(body):
        raise DtxError("payload header lengths %d/%d past a body of %d"
                       % (aux_length, total, len(body)))
    start = PAYLOAD_HEADER.size
    aux = bytes(body[start:start + aux_length]) if aux_length else None
    payload = bytes(body[start + aux_length:start + total])
    return kind, aux, payload, flags


def recv_exact_from(sock):
    """`recv_exact` for a Reader over a socket: None when the stream ends
    between messages, DtxError when it ends inside one."""
    def recv_exact(count):
        data = bytearray()
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                if not data:
                    return None
                raise DtxError("stream ended inside a message")
            data += chunk
        return bytes(data)
    return recv_exact


class Reader:
    """Whole messages from a stream, fragments joined. `on_fragment(header)`
    sees each first fragment of a fragmented message (to acknowledge it)."""

    def __init__(self, recv_exact, on_fragment=None):
        self.recv_exact = recv_exact
        self.on_fragment = on_fragment
        self.partial = {}  # (channel, identifier) -> [count, bytearray, first header]

    def read(self):
        """The next whole Message (its `fragments` member says how many
        pieces it came in); None at a clean end of stream."""
        while True:
            head = self.recv_exact(HEADER.size)
            if head is None:
                return None
            (magic, header_length, index, count, length, identifier, conversation,
             channel, expects) = HEADER.unpack(head)
            if magic != MAGIC:
                raise DtxError("magic %s" % magic.hex())
            if header_length != HEADER.size:
                raise DtxError("header length %d" % header_length)
            if count == 0 or index >= count or length > MAX_BODY:
                raise DtxError("fragment %d of %d, length %d" % (index, count, length))
            key = (channel, identifier)
            if count > 1 and index == 0:
                # The header-only first fragment: `length` is the whole body's.
                self.partial[key] = [count, bytearray(), length]
                if self.on_fragment is not None:
                    self.on_fragment(identifier, conversation, channel, bool(expects))
                continue
            body = self.recv_exact(length) if length else b""
            if body is None:
                raise DtxError("stream ended inside a message")
            if count > 1:
                entry = self.partial.get(key)
                if entry is None or entry[0] != count:
                    raise DtxError("fragment %d of %d without its first" % (index, count))
                entry[1] += body
                if index != count - 1:
                    continue
                del self.partial[key]
                if len(entry[1]) != entry[2]:
                    raise DtxError("fragments gave %d bytes, first said %d"
                                   % (len(entry[1]), entry[2]))
                body = bytes(entry[1])
            kind, aux, payload, flags = split_body(body)
            message = Message(identifier, conversation, channel, bool(expects), kind,
                              None, payload, flags)
            # Decoded by the receiver (decode_aux): a bad aux is its finding.
            message.aux_raw = aux
            message.fragments = count
            return message


# ----- NSKeyedArchiver ------------------------------------------------------
def _archive_root(objects, root=1):
    return {"$version": 100000, "$archiver": "NSKeyedArchiver",
            "$top": {"root": plistlib.UID(root)}, "$objects": objects}


def archive(value):
    """A string, number, boolean, None ($null), or {"$error": (domain, code,
    text)} (an NSError), archived as a binary plist."""
    if value is None:
        # nil: the root names "$null" itself.
        return plistlib.dumps(_archive_root(["$null"], 0), fmt=plistlib.FMT_BINARY)
    if isinstance(value, dict) and "$error" in value:
        domain, code, text = value["$error"]
        objects = [
            "$null",
            {"NSCode": code, "NSDomain": plistlib.UID(2), "NSUserInfo": plistlib.UID(3),
             "$class": plistlib.UID(7)},
            domain,
            {"NS.keys": [plistlib.UID(4)], "NS.objects": [plistlib.UID(5)],
             "$class": plistlib.UID(6)},
            "NSLocalizedDescription",
            text,
            {"$classname": "NSDictionary", "$classes": ["NSDictionary", "NSObject"]},
            {"$classname": "NSError", "$classes": ["NSError", "NSObject"]},
        ]
        return plistlib.dumps(_archive_root(objects), fmt=plistlib.FMT_BINARY)
    if isinstance(value, dict):
        keys = list(value)
        objects = ["$null", None]
        key_ids, value_ids = [], []
        for key in keys:
            key_ids.append(plistlib.UID(len(objects)))
            objects.append(key)
        for key in keys:
            value_ids.append(plistlib.UID(len(objects)))
            objects.append(value[key])
        objects.append({"$classname": "NSDictionary", "$classes": ["NSDictionary", "NSObject"]})
        objects[1] = {"NS.keys": key_ids, "NS.objects": value_ids,
                      "$class": plistlib.UID(len(objects) - 1)}
        return plistlib.dumps(_archive_root(objects), fmt=plistlib.FMT_BINARY)
    return plistlib.dumps(_archive_root(["$null", value]), fmt=plistlib.FMT_BINARY)


def archive_real(value, size):
    """The real `value` archived with a root real of `size` bytes, 4 or 8
    (plistlib writes every real in 8; a client may send either)."""
    return bplist.dumps(_archive_root(["$null", float(value)]), real_size=size)


def unarchive(data):
    """The archived root as Python values: strings, numbers, None for $null
    and NSNull, dictionaries and lists resolved; raises DtxError."""
    try:
        root = plistlib.loads(data)
        objects = root["$objects"]
        top = root["$top"]["root"]
    except Exception as exc:  # plistlib raises several unrelated types
        raise DtxError("not an archive: %s" % exc) from exc
    return _resolve(objects, top, 0)


def _resolve(objects, ref, depth):
    if depth > 32:
        raise DtxError("archive nested too deep")
    if not isinstance(ref, plistlib.UID) or ref.data >= len(objects):
        raise DtxError("archive reference %r" % (ref,))
    value = objects[ref.data]
    if value == "$null":
        return None
    if not isinstance(value, dict):
        return value
    classname = None
    if isinstance(value.get("$class"), plistlib.UID):
        klass = objects[value["$class"].data] if value["$class"].data < len(objects) else {}
        classname = klass.get("$classname") if isinstance(klass, dict) else None
    if classname == "NSNull":
        return None
    if "NS.keys" in value:
        return {_resolve(objects, k, depth + 1): _resolve(objects, v, depth + 1)
                for k, v in zip(value["NS.keys"], value.get("NS.objects", []))}
    if "NS.objects" in value:
        return [_resolve(objects, v, depth + 1) for v in value["NS.objects"]]
    if "NS.string" in value:
        return value["NS.string"]
    return {k: (_resolve(objects, v, depth + 1) if isinstance(v, plistlib.UID) else v)
            for k, v in value.items() if k != "$class"} | {"$classname": classname}


def archived_real_size(data):
    """4 or 8 when the archive's root is a real written in that many bytes,
    else None (plistlib reads both sizes alike and does not say which)."""
    return bplist.root_real_size(data)
