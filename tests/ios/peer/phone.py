"""The emulated phone: configuration, shared state, and where a connection to
one of its ports goes (lockdown or a started service)."""

import copy
import os
import re
import socket
import threading

import crypto
import lockdown
import personalized
import services
import tunnel_config

LOCKDOWN_PORT = 62078
DEFAULT_UDID = "00008030-001A2B3C4D5E6F70"
BUID = "5C1E8A4B-2D7F-4E3A-9B61-0F2A7C3D8E91"
# Virtual ports handed out by StartService for a USB phone (no TCP behind).
FIRST_SERVICE_PORT = 49152

DEFAULT_VALUES = {
    "DeviceName": "Test iPhone",
    "DeviceClass": "iPhone",
    "ProductName": "iPhone OS",
    "ProductType": "iPhone12,1",
    "HardwareModel": "N104AP",
    "BuildVersion": "20H19",
    "CPUArchitecture": "arm64e",
    "ActivationState": "Activated",
    "PasswordProtected": False,
    "SerialNumber": "F17ZK1XXN72J",
    "WiFiAddress": "a4:83:e7:12:34:56",
    "BluetoothAddress": "a4:83:e7:12:34:57",
    "TimeZone": "Europe/Istanbul",
    "CarrierBundleInfoArray": [
        {
            "CFBundleIdentifier": "com.apple.Turkcell_tr",
            "CFBundleVersion": "52.0",
            "MCC": "286",
            "MNC": "01",
            "Slot": "kOne",
        }
    ],
}

DEFAULT_DOMAINS = {
    "com.apple.mobile.battery": {
        "BatteryCurrentCapacity": 80,
        "BatteryIsCharging": True,
        "ExternalConnected": True,
    },
    "com.apple.disk_usage": {
        "AmountDataAvailable": 23456789012,
        "TotalDiskCapacity": 64000000000,
    },
}

AMFI_DOMAIN = "com.apple.security.mac.amfi"
LOCATION_SERVICE = "com.apple.dt.simulatelocation"
MOUNTER_SERVICE = "com.apple.mobile.mobile_image_mounter"
AMFI_SERVICE = "com.apple.amfi.lockdown"
# Every one of these announces EnableServiceSSL, as a phone of these
# versions does; `service_ssl` in the configuration overrides per name.
KNOWN_SERVICES = {LOCATION_SERVICE: True, MOUNTER_SERVICE: True, AMFI_SERVICE: True}


def _chip_id(udid):
    match = re.fullmatch(r"[0-9A-Fa-f]{8}-([0-9A-Fa-f]{16})", udid)
    return int(match.group(1), 16) if match else 0x001A2B3C4D5E6F70


def _major(version):
    match = re.match(r"(\d+)", str(version))
    return int(match.group(1)) if match else 0


class Phone:
    """All state behind one lock (`_lock`); event log writes take their own
    lock and may happen with `_lock` held (never the other way round)."""

    def __init__(self, config, folder, events):
        self.events = events
        self.folder = folder
        self.config = config
        self.udid = config.get("udid", DEFAULT_UDID)
        self.connection = config.get("connection", "USB")
        self.lockdown_port = int(config.get("lockdown_port", LOCKDOWN_PORT))
        self.extra_devices = list(config.get("extra_devices", []))
        self.version = str(config.get("version", "16.7"))
        self.legacy_tls = _major(self.version) < 10
        self.developer_mode = bool(config.get("developer_mode", True))
        pairing = config.get("pairing", {})
        self._pending_left = int(pairing.get("pending", 0))
        self.pair_outcome = pairing.get("then", "accept")
        self.image_mounted = bool(config.get("image_mounted", False))
        self.mount_error = config.get("mount_error")
        self.amfi_error = config.get("amfi_error")
        self.services_missing = set(config.get("services_missing", []))
        self.service_ssl = dict(KNOWN_SERVICES)
        # None leaves EnableServiceSSL out of the reply.
        self.service_ssl[tunnel_config.CORE_DEVICE_PROXY] = tunnel_config.tunnel_settings(
            config
        )["ssl"]
        self.service_ssl.update(config.get("service_ssl", {}))
        self.unplug_after_sets = config.get("unplug_after_sets")
        self.binary_replies = bool(config.get("binary_replies", False))
        self.upload_cut = config.get("upload_cut")

        self.identity = crypto.DeviceIdentity(folder)
        self.values = copy.deepcopy(DEFAULT_VALUES)
        self.values.update(
            {
                "ProductVersion": self.version,
                "UniqueDeviceID": self.udid,
                "UniqueChipID": _chip_id(self.udid),
                "DevicePublicKey": self.identity.public_key_pem,
            }
        )
        self.values.update(config.get("values", {}))
        self.domains = copy.deepcopy(DEFAULT_DOMAINS)
        for name, members in config.get("domains", {}).items():
            self.domains.setdefault(name, {}).update(members)

        self._lock = threading.Lock()
        self.pair_records = {}
        self.known_host_ids = set()
        if config.get("paired", False):
            record, host_id = crypto.existing_pair_record(
                self.identity, BUID, self.values["WiFiAddress"]
            )
            self.pair_records[self.udid] = record
            self.known_host_ids.add(host_id)
        self.mounted_signature = b"peer-mounted-signature" if self.image_mounted else None
        # From 17 on the image a phone mounts is the personalized one.
        self.mounted_type = "Personalized" if _major(self.version) >= 17 else "Developer"
        self.personalization = personalized.Personalization(self)
        self.staged_signature = None
        self._service_ports = {}
        self._next_port = FIRST_SERVICE_PORT
        self._sets = 0
        self.unplugged = False
        self._device_sockets = set()
        self._tunnel_sockets = set()
        self._listeners = []
        self.mux = None  # set by the multiplexer, told about unplugging

    # ----- listing -----------------------------------------------------
    def listed_devices(self):
        """(DeviceID, Properties) for every phone the multiplexer shows."""
        if self.unplugged:
            return []
        entries = [(1, self._properties(1, self.udid, self.connection))]
        for index, extra in enumerate(self.extra_devices):
            entries.append(
                (
                    index + 2,
                    self._properties(
                        index + 2, extra["udid"], extra.get("connection", "USB")
                    ),
                )
            )
        return entries

    @staticmethod
    def _properties(device_id, serial, connection):
        if connection == "Network":
            return {
                "ConnectionType": "Network",
                "DeviceID": device_id,
                "EscapedFullServiceName": "a4:83:e7:12:34:%02x@fe80::1._apple-mobdev2._tcp.local."
                % device_id,
                "InterfaceIndex": 12,
                "NetworkAddress": bytes([0x10, 0x02, 0, 0, 127, 0, 0, 1]) + bytes(8),
                "SerialNumber": serial,
            }
        return {
            "ConnectionSpeed": 480000000,
            "ConnectionType": "USB",
            "DeviceID": device_id,
            "LocationID": 0x01100000 + device_id,
            "ProductID": 0x12A8,
            "SerialNumber": serial,
        }

    # ----- pairing -----------------------------------------------------
    def next_pair_outcome(self):
        with self._lock:
            if self._pending_left > 0:
                self._pending_left -= 1
                return "pending"
        return {"accept": "accepted", "deny": "denied", "passcode": "passcode"}.get(
            self.pair_outcome, "accepted"
        )

    # ----- services ----------------------------------------------------
    def start_service(self, name):
        """The port for a new service connection, or None when the phone
        lacks the service (or it needs a Developer image not mounted)."""
        if name in self.services_missing or name not in self.service_ssl:
            return None
        if name == tunnel_config.CORE_DEVICE_PROXY and not tunnel_config.has_core_device_proxy(
            self.version
        ):
            return None
        with self._lock:
            if name == LOCATION_SERVICE and self.mounted_signature is None:
                return None
            if self.connection == "Network":
                port = self._listen_tcp(name)
            else:
                port = self._next_port
                self._next_port += 1
            self._service_ports[port] = name
            return port

    def _listen_tcp(self, name):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self._listeners.append(listener)
        start_daemon(self.accept_loop, listener)
        return listener.getsockname()[1]

    def listen_lockdown_tcp(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.lockdown_port))
        listener.listen(16)
        with self._lock:
            self._listeners.append(listener)
        start_daemon(self.accept_loop, listener)

    def add_listener(self, listener):
        """Shut down with the phone's own listeners (unplugging, closing)."""
        with self._lock:
            self._listeners.append(listener)

    def accept_loop(self, listener):
        port = listener.getsockname()[1]
        if port == self.lockdown_port:
            port = LOCKDOWN_PORT
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            start_daemon(self._serve_and_close, conn, port)

    def _serve_and_close(self, conn, port):
        try:
            self.serve_port(conn, port)
        finally:
            conn.close()

    def knows_port(self, port):
        with self._lock:
            return port == LOCKDOWN_PORT or port in self._service_ports

    def serve_port(self, conn, port):
        """Runs the emulation behind `port` on `conn` until either side ends."""
        watch = self._watch(conn)
        if watch is None:
            return
        try:
            if port == LOCKDOWN_PORT:
                lockdown.LockdownConnection(self, conn).run()
            else:
                with self._lock:
                    name = self._service_ports.get(port)
                if name is not None:
                    services.serve(self, conn, name)
        except OSError:
            pass
        finally:
            with self._lock:
                self._device_sockets.discard(watch)
            watch.close()

    def _watch(self, conn):
        # A duplicate of the descriptor: unplugging shuts the connection down
        # through it even after TLS has taken the original socket object.
        watch = socket.socket(fileno=os.dup(conn.fileno()))
        with self._lock:
            if self.unplugged:
                watch.close()
                return None
            self._device_sockets.add(watch)
        return watch

    # ----- image and location state -----------------------------------
    def location_set_done(self):
        """Counts a set; unplugs when the configured count is reached."""
        with self._lock:
            self._sets += 1
            due = self.unplug_after_sets is not None and self._sets >= int(
                self.unplug_after_sets
            )
        if due:
            self.unplug()

    def tunnel_opened(self, watch):
        """A tunnel's service stream (a duplicate of its socket), cut by
        drop_tunnels() while it lasts."""
        with self._lock:
            self._tunnel_sockets.add(watch)

    def tunnel_closed(self, watch):
        with self._lock:
            self._tunnel_sockets.discard(watch)

    def drop_tunnels(self):
        """Every open tunnel ends at once, as when the phone's side of the
        tunnel goes away; lockdown and the multiplexer carry on."""
        with self._lock:
            sockets = list(self._tunnel_sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def unplug(self):
        with self._lock:
            if self.unplugged:
                return
            gone = [device_id for device_id, _ in self.listed_devices()]
            self.unplugged = True
            sockets = list(self._device_sockets) + list(self._listeners)
            self._listeners = []
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.mux is not None:
            self.mux.announce_detached(gone)
        # Logged last: whoever waits for it finds every connection already cut.
        self.events.write(event="unplugged")

    def close(self):
        """Ends every device connection and listener (shutting down)."""
        with self._lock:
            sockets = list(self._device_sockets) + list(self._listeners)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


def start_daemon(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread
