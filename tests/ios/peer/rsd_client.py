"""The client side of discovery for selfcheck17.py, as the protocol
document describes it (HTTP/2 start, the three init messages, reading up to
the first non-empty dictionary on stream 1), and RSDCheckin."""

import plistlib
import socket
import struct

import http2
import xpc

WAIT_S = 20


def _type_name(value):
    return type(value).__name__


def discover(server, port, send_window_updates=True):
    sock = socket.create_connection((server, port), timeout=WAIT_S)
    out = [http2.PREFACE,
           http2.settings({3: 100, 4: 1048576}).encode(),
           http2.window_update(0, 983041).encode(),
           http2.Frame(http2.HEADERS, http2.FLAG_END_HEADERS, 1).encode(),
           http2.Frame(http2.DATA, 0, 1, xpc.Message(1, 0, {}).encode()).encode(),
           http2.Frame(http2.HEADERS, http2.FLAG_END_HEADERS, 3).encode(),
           http2.Frame(http2.DATA, 0, 3, xpc.Message(0x400001, 0).encode()).encode(),
           http2.Frame(http2.DATA, 0, 1, xpc.Message(0x201, 0).encode()).encode()]
    sock.sendall(b"".join(out))
    frames = http2.FrameReader()
    readers = {}
    found = {"answers": [], "frames": [], "settings": None, "acked": False}
    while True:
        data = sock.recv(65536)
        if not data:
            found["end"] = "closed"
            return found
        for frame in frames.feed(data):
            found["frames"].append(frame.kind)
            if frame.kind == http2.SETTINGS:
                if frame.flags & http2.FLAG_ACK:
                    found["acked"] = True
                else:
                    found["settings"] = {str(k): v for k, v in
                                         http2.parse_settings(frame.payload).items()}
                    sock.sendall(http2.settings_ack().encode())
            elif frame.kind in (http2.GOAWAY, http2.RST_STREAM):
                found["end"] = "goaway" if frame.kind == http2.GOAWAY else "rst_stream"
                return found
            elif frame.kind == http2.DATA:
                reader = readers.setdefault(frame.stream, xpc.MessageReader())
                for message in reader.feed(frame.payload):
                    value = message.value
                    found["answers"].append([frame.stream, message.flags, message.message_id,
                                             "none" if not message.has_body else
                                             "{}" if value == {} else "dict"])
                    if frame.stream == 1 and isinstance(value, dict) and value:
                        found["handshake"] = _summary(value)
                        sock.close()
                        return found


def _summary(value):
    properties = value.get("Properties", {})
    return {
        "keys": list(value),
        "MessagingProtocolVersion": [value.get("MessagingProtocolVersion"),
                                     _type_name(value.get("MessagingProtocolVersion"))],
        "UUID": _type_name(value.get("UUID")),
        "properties": {key: [properties[key], _type_name(properties[key])]
                       for key in ("UniqueDeviceID", "ProductType", "OSVersion", "BuildVersion",
                                   "UniqueChipID", "ChipID", "BoardId", "SecurityDomain")
                       if key in properties},
        "services": value.get("Services", {}),
    }


def call(sock, value):
    """Sends `value` as a length-prefixed plist and returns the answer."""
    body = plistlib.dumps(value)
    sock.sendall(struct.pack(">I", len(body)) + body)
    return read(sock)


def read(sock):
    """One length-prefixed plist; EOFError when the stream ends first."""
    (length,) = struct.unpack(">I", _exact(sock, 4))
    return plistlib.loads(_exact(sock, length))


def _exact(sock, count):
    data = b""
    while len(data) < count:
        more = sock.recv(count - len(data))
        if not more:
            raise EOFError("closed")
        data += more
    return data


def checkin_and_query(server, port):
    """RSDCheckin, then the image mounter's Developer Mode query."""
    sock = socket.create_connection((server, port), timeout=WAIT_S)
    first = call(sock, {"Label": "selfcheck", "ProtocolVersion": "2", "Request": "RSDCheckin"})
    second = read(sock)
    reply = call(sock, {"Command": "QueryDeveloperModeStatus"})
    sock.close()
    return [first, second, reply]
