"""The device multiplexer (usbmuxd) on a UNIX socket: plist messages with a
16-byte little-endian header; a Connect turns the socket into a raw stream."""

import os
import plistlib
import socket
import struct
import threading

import phone as phone_module
import wire

HEADER = struct.Struct("<IIII")  # length, version, message, tag
VERSION_PLIST = 1
MESSAGE_PLIST = 8
RESULT_OK, RESULT_BADCOMMAND, RESULT_BADDEV, RESULT_CONNREFUSED = 0, 1, 2, 3
ENOENT = 2


def swap16(value):
    return ((value & 0xFF) << 8) | ((value >> 8) & 0xFF)


class _Client:
    """One mux connection; `send_lock` orders replies and Listen events."""

    def __init__(self, sock):
        self.sock = sock
        self.send_lock = threading.Lock()

    def send(self, tag, value):
        body = plistlib.dumps(value, fmt=plistlib.FMT_XML)
        packet = HEADER.pack(HEADER.size + len(body), VERSION_PLIST, MESSAGE_PLIST, tag)
        with self.send_lock:
            self.sock.sendall(packet + body)

    def result(self, tag, number):
        self.send(tag, {"MessageType": "Result", "Number": number})


class MuxServer:
    """Listens on a Unix socket at `path`, or, with `tcp_port`, on TCP
    127.0.0.1 at that port (0: one the system picks), as the multiplexer
    service does on Windows; `address` is then "127.0.0.1:<port>"."""

    def __init__(self, phone, path, tcp_port=None):
        self.phone = phone
        self.path = path
        if tcp_port is not None:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(("127.0.0.1", tcp_port))
            self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        else:
            if os.path.exists(path):
                os.unlink(path)
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(path)
            self.address = "UNIX:" + path
        self.sock.listen(64)
        self._lock = threading.Lock()
        self._listeners = []  # _Client objects that sent Listen
        phone.mux = self

    def serve(self):
        phone_module.start_daemon(self._accept_loop)

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            phone_module.start_daemon(self._serve_client, conn)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def announce_detached(self, device_ids):
        with self._lock:
            listeners = list(self._listeners)
        for client in listeners:
            for device_id in device_ids:
                try:
                    client.send(0, {"MessageType": "Detached", "DeviceID": device_id})
                except OSError:
                    pass

    def _announce(self, value):
        with self._lock:
            listeners = list(self._listeners)
        for client in listeners:
            try:
                client.send(0, value)
            except OSError:
                pass

    def _serve_client(self, conn):
        client = _Client(conn)
        try:
            self._requests(client)
        except (wire.PeerClosed, OSError):
            pass
        finally:
            with self._lock:
                if client in self._listeners:
                    self._listeners.remove(client)
            conn.close()

    def _requests(self, client):
        while True:
            head = wire.recv_exact(client.sock, HEADER.size)
            if head is None:
                return
            length, version, message, tag = HEADER.unpack(head)
            if length < HEADER.size or length > wire.MAX_PLIST_BYTES:
                return
            body = wire.recv_exact(client.sock, length - HEADER.size) or b""
            if version != VERSION_PLIST or message != MESSAGE_PLIST:
                client.result(tag, RESULT_BADCOMMAND)
                continue
            try:
                request = plistlib.loads(body)
            except Exception:
                client.result(tag, RESULT_BADCOMMAND)
                continue
            kind = request.get("MessageType")
            if kind == "Connect":
                if self._connect(client, tag, request):
                    return  # the socket was a device stream and is spent
                continue
            self.phone.events.write(event="mux", message=kind)
            handler = getattr(self, "_on_" + str(kind), None)
            if handler is None:
                client.result(tag, RESULT_BADCOMMAND)
            else:
                handler(client, tag, request)

    def _on_ListDevices(self, client, tag, request):
        devices = [
            {"DeviceID": device_id, "MessageType": "Attached", "Properties": props}
            for device_id, props in self.phone.listed_devices()
        ]
        client.send(tag, {"DeviceList": devices})

    def _on_Listen(self, client, tag, request):
        with self._lock:
            self._listeners.append(client)
        client.result(tag, RESULT_OK)
        for device_id, props in self.phone.listed_devices():
            client.send(
                0, {"MessageType": "Attached", "DeviceID": device_id, "Properties": props}
            )

    def _on_ReadBUID(self, client, tag, request):
        client.send(tag, {"BUID": phone_module.BUID})

    def _on_ReadPairRecord(self, client, tag, request):
        with self.phone._lock:
            record = self.phone.pair_records.get(request.get("PairRecordID"))
        if record is None:
            client.result(tag, ENOENT)
        else:
            client.send(tag, {"PairRecordData": record})

    def _on_SavePairRecord(self, client, tag, request):
        record_id = request.get("PairRecordID")
        data = request.get("PairRecordData")
        if not isinstance(record_id, str) or not isinstance(data, bytes):
            client.result(tag, 22)  # EINVAL
            return
        with self.phone._lock:
            self.phone.pair_records[record_id] = data
        self.phone.events.write(event="pair_record_saved")
        client.result(tag, RESULT_OK)
        if record_id == self.phone.udid and not self.phone.unplugged:
            self._announce({"MessageType": "Paired", "DeviceID": 1})

    def _on_DeletePairRecord(self, client, tag, request):
        with self.phone._lock:
            found = self.phone.pair_records.pop(request.get("PairRecordID"), None)
        client.result(tag, RESULT_OK if found is not None else ENOENT)

    def _connect(self, client, tag, request):
        """Result 0 and the emulation behind the port, or a refusal.
        Returns True when the socket became (and ended as) a device stream."""
        port = swap16(int(request.get("PortNumber", 0)))
        self.phone.events.write(event="mux", message="Connect", port=port)
        device_id = request.get("DeviceID")
        listed = {device_id for device_id, _ in self.phone.listed_devices()}
        if device_id not in listed:
            client.result(tag, RESULT_BADDEV)
            return False
        if device_id != 1 or not self.phone.knows_port(port):
            client.result(tag, RESULT_CONNREFUSED)
            return False
        client.result(tag, RESULT_OK)
        self.phone.serve_port(client.sock, port)
        return True
