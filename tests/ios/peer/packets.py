"""IPv6 packets on the tunnel stream: splitting the byte stream, the
phone-side segment faults, and the ICMPv6 echo request the peer can send
with its handshake."""

import socket
import struct

IPV6_HEADER = 40
MAX_PACKET = 65535 + IPV6_HEADER
NEXT_TCP = 6
NEXT_ICMPV6 = 58
ECHO_REQUEST, ECHO_REPLY = 128, 129
ECHO_ID = 0x5950
ECHO_DATA = b"peer echo"


class OutOfStep(Exception):
    """The stream does not hold IPv6 packets where one must start."""


class Splitter:
    """Cuts the client's byte stream into whole packets by the IPv6 payload
    length; a packet larger than the granted MTU or a version other than 6
    means the stream is out of step."""

    def __init__(self, mtu):
        self.mtu = mtu
        self._buffer = bytearray()

    def feed(self, data):
        self._buffer += data
        out = []
        while len(self._buffer) >= IPV6_HEADER:
            if self._buffer[0] >> 4 != 6:
                raise OutOfStep("version %d" % (self._buffer[0] >> 4))
            size = IPV6_HEADER + struct.unpack_from(">H", self._buffer, 4)[0]
            if size > self.mtu:
                raise OutOfStep("oversize %d > mtu %d" % (size, self.mtu))
            if len(self._buffer) < size:
                break
            out.append(bytes(self._buffer[:size]))
            del self._buffer[:size]
        return out


def tcp_payload_length(packet):
    """Payload bytes of a TCP segment without extension headers, else 0."""
    if len(packet) < IPV6_HEADER + 20 or packet[6] != NEXT_TCP:
        return 0
    offset = (packet[IPV6_HEADER + 12] >> 4) * 4
    return max(0, len(packet) - IPV6_HEADER - offset)


class SegmentFaults:
    """Counts the phone's TCP segments that carry payload (from 1, over the
    whole tunnel): segment `drop` is not delivered (once: TCP resends it),
    segment `reorder` is delivered after the next one."""

    def __init__(self, drop, reorder, events):
        self.drop = drop
        self.reorder = reorder
        self.events = events
        self.count = 0
        self.held = None

    def filter(self, packet):
        """The packets to deliver now, in order."""
        if tcp_payload_length(packet) == 0:
            return [packet]
        self.count += 1
        if self.held is not None:
            held, self.held = self.held, None
            return [packet, held]
        if self.count == self.drop:
            self.events.write(event="segment_dropped", n=self.count)
            return []
        if self.count == self.reorder:
            self.events.write(event="segment_reordered", n=self.count)
            self.held = packet
            return []
        return [packet]


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def echo_request(source, destination):
    """An ICMPv6 echo request from the phone to the client: a client stack
    answers it, so its reply shows that the packet was read whole."""
    src = socket.inet_pton(socket.AF_INET6, source)
    dst = socket.inet_pton(socket.AF_INET6, destination)
    body = struct.pack(">BBHHH", ECHO_REQUEST, 0, 0, ECHO_ID, 1) + ECHO_DATA
    pseudo = src + dst + struct.pack(">I3xB", len(body), NEXT_ICMPV6)
    body = body[:2] + struct.pack(">H", _checksum(pseudo + body)) + body[4:]
    header = struct.pack(">IHBB", 6 << 28, len(body), NEXT_ICMPV6, 255)
    return header + src + dst + body


def is_echo_reply(packet):
    return (
        len(packet) >= IPV6_HEADER + 8
        and packet[6] == NEXT_ICMPV6
        and packet[IPV6_HEADER] == ECHO_REPLY
        and struct.unpack_from(">H", packet, IPV6_HEADER + 4)[0] == ECHO_ID
    )
