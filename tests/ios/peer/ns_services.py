"""Services listening on the phone's address inside the tunnel's namespace:
discovery, instruments (DTX), echo, bulk, a silent sink, and lockdown-style services reached
through RSDCheckin (their protocol is played by the peer process, reached
over a UNIX socket)."""

import socket
import threading

import wire

BULK_LINE_MAX = 32
# Byte i of a bulk answer is i % BULK_PERIOD: a prime period, so a lost,
# repeated or shifted chunk of any power-of-two size shows.
BULK_PERIOD = 251
_PATTERN = bytes(range(BULK_PERIOD)) * 262  # 65,762 bytes


def bulk_bytes(offset, count):
    """Bytes [offset, offset + count) of a bulk answer (count <= 65,000)."""
    start = offset % BULK_PERIOD
    return _PATTERN[start:start + count]


def _daemon(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


class LimitedSocket:
    """Sends through `sock` until `limit` bytes have gone, then closes it:
    the phone dropping a connection mid-answer."""

    def __init__(self, sock, limit, events, port):
        self.sock = sock
        self.left = limit
        self.events = events
        self.port = port

    def sendall(self, data):
        if self.left is None:
            self.sock.sendall(data)
            return
        part = data[: self.left]
        self.sock.sendall(part)
        self.left -= len(part)
        if self.left == 0:
            self.events.write(event="closed_after_bytes", port=self.port)
            self.sock.shutdown(socket.SHUT_RDWR)
            raise ConnectionAbortedError("closed after the configured bytes")

    def __getattr__(self, name):
        return getattr(self.sock, name)


def serve_all(setup, events):
    listen = []
    listen.append((setup["rsd_port"], "discovery", None))
    for service in setup["services"]:
        if service["kind"] != "closed" and service["port"] is not None:
            listen.append((service["port"], service["kind"], service["name"]))
    for port, kind, name in listen:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((setup["server_address"], port))
        sock.listen(16)
        _daemon(_accept_loop, sock, port, kind, name, setup, events)


def _accept_loop(sock, port, kind, name, setup, events):
    while True:
        conn, _ = sock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        events.write(event="tcp_accept", port=port)
        _daemon(_serve_one, conn, port, kind, name, setup, events)


def _serve_one(conn, port, kind, name, setup, events):
    limit = setup["close_after_bytes"].get(kind)
    out = LimitedSocket(conn, limit, events, port)
    try:
        if kind == "discovery":
            import rsd  # noqa: E402 (only the namespace child needs it)

            rsd.DiscoveryConnection(out, setup, events).run()
        elif kind == "echo":
            _echo(out)
        elif kind == "bulk":
            _bulk(out, events, port)
        elif kind == "lockdown":
            _lockdown_style(out, name, setup, events)
        elif kind == "dtx":
            import dtx_server  # noqa: E402

            dtx_server.serve(out, setup["dtx"], events)
        else:
            while conn.recv(65536):
                pass
    except (OSError, wire.PeerClosed):
        pass
    finally:
        conn.close()


def _echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def _bulk(conn, events, port):
    line = b""
    while not line.endswith(b"\n"):
        data = conn.recv(1)
        if not data or len(line) > BULK_LINE_MAX:
            return
        line += data
    try:
        count = int(line.strip())
    except ValueError:
        events.write(event="bulk_bad_request", port=port)
        return
    events.write(event="bulk", port=port, bytes=count)
    sent = 0
    while sent < count:
        chunk = bulk_bytes(sent, min(count - sent, 65000))
        conn.sendall(chunk)
        sent += len(chunk)
    conn.shutdown(socket.SHUT_WR)
    # Lingers until the client has read everything and closed.
    while conn.recv(65536):
        pass


def _lockdown_style(conn, name, setup, events):
    """RSDCheckin, then the lockdown service's own protocol from the peer
    process (`X.shim.remote` is lockdown's `X`)."""
    request = wire.read_framed_plist(conn)
    if request is None:
        return
    if request.get("Request") != "RSDCheckin":
        events.write(event="rsd_checkin_bad", name=name, request=str(request.get("Request")))
        return
    events.write(event="rsd_checkin", name=name, label=str(request.get("Label")),
                 protocol=str(request.get("ProtocolVersion")))
    wire.write_framed_plist(conn, {"Request": "RSDCheckin"})
    wire.write_framed_plist(conn, {"Request": "StartService"})
    inner = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    inner.connect(setup["bridge"])
    inner.sendall(name.encode() + b"\n")
    _daemon(_copy, inner, conn)
    _copy(conn, inner)


def _copy(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass

