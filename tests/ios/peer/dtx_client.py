"""The client side of instruments for selfcheck17.py, as the protocol
document describes it: read the phone's capabilities, open the
LocationSimulation channel, set and stop the location, and report every
answer the phone gave."""

import socket

import dtx
import dtx_server

WAIT_S = 5


class Client:
    def __init__(self, server, port, ack_phone=True):
        self.sock = socket.create_connection((server, port), timeout=WAIT_S)
        self.reader = dtx.Reader(dtx.recv_exact_from(self.sock))
        self.ack_phone = ack_phone
        self.next_identifier = 1
        self.phone_messages = []

    def call(self, channel, selector, aux=None, wait_s=WAIT_S):
        identifier = self.next_identifier
        self.next_identifier += 1
        self.sock.sendall(dtx.Message(identifier, 0, channel, True, dtx.CALL, aux=aux,
                                      payload=dtx.archive(selector)).encode())
        return self.answer(channel, identifier, wait_s)

    def answer(self, channel, identifier, wait_s=WAIT_S):
        """The phone's answer to (channel, identifier) as a dictionary;
        "timeout" or "closed" when none came."""
        self.sock.settimeout(wait_s)
        try:
            while True:
                message = self.reader.read()
                if message is None:
                    return "closed"
                if message.conversation == 0:
                    self._phone_message(message)
                    continue
                if (message.channel, message.identifier) == (channel, identifier):
                    return describe(message)
        except socket.timeout:
            return "timeout"
        except OSError:
            return "closed"

    def _phone_message(self, message):
        self.phone_messages.append(describe(message))
        if message.expects_reply and self.ack_phone:
            self.sock.sendall(dtx.ack_for(message).encode())

    def first_message(self):
        self.sock.settimeout(WAIT_S)
        message = self.reader.read()
        return describe(message) if message is not None else None

    def close(self):
        self.sock.close()


def describe(message):
    found = {"id": message.identifier, "type": message.kind, "conversation": message.conversation,
             "channel": message.channel, "expects_reply": message.expects_reply,
             "fragments": message.fragments, "payload_bytes": len(message.payload)}
    if message.payload:
        try:
            found["payload"] = dtx.unarchive(message.payload)
        except dtx.DtxError as exc:
            found["payload"] = "unreadable: %s" % exc
    if message.aux_raw:
        entries = dtx.decode_aux(message.aux_raw)
        found["aux"] = [dtx.unarchive(v) if k == dtx.AUX_BYTES else v for k, v in entries]
    return found


def location_session(server, port, plan):
    """plan: {"sets": [[lat, lon, real size], ...], "stop": bool,
    "ack_phone": bool, "wait_s": s, "linger_s": s}."""
    client = Client(server, port, plan.get("ack_phone", True))
    wait = plan.get("wait_s", WAIT_S)
    found = {"first": client.first_message()}
    client.sock.sendall(dtx.Message(client.next_identifier, 0, 0, False, dtx.CALL,
                                    aux=[(dtx.AUX_BYTES, dtx.archive(
                                        {"com.apple.private.DTXBlockCompression": 0,
                                         "com.apple.private.DTXConnection": 1}))],
                                    payload=dtx.archive(dtx_server.CAPABILITIES)).encode())
    client.next_identifier += 1
    found["channel"] = client.call(0, dtx_server.REQUEST_CHANNEL, aux=[
        (dtx.AUX_U32, 1), (dtx.AUX_BYTES, dtx.archive(dtx_server.LOCATION_CHANNEL))])
    if plan.get("pipelined"):
        # Every set goes out before any answer is read: the order of the
        # answers is the phone's.
        identifiers = []
        for lat, lon, size in plan.get("sets", []):
            identifiers.append(client.next_identifier)
            client.next_identifier += 1
            client.sock.sendall(dtx.Message(identifiers[-1], 0, 1, True, dtx.CALL, aux=[
                (dtx.AUX_BYTES, dtx.archive_real(lat, size)),
                (dtx.AUX_BYTES, dtx.archive_real(lon, size))],
                payload=dtx.archive(dtx_server.SET)).encode())
        found["answer_order"] = []
        client.sock.settimeout(wait)
        for _ in identifiers:
            message = client.reader.read()
            found["answer_order"].append(None if message is None else message.identifier)
        client.close()
        return found
    found["sets"] = []
    for lat, lon, size in plan.get("sets", []):
        found["sets"].append(client.call(1, dtx_server.SET, aux=[
            (dtx.AUX_BYTES, dtx.archive_real(lat, size)),
            (dtx.AUX_BYTES, dtx.archive_real(lon, size))], wait_s=wait))
    if plan.get("stop"):
        found["stop"] = client.call(1, dtx_server.STOP, wait_s=wait)
    if plan.get("linger_s"):
        # Reads on, so that a late message of the phone's is seen (and acked).
        found["linger"] = client.answer(-99, -99, plan["linger_s"])
    found["phone_messages"] = client.phone_messages
    client.close()
    return found
