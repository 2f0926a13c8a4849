"""CoreDeviceProxy: the CDTunnel handshake on the service's stream, then
bare IPv6 packets relayed to the phone's network, a TUN device in a network
namespace of its own (netns_relay.py, one child process per tunnel)."""

import itertools
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import dtx_server
import packets
import tunnel_config
import wire

MAGIC = b"CDTunnel"
REQUEST_TYPE = "clientHandshakeRequest"
RESPONSE_TYPE = "serverHandshakeResponse"
MAX_REQUEST_JSON = 4096
CHILD_READY_S = 20
CHILD_EXIT_S = 5
# Between two writes of a chunked handshake, so that each arrives in a read
# of its own.
CHUNK_PAUSE_S = 0.002
_HERE = os.path.dirname(os.path.abspath(__file__))
_numbers = itertools.count(1)


class TunnelError(Exception):
    """Tears the tunnel down; the reason goes to the event log."""


def read_request(io):
    """The client's handshake JSON, checked; TunnelError otherwise."""
    magic = wire.recv_upto(io, len(MAGIC))
    if magic != MAGIC:
        raise TunnelError("magic" if len(magic) == len(MAGIC) else "ended in handshake")
    head = wire.recv_upto(io, 2)
    if len(head) != 2:
        raise TunnelError("ended in handshake")
    (length,) = struct.unpack(">H", head)
    if length == 0 or length > MAX_REQUEST_JSON:
        raise TunnelError("length %d" % length)
    body = wire.recv_upto(io, length)
    if len(body) != length:
        raise TunnelError("ended in handshake")
    try:
        request = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise TunnelError("json") from None
    if not isinstance(request, dict) or request.get("type") != REQUEST_TYPE:
        raise TunnelError("type")
    mtu = request.get("mtu")
    if not isinstance(mtu, int) or isinstance(mtu, bool) or mtu <= 0:
        raise TunnelError("mtu")
    return request


def response_bytes(settings):
    response = {
        "clientParameters": {
            "address": settings["client_address"],
            "netmask": settings["netmask"],
            "mtu": settings["mtu"],
        },
        "serverAddress": settings["server_address"],
        "serverRSDPort": settings["rsd_port"],
        "type": RESPONSE_TYPE,
    }
    response.update(settings["response_extra"])
    for field in settings["omit"]:
        parent, _, leaf = field.rpartition(".")
        holder = response.get(parent, {}) if parent else response
        holder.pop(leaf, None)
    body = json.dumps(response).encode("utf-8")
    return MAGIC + struct.pack(">H", len(body)) + body


class NamespaceChild:
    """netns_relay.py under `unshare -rn`; `pair` carries one packet per
    message. Ends when the pair is closed."""

    def __init__(self, phone, settings, rsd):
        number = next(_numbers)
        setup = {
            "events": os.path.join(phone.folder, "events.jsonl"),
            "mtu": settings["mtu"],
            "server_address": settings["server_address"],
            "client_address": settings["client_address"],
            "rsd_port": settings["rsd_port"],
            "close_after_bytes": settings["close_after_bytes"],
            "services": rsd["services"],
            "rsd": {k: v for k, v in rsd.items() if k != "services"},
            "properties": tunnel_config.handshake_properties(phone, phone.config),
            "bridge": _bridge_path(phone),
            "dtx": dtx_server.settings(phone.config),
        }
        self.pair, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        setup["pair_fd"] = theirs.fileno()
        path = os.path.join(phone.folder, "netns-%d.json" % number)
        with open(path, "w", encoding="utf-8") as out:
            json.dump(setup, out)
        self._errors = open(os.path.join(phone.folder, "netns-%d.err" % number), "wb")
        self.process = subprocess.Popen(
            ["unshare", "-rn", sys.executable, os.path.join(_HERE, "netns_relay.py"), path],
            stdout=subprocess.PIPE,
            stderr=self._errors,
            pass_fds=(theirs.fileno(),),
        )
        theirs.close()
        ready = select.select([self.process.stdout], [], [], CHILD_READY_S)[0]
        line = self.process.stdout.readline() if ready else b""
        if line.strip() != b"READY":
            self.stop()
            raise TunnelError("namespace child did not start (see netns-%d.err)" % number)

    def stop(self):
        self.pair.close()
        try:
            self.process.wait(CHILD_EXIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self._errors.close()


class _Spare:
    """A namespace child being started ahead of the next tunnel, which then
    need not wait for `unshare`, `ip` and the child's listeners."""

    def __init__(self, phone):
        self.done = threading.Event()
        self.child = None
        self.error = None
        threading.Thread(target=self._start, args=(phone,), daemon=True).start()

    def _start(self, phone):
        try:
            self.child = _new_child(phone)
        except (TunnelError, OSError) as exc:
            self.error = exc
        self.done.set()


_spare_lock = threading.Lock()
_spares = {}  # id(phone) -> _Spare


def prewarm(phone):
    """Starts the namespace child for the phone's next tunnel."""
    with _spare_lock:
        if id(phone) not in _spares:
            _spares[id(phone)] = _Spare(phone)


def _new_child(phone):
    return NamespaceChild(phone, tunnel_config.tunnel_settings(phone.config),
                          tunnel_config.rsd_settings(phone.config))


def _take_child(phone):
    with _spare_lock:
        spare = _spares.pop(id(phone), None)
    child = None
    if spare is not None:
        spare.done.wait()
        child = spare.child
    prewarm(phone)
    return child if child is not None else _new_child(phone)


def serve(phone, io):
    """Runs one tunnel on `io` (the service stream, TLS or not) until the
    client closes it or it goes out of step."""
    settings = tunnel_config.tunnel_settings(phone.config)
    child = None
    watch = socket.socket(fileno=os.dup(io.fileno()))
    phone.tunnel_opened(watch)
    try:
        request = read_request(io)
        phone.events.write(event="tunnel", mtu=request["mtu"])
        child = _take_child(phone)
        _send_response(io, settings)
        reason = Relay(io, child.pair, settings, phone.events).run()
    except TunnelError as exc:
        reason = str(exc)
    except (OSError, ssl.SSLError) as exc:
        reason = "stream: %s" % exc
    finally:
        phone.tunnel_closed(watch)
        watch.close()
        if child is not None:
            child.stop()
    phone.events.write(event="tunnel_closed", reason=reason)


def _send_response(io, settings):
    data = response_bytes(settings)
    if settings["first_packet_with_handshake"]:
        data += packets.echo_request(settings["server_address"], settings["client_address"])
    chunk = settings["handshake_chunk"] or len(data)
    for start in range(0, len(data), chunk):
        if start:
            time.sleep(CHUNK_PAUSE_S)
        io.sendall(data[start:start + chunk])


class Relay:
    """One thread moves packets both ways (TLS objects are not shared
    between threads); the child always drains its end and the client
    reads on its own thread, so neither blocking write can stall the other
    direction for good."""

    def __init__(self, io, pair, settings, events):
        self.io = io
        self.pair = pair
        self.mtu = settings["mtu"]
        self.events = events
        self.splitter = packets.Splitter(self.mtu)
        self.faults = packets.SegmentFaults(
            settings["drop_segment"], settings["reorder_segment"], events
        )

    def run(self):
        """Returns why the tunnel ended."""
        pending = getattr(self.io, "pending", lambda: 0)
        while True:
            readable = [self.io] if pending() else select.select([self.io, self.pair], [], [])[0]
            if self.io in readable:
                data = self.io.recv(65536)
                if not data:
                    return "client closed"
                try:
                    for packet in self.splitter.feed(data):
                        self._from_client(packet)
                except packets.OutOfStep as exc:
                    return str(exc)
            if self.pair in readable:
                packet = self.pair.recv(packets.MAX_PACKET)
                if not packet:
                    return "namespace ended"
                for out in self.faults.filter(packet):
                    self.io.sendall(out)

    def _from_client(self, packet):
        if packets.is_echo_reply(packet):
            self.events.write(event="icmp_echo_reply")
        self.pair.send(packet)


_bridge_lock = threading.Lock()
_bridges = {}  # id(phone) -> path


def _bridge_path(phone):
    """The UNIX socket (one per phone, opened by its first tunnel) through
    which the namespace reaches the lockdown-style service emulations: a
    line with the service name, then the service's stream."""
    with _bridge_lock:
        path = _bridges.get(id(phone))
        if path is not None:
            return path
        path = os.path.join(phone.folder, "services.sock")
        if os.path.exists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(16)
        phone.add_listener(listener)
        threading.Thread(target=_bridge_loop, args=(phone, listener), daemon=True).start()
        _bridges[id(phone)] = path
        return path


def _bridge_loop(phone, listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=_bridge_one, args=(phone, conn), daemon=True).start()


def _bridge_one(phone, conn):
    import services  # noqa: E402 (services imports this module)

    try:
        line = b""
        while not line.endswith(b"\n") and len(line) < 256:
            data = conn.recv(1)
            if not data:
                return
            line += data
        name = line.decode("utf-8", "replace").strip()
        if name == "?state":
            with phone._lock:
                mounted = phone.mounted_signature is not None
            conn.sendall(json.dumps({"image_mounted": mounted}).encode() + b"\n")
            return
        services.serve(phone, conn, name.removesuffix(".shim.remote"), tls=False)
    finally:
        conn.close()
