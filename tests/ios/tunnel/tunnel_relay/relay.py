"""The phone's end of a CoreDeviceProxy tunnel over a plain UNIX socket, for
the tunnel's tests of what the phone-side peer does not play (the tunnel
dropping mid-answer, a service resetting mid-answer) and of the tunnel
without lockdown. Answers the CDTunnel handshake, then relays the IPv6
packets between the socket and a kernel TUN device. Run inside an
unprivileged network namespace (`unshare -rn python3 relay.py --socket P`),
where ordinary sockets on the phone's address serve:

  7777 echo      every byte back until the client ends
  7778 bulk      reads a big-endian u64 N, sends sha256(data) then N random
                 bytes, then ends the connection
  7779 cut       like bulk, but after half the data the tunnel itself drops
  7780 reset     like bulk, but after half the data the service resets (RST)
  7781 garbage   puts 40 bytes that are no IPv6 header into the tunnel stream
  7782 stall     reads nothing, so the client's sends fill the window and
                 wait; a second later the tunnel itself drops

--config (JSON) may set "mtu" (default 16000).
"""
import argparse
import fcntl
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

SERVER = "fd00::1"
CLIENT = "fd00::2"
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


class Relay:
    def __init__(self, config):
        self.config = config
        self.mtu = int(config.get("mtu", 16000))
        self.lock = threading.Lock()
        self.client = None  # the current tunnel connection
        self.tun = self._open_tun()

    def _open_tun(self):
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", b"yv0", IFF_TUN | IFF_NO_PI))
        subprocess.run(["ip", "link", "set", "yv0", "mtu", str(self.mtu), "up"], check=True)
        subprocess.run(["ip", "-6", "addr", "add", SERVER + "/64", "dev", "yv0", "nodad"], check=True)
        return fd

    # ----- the tunnel connection ------------------------------------------
    def serve_client(self, conn):
        head = read_exact(conn, 10)
        if head is None or head[:8] != b"CDTunnel":
            conn.close()
            return
        body = read_exact(conn, struct.unpack(">H", head[8:10])[0])
        if body is None:
            conn.close()
            return
        if json.loads(body).get("type") != "clientHandshakeRequest":
            conn.close()
            return
        reply = {"clientParameters": {"address": CLIENT, "netmask": "ffff:ffff:ffff:ffff::",
                                      "mtu": self.mtu},
                 "serverAddress": SERVER, "type": "serverHandshakeResponse", "serverRSDPort": 58783}
        data = json.dumps(reply).encode()
        conn.sendall(b"CDTunnel" + struct.pack(">H", len(data)) + data)
        with self.lock:
            self.client = conn
        try:
            buf = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while len(buf) >= 40:
                    total = 40 + struct.unpack(">H", buf[4:6])[0]
                    if len(buf) < total:
                        break
                    packet, buf = buf[:total], buf[total:]
                    os.write(self.tun, packet)
        except OSError:
            pass
        finally:
            with self.lock:
                if self.client is conn:
                    self.client = None
            conn.close()

    def cut(self):
        with self.lock:
            conn = self.client
            self.client = None
        if conn is not None:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stall(self, c):
        time.sleep(1.0)
        self.cut()
        c.recv(1)

    def garbage(self, c):
        with self.lock:
            conn = self.client
            if conn is not None:
                # Under the lock: the TUN pump's packets cannot cut into it.
                conn.sendall(b"\x45" + bytes(39))
        c.recv(1)

    def pump_from_tun(self):
        while True:
            packet = os.read(self.tun, 65536)
            with self.lock:
                conn = self.client
                if conn is None:
                    continue
                try:
                    conn.sendall(packet)
                except OSError:
                    pass

    # ----- services inside the namespace -----------------------------------
    def listen(self, port, handler):
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((SERVER, port))
        s.listen(16)

        def accept_loop():
            while True:
                c, _ = s.accept()
                threading.Thread(target=guarded, args=(handler, c), daemon=True).start()
        threading.Thread(target=accept_loop, daemon=True).start()

    def echo(self, c):
        while True:
            data = c.recv(65536)
            if not data:
                break
            c.sendall(data)

    def bulk(self, c, fault=None):
        head = read_exact(c, 8)
        if head is None:
            return
        n = struct.unpack(">Q", head)[0]
        data = os.urandom(n)
        c.sendall(hashlib.sha256(data).digest())
        if fault is None:
            c.sendall(data)
            return
        c.sendall(data[:n // 2])
        if fault == "cut":
            time.sleep(0.2)
            self.cut()
        else:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def guarded(handler, c):
    try:
        handler(c)
    except OSError:
        pass
    finally:
        c.close()


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--config", default="{}")
    args = parser.parse_args()
    relay = Relay(json.loads(args.config))
    relay.listen(7777, relay.echo)
    relay.listen(7778, relay.bulk)
    relay.listen(7779, lambda c: relay.bulk(c, "cut"))
    relay.listen(7780, lambda c: relay.bulk(c, "reset"))
    relay.listen(7781, relay.garbage)
    relay.listen(7782, relay.stall)
    threading.Thread(target=relay.pump_from_tun, daemon=True).start()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(4)
    print("READY", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=relay.serve_client, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
