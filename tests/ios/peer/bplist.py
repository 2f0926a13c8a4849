"""The few binary-plist details plistlib hides: writing a real as a 4-byte
float (as some clients' plist libraries do for a value a float holds
exactly) and telling which size an archive's root real was written in."""

import plistlib
import struct


def dumps(value, real_size=8):
    """A binary plist of dictionaries (string keys), lists, strings, ints,
    floats (all written with `real_size` bytes, 4 or 8), bools, bytes and
    plistlib.UID; one-byte object references (at most 255 objects)."""
    objects = []

    def add(item):
        index = len(objects)
        objects.append(None)
        if isinstance(item, dict):
            keys = [add(k) for k in item]
            values = [add(v) for v in item.values()]
            objects[index] = _count(0xD, len(keys)) + bytes(keys) + bytes(values)
        elif isinstance(item, list):
            refs = [add(v) for v in item]
            objects[index] = _count(0xA, len(refs)) + bytes(refs)
        else:
            objects[index] = _scalar(item, real_size)
        return index

    add(value)
    if len(objects) > 255:
        raise ValueError("too many objects for one-byte references")
    out = bytearray(b"bplist00")
    offsets = []
    for data in objects:
        offsets.append(len(out))
        out += data
    table = len(out)
    width = 1 if table < 256 else 2 if table < 65536 else 4
    for offset in offsets:
        out += offset.to_bytes(width, "big")
    out += struct.pack(">6xBBQQQ", width, 1, len(objects), 0, table)
    return bytes(out)


def _count(marker, count):
    if count < 15:
        return bytes([marker << 4 | count])
    return bytes([marker << 4 | 0xF]) + _int(count)


def _int(value):
    if 0 <= value < 1 << 8:
        return struct.pack(">BB", 0x10, value)
    if 0 <= value < 1 << 16:
        return struct.pack(">BH", 0x11, value)
    if 0 <= value < 1 << 32:
        return struct.pack(">BI", 0x12, value)
    return struct.pack(">Bq", 0x13, value)


def _scalar(item, real_size):
    if isinstance(item, bool):
        return b"\x09" if item else b"\x08"
    if isinstance(item, plistlib.UID):
        return struct.pack(">BB", 0x80, item.data)
    if isinstance(item, int):
        return _int(item)
    if isinstance(item, float):
        return struct.pack(">Bf", 0x22, item) if real_size == 4 else struct.pack(">Bd", 0x23, item)
    if isinstance(item, bytes):
        return _count(0x4, len(item)) + item
    if isinstance(item, str):
        try:
            data = item.encode("ascii")
            return _count(0x5, len(data)) + data
        except UnicodeEncodeError:
            data = item.encode("utf-16-be")
            return _count(0x6, len(data) // 2) + data
    raise TypeError("cannot write %r" % type(item))


def root_real_size(data):
    """For an NSKeyedArchiver binary plist: 4 or 8 when the object that
    `$top.root` names is a real of that size, else None."""
    try:
        value = plistlib.loads(data)
        root = value["$top"]["root"]
        if not isinstance(root, plistlib.UID):
            return None
        width, ref_size, count, top, table = struct.unpack(">6xBBQQQ", data[-32:])
        top_offset = int.from_bytes(data[table + top * width:table + (top + 1) * width], "big")
        objects_ref = _dict_value(data, top_offset, ref_size, width, table, b"$objects")
        if objects_ref is None:
            return None
        offset = _offset(data, objects_ref, width, table)
        marker = data[offset]
        if marker >> 4 != 0xA:
            return None
        length, at = marker & 0xF, offset + 1
        if length == 0xF:
            length, at = _read_int(data, at)
        if root.data >= length:
            return None
        element = int.from_bytes(data[at + root.data * ref_size:at + (root.data + 1) * ref_size],
                                 "big")
        marker = data[_offset(data, element, width, table)]
    except (ValueError, KeyError, IndexError, TypeError, struct.error,
            plistlib.InvalidFileException):
        return None
    return {0x22: 4, 0x23: 8}.get(marker)


def _offset(data, ref, width, table):
    return int.from_bytes(data[table + ref * width:table + (ref + 1) * width], "big")


def _read_int(data, at):
    size = 1 << (data[at] & 0xF)
    return int.from_bytes(data[at + 1:at + 1 + size], "big"), at + 1 + size


def _dict_value(data, offset, ref_size, width, table, wanted):
    marker = data[offset]
    if marker >> 4 != 0xD:
        return None
    count, at = marker & 0xF, offset + 1
    if count == 0xF:
        count, at = _read_int(data, at)
    for i in range(count):
        key_ref = int.from_bytes(data[at + i * ref_size:at + (i + 1) * ref_size], "big")
        key_at = _offset(data, key_ref, width, table)
        key_marker = data[key_at]
        length, start = key_marker & 0xF, key_at + 1
        if length == 0xF:
            length, start = _read_int(data, start)
        if key_marker >> 4 == 0x5 and data[start:start + length] == wanted:
            value_at = at + (count + i) * ref_size
            return int.from_bytes(data[value_at:value_at + ref_size], "big")
    return None
