"""The phone's instruments service (dtservicehub) inside the tunnel: DTX on
plain TCP. It announces its capabilities first, opens channels, plays the
LocationSimulation channel, and answers the location calls the way the
`dtx` configuration says (the reply forms a phone uses, an error, silence,
a delay, fragments, a message of its own that wants acknowledging)."""

import os
import socket
import threading
import time

import dtx

LOCATION_CHANNEL = "com.apple.instruments.server.services.LocationSimulation"
REQUEST_CHANNEL = "_requestChannelWithCode:identifier:"
SET = "simulateLocationWithLatitude:longitude:"
STOP = "stopLocationSimulation"
CAPABILITIES = "_notifyOfPublishedCapabilities:"
CANCELED = "_channelCanceled:"
PHONE_CAPABILITIES = {"com.apple.private.DTXBlockCompression": 2,
                      "com.apple.private.DTXConnection": 1}
ERROR_DOMAIN = "DTXMessage"
_CAPTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                        "shared", "protocols", "captures", "conn-in2.dump")

DEFAULTS = {
    "capabilities": "captured",
    "capture_path": None,
    "reply": "nil",
    "channel_reply": "nil",
    "error_text": "The location could not be simulated.",
    "reply_delay_ms": 0,
    "fragment_reply": None,
    "phone_message": False,
    "phone_message_wait_ms": 2000,
    "drop_on_call": None,
}
REPLY_FORMS = ("nil", "null", "ack", "error", "none")


def settings(config):
    """The `dtx` member of the peer's configuration over the defaults."""
    resolved = dict(DEFAULTS)
    resolved.update(config.get("dtx", {}))
    if resolved["reply"] not in REPLY_FORMS:
        raise ValueError("dtx.reply %r is not one of %s" % (resolved["reply"], REPLY_FORMS))
    return resolved


def captured_capabilities(path=None):
    """The first message of a real phone's connection, as captured: its
    `_notifyOfPublishedCapabilities:` (identifier 1, no reply wanted)."""
    with open(path or _CAPTURE, "rb") as source:
        data = source.read(4096)
    length = dtx.HEADER.unpack_from(data)[4]
    return data[:dtx.HEADER.size + length]


class Connection:
    """One client connection. The reader runs on the connection's own
    thread; a delayed reply or the phone's own message uses a timer thread,
    so every write holds `_write_lock`."""

    def __init__(self, sock, options, events):
        self.sock = sock
        self.options = options
        self.events = events
        self._write_lock = threading.Lock()
        self._lock = threading.Lock()
        self.channels = {}  # code -> identifier
        self.next_identifier = 1
        self.calls = 0
        self.awaiting_ack = {}  # (channel, identifier) -> threading.Event

    def run(self):
        self._send_capabilities()
        reader = dtx.Reader(dtx.recv_exact_from(self.sock), self._on_first_fragment)
        try:
            while True:
                message = reader.read()
                if message is None:
                    self.events.write(event="dtx_closed", reason="client closed")
                    return
                if not self._handle(message):
                    return
        except dtx.DtxError as exc:
            self.events.write(event="dtx_error", detail=str(exc))
        except OSError as exc:
            self.events.write(event="dtx_closed", reason="stream: %s" % exc)

    # ----- reading -----------------------------------------------------
    def _on_first_fragment(self, identifier, conversation, channel, expects):
        self.events.write(event="dtx_fragmented", identifier=identifier, channel=channel)
        if expects:
            self._send(dtx.Message(identifier, conversation + 1, channel, False, dtx.ACK))

    def _handle(self, message):
        """False ends the connection."""
        with self._lock:
            self.next_identifier = max(self.next_identifier, message.identifier + 1)
        if message.kind == dtx.ACK or message.conversation > 0:
            self._on_answer(message)
            return True
        if message.kind == dtx.COMPRESSED:
            self.events.write(event="dtx_error", detail="compressed message (not offered)",
                              identifier=message.identifier)
            return True
        if message.kind != dtx.CALL:
            self.events.write(event="dtx_error", detail="message type %d" % message.kind,
                              identifier=message.identifier)
            return True
        try:
            selector = dtx.unarchive(message.payload) if message.payload else None
            aux = dtx.decode_aux(message.aux_raw) if message.aux_raw else []
        except dtx.DtxError as exc:
            self.events.write(event="dtx_error", detail=str(exc), identifier=message.identifier)
            self._error(message, "unreadable message: %s" % exc)
            return True
        self.events.write(event="dtx", selector=selector, channel=message.channel,
                          identifier=message.identifier, expects_reply=message.expects_reply,
                          fragments=message.fragments)
        if message.channel == 0:
            return self._control(message, selector, aux)
        return self._on_channel(message, selector, aux)

    def _on_answer(self, message):
        """An answer from the client: the acknowledgement of the phone's own
        message, or something unasked for (logged)."""
        with self._lock:
            waiting = self.awaiting_ack.get((message.channel, message.identifier))
        if waiting is not None and message.conversation == 1:
            waiting.set()
            return
        self.events.write(event="dtx_unexpected_answer", identifier=message.identifier,
                          channel=message.channel, conversation=message.conversation,
                          type=message.kind)

    # ----- channel 0 ---------------------------------------------------
    def _control(self, message, selector, aux):
        if selector == CAPABILITIES:
            capabilities = None
            if aux and aux[0][0] == dtx.AUX_BYTES:
                try:
                    capabilities = dtx.unarchive(aux[0][1])
                except dtx.DtxError:
                    capabilities = None
            self.events.write(event="dtx_capabilities", capabilities=capabilities)
            if message.expects_reply:
                self._send(dtx.ack_for(message))
            return True
        if selector == REQUEST_CHANNEL:
            return self._open_channel(message, aux)
        if selector == CANCELED:
            code = aux[0][1] if aux and aux[0][0] in (dtx.AUX_U32, dtx.AUX_I64) else None
            with self._lock:
                self.channels.pop(code, None)
            self.events.write(event="dtx_channel_canceled", code=code)
            return True
        self._error(message, "unknown selector %s on the control channel" % selector)
        return True

    def _open_channel(self, message, aux):
        code = aux[0][1] if len(aux) == 2 and aux[0][0] == dtx.AUX_U32 else None
        identifier = None
        if len(aux) == 2 and aux[1][0] == dtx.AUX_BYTES:
            try:
                identifier = dtx.unarchive(aux[1][1])
            except dtx.DtxError:
                identifier = None
        if code is None or not isinstance(identifier, str) or message.conversation != 0:
            self.events.write(event="dtx_error", detail="bad channel request",
                              identifier=message.identifier)
            self._error(message, "bad channel request")
            return True
        with self._lock:
            self.channels[code] = identifier
        self.events.write(event="dtx_channel", code=code, identifier=identifier,
                          expects_reply=message.expects_reply)
        if message.expects_reply:
            # "ack": the plain type-0 answer a captured phone gave instead.
            kind = dtx.ACK if self.options["channel_reply"] == "ack" else dtx.REPLY
            self._send(dtx.Message(message.identifier, 1, 0, False, kind))
        if identifier == LOCATION_CHANNEL and self.options["phone_message"]:
            threading.Thread(target=self._phone_message, args=(code,), daemon=True).start()
        return True

    # ----- channels ----------------------------------------------------
    def _on_channel(self, message, selector, aux):
        with self._lock:
            name = self.channels.get(message.channel)
            self.calls += 1
            calls = self.calls
        if name != LOCATION_CHANNEL:
            self.events.write(event="dtx_error", detail="call on channel %d (%s)"
                              % (message.channel, name), identifier=message.identifier)
            self._error(message, "no such channel")
            return True
        if self.options["drop_on_call"] is not None and calls >= int(self.options["drop_on_call"]):
            self.events.write(event="dtx_dropped", selector=selector)
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        if selector == SET:
            found = self._coordinates(aux)
            if isinstance(found, str):
                self.events.write(event="instrument_bad", detail=found)
                self._error(message, found)
                return True
            self.events.write(event="instrument_set", **found)
        elif selector == STOP:
            if aux:
                self.events.write(event="instrument_bad",
                                  detail="stop with %d arguments" % len(aux))
            self.events.write(event="instrument_clear")
        else:
            self._error(message, "unrecognized selector %s" % selector)
            return True
        if message.expects_reply:
            self._reply(message, calls)
        return True

    @staticmethod
    def _coordinates(aux):
        """{lat, lon, real_bytes} from two archived reals; a text saying
        what is wrong otherwise."""
        if len(aux) != 2:
            return "%d arguments, not 2" % len(aux)
        values, sizes = [], []
        for kind, value in aux:
            if kind == dtx.AUX_DOUBLE:
                # Not the documented form (an archived real), but unambiguous.
                values.append(value)
                sizes.append("aux double")
                continue
            if kind != dtx.AUX_BYTES:
                return "argument of aux type %#x" % kind
            try:
                number = dtx.unarchive(value)
            except dtx.DtxError as exc:
                return "argument: %s" % exc
            if not isinstance(number, float):
                return "argument is %s, not a real" % type(number).__name__
            values.append(number)
            sizes.append(dtx.archived_real_size(value))
        found = {"lat": values[0], "lon": values[1]}
        if sizes[0] == sizes[1]:
            found["real_bytes"] = sizes[0]
        else:
            found["real_bytes"] = sizes
        return found

    # ----- writing -----------------------------------------------------
    def _send(self, message, fragment_size=None):
        data = message.encode(fragment_size)
        with self._write_lock:
            self.sock.sendall(data)

    def _error(self, message, text):
        if message.expects_reply:
            self._send(dtx.Message(message.identifier, message.conversation + 1,
                                   message.channel, False, dtx.ERROR,
                                   payload=dtx.archive({"$error": (ERROR_DOMAIN, 1, text)})))

    def _delay_s(self, call):
        """`reply_delay_ms`: one figure for every answer, or a list giving
        the n-th call's (missing ones 0)."""
        delay = self.options["reply_delay_ms"] or 0
        if isinstance(delay, list):
            delay = delay[call - 1] if call - 1 < len(delay) else 0
        return float(delay or 0) / 1000

    def _reply(self, message, call):
        form = self.options["reply"]
        if form == "none":
            self.events.write(event="dtx_reply", form="none", identifier=message.identifier)
            return
        conversation = message.conversation + 1
        if form == "nil":
            reply = dtx.Message(message.identifier, conversation, message.channel, False, dtx.REPLY)
        elif form == "null":
            reply = dtx.Message(message.identifier, conversation, message.channel, False,
                                dtx.REPLY, payload=dtx.archive(None))
        elif form == "ack":
            reply = dtx.ack_for(message)
        else:
            reply = dtx.Message(message.identifier, conversation, message.channel, False,
                                dtx.ERROR, payload=dtx.archive(
                                    {"$error": (ERROR_DOMAIN, 1, self.options["error_text"])}))
        delay = self._delay_s(call)
        fragment = self.options["fragment_reply"]

        def send():
            if delay:
                time.sleep(delay)
            try:
                self._send(reply, fragment)
            except OSError:
                return
            self.events.write(event="dtx_reply", form=form, identifier=message.identifier,
                              fragmented=bool(fragment), delay_ms=int(delay * 1000))

        if delay:
            # Later messages are read meanwhile: replies may overtake this one.
            threading.Thread(target=send, daemon=True).start()
        else:
            send()

    def _phone_message(self, code):
        """A message of the phone's own on -code that wants a reply: the
        client must acknowledge it."""
        with self._lock:
            identifier = self.next_identifier
            self.next_identifier += 1
            arrived = threading.Event()
            self.awaiting_ack[(-code, identifier)] = arrived
        message = dtx.Message(identifier, 0, -code, True, dtx.CALL,
                              aux=[(dtx.AUX_BYTES, dtx.archive("peer note"))],
                              payload=dtx.archive("_notifyOfPeerEvent:"))
        try:
            self._send(message)
        except OSError:
            return
        acked = arrived.wait(float(self.options["phone_message_wait_ms"]) / 1000)
        with self._lock:
            self.awaiting_ack.pop((-code, identifier), None)
        self.events.write(event="dtx_ack", identifier=identifier, channel=-code, acked=acked)

    def _send_capabilities(self):
        form = self.options["capabilities"]
        if form == "none":
            return
        data = None
        if form == "captured":
            try:
                data = captured_capabilities(self.options["capture_path"])
            except OSError as exc:
                # Without the captures folder the peer's own encoding stands in.
                self.events.write(event="dtx_error", detail="no capture: %s" % exc)
        if data is None:
            data = dtx.Message(1, 0, 0, False, dtx.CALL,
                               aux=[(dtx.AUX_BYTES, dtx.archive(PHONE_CAPABILITIES))],
                               payload=dtx.archive(CAPABILITIES)).encode()
        with self._lock:
            self.next_identifier = 2
        with self._write_lock:
            self.sock.sendall(data)


def serve(sock, options, events):
    Connection(sock, options, events).run()
