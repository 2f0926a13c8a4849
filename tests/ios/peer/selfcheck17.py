#!/usr/bin/env python3
"""Checks the peer's iOS 17.4+ side end to end with the kernel as the
client's TCP/IP stack: each case starts a peer, then re-runs this file under
`unshare -rn`, where the client side opens CoreDeviceProxy through the
multiplexer, does the CDTunnel handshake, puts the granted address on a TUN
device of its own and relays packets; ordinary sockets then reach the
phone's services. Written from the protocol document; uses probe.py for the
multiplexer and lockdown. Prints "N passed, N failed"."""

import json
import os
import plistlib
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import probe  # noqa: E402

CORE_DEVICE_PROXY = "com.apple.internal.devicecompute.CoreDeviceProxy"
WAIT_S = 20


# ----- the client side, inside its own namespace -------------------------
def handshake(stream, mtu=16000, chunk=None):
    """Sends the request (in pieces of `chunk` bytes), returns the response
    and any bytes read past it."""
    body = json.dumps({"type": "clientHandshakeRequest", "mtu": mtu}).encode()
    request = b"CDTunnel" + struct.pack(">H", len(body)) + body
    for start in range(0, len(request), chunk or len(request)):
        stream.sendall(request[start:start + (chunk or len(request))])
        if chunk:
            time.sleep(0.002)
    data = b""
    while len(data) < 10:
        more = stream.recv(65536)
        if not more:
            raise EOFError("no handshake response")
        data += more
    if data[:8] != b"CDTunnel":
        raise ValueError("response magic %r" % data[:8])
    (length,) = struct.unpack(">H", data[8:10])
    while len(data) < 10 + length:
        data += stream.recv(65536)
    return json.loads(data[10:10 + length]), data[10 + length:]


def client_tun(address, server):
    import fcntl

    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH22x", b"tun0", 0x1001))
    for args in (["link", "set", "tun0", "up"],
                 ["-6", "addr", "add", address + "/64", "dev", "tun0", "nodad"],
                 ["-6", "route", "replace", server + "/128", "dev", "tun0"]):
        subprocess.run(["ip"] + args, check=True)
    return fd


def relay(stream, tun, leftover, seen):
    """Stream <-> TUN in one thread; `seen` collects the ICMPv6 types of
    packets read from the stream."""
    buffer = bytearray(leftover)
    pending = getattr(stream, "pending", lambda: 0)
    while True:
        while len(buffer) >= 40:
            size = 40 + struct.unpack_from(">H", buffer, 4)[0]
            if buffer[0] >> 4 != 6 or len(buffer) < size:
                break
            packet = bytes(buffer[:size])
            del buffer[:size]
            if packet[6] == 58:
                seen.append(packet[40])
            os.write(tun, packet)
        ready = [stream] if pending() else select.select([stream, tun], [], [])[0]
        if stream in ready:
            data = stream.recv(65536)
            if not data:
                return
            buffer += data
        if tun in ready:
            stream.sendall(os.read(tun, 65536))


def open_tunnel(mux_path, options):
    stream = probe.service(mux_path, CORE_DEVICE_PROXY)
    response, leftover = handshake(stream, chunk=options.get("request_chunk"))
    params = response["clientParameters"]
    tun = client_tun(params["address"], response["serverAddress"])
    seen = []
    threading.Thread(target=relay, args=(stream, tun, leftover, seen), daemon=True).start()
    return response, seen, leftover


def connect(server, port):
    sock = socket.create_connection((server, port), timeout=WAIT_S)
    return sock


def read_all(sock):
    data = bytearray()
    while True:
        more = sock.recv(65536)
        if not more:
            return bytes(data)
        data += more


def bulk(server, port, count):
    sock = connect(server, port)
    sock.sendall(b"%d\n" % count)
    data = read_all(sock)
    sock.close()
    return data


def expected_bulk(count):
    return bytes(i % 251 for i in range(count))


def mount_over_shim(server, folder):
    """The personalized mount through the RSD shim, with a signing server
    in this namespace's own loopback."""
    import image_fixture
    import mount_client
    import rsd_client
    import tss_server

    # This namespace's loopback starts down.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = os.path.join(folder, "images-shim")
    summary = image_fixture.write_image_set(root)
    with open(os.path.join(summary["folder"], "BuildManifest.plist"), "rb") as source:
        manifest = plistlib.load(source)
    signer = tss_server.Signer(manifest=manifest, expected=lambda: tss_server.peer_state(folder),
                               log=os.path.join(folder, "tss.jsonl"))
    web = tss_server.start(signer)

    def open_stream():
        sock = connect(server, 50339)
        rsd_client.call(sock, {"Label": "selfcheck", "ProtocolVersion": "2",
                               "Request": "RSDCheckin"})
        rsd_client.read(sock)
        return sock

    try:
        return mount_client.personalized_mount(
            open_stream, root, "http://127.0.0.1:%d/TSS/controller?action=2"
            % web.server_address[1], 0x001A2B3C4D5E6F70)
    finally:
        web.shutdown()


def inside(mux_path, case):
    """One case's client side; prints its findings as JSON."""
    options = json.loads(case)
    started = time.monotonic()
    response, seen, leftover = open_tunnel(mux_path, options)
    opened_ms = round((time.monotonic() - started) * 1000, 1)
    server = response["serverAddress"]
    found = {"response": response, "leftover": len(leftover)}
    if "timing" in options["do"]:
        found["open_tunnel_ms"] = opened_ms
    for what in options["do"]:
        try:
            if what == "echo":
                sock = connect(server, 50340)
                sock.sendall(b"hello through the tunnel")
                found["echo"] = sock.recv(100).decode()
                sock.close()
            elif what.startswith("bulk") and what[4:].isdigit():
                count = int(what[4:])
                data = bulk(server, 50341, count)
                found[what] = [len(data), data == expected_bulk(len(data))]
            elif what == "discovery":
                import rsd_client

                found["discovery"] = rsd_client.discover(server, response["serverRSDPort"])
                handshake = found["discovery"].get("handshake") or {}
                found.setdefault("discovery_names", []).append(
                    sorted(handshake.get("services", {})))
            elif what == "timing":
                import rsd_client

                started = time.monotonic()
                rsd_client.discover(server, response["serverRSDPort"])
                discovered = time.monotonic()
                data = bulk(server, 50341, 10_000_000)
                done = time.monotonic()
                found[what] = {"discovery_ms": round((discovered - started) * 1000, 1),
                               "bulk_10MB_MBps": round(len(data) / (done - discovered) / 1e6, 1),
                               "bulk_ok": data == expected_bulk(len(data))}
            elif what == "bulk_other":
                data = bulk(server, 50400, 1000)
                found[what] = [len(data), data == expected_bulk(len(data))]
            elif what == "checkin":
                import rsd_client

                found["checkin"] = rsd_client.checkin_and_query(server, 50339)
            elif what == "dtx":
                import dtx_client

                found["dtx"] = dtx_client.location_session(server, 50338, options["dtx"])
            elif what == "mount_shim":
                found[what] = mount_over_shim(server, os.path.dirname(mux_path))
            elif what == "closed_port":
                try:
                    connect(server, 50999)
                    found["closed_port"] = "connected"
                except ConnectionRefusedError:
                    found["closed_port"] = "refused"
            elif what == "icmp":
                deadline = time.time() + 5
                while 129 not in seen and time.time() < deadline:
                    time.sleep(0.05)
                found["icmp_seen"] = sorted(set(seen))
        except Exception as exc:  # a finding, not a crash of the check
            found[what] = "error: %r" % exc
    print(json.dumps(found, default=str))


# ----- cases, run from outside ---------------------------------------------
class Run:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.work = tempfile.mkdtemp(prefix="phone-peer17.")

    def check(self, label, ok, detail=""):
        if ok:
            self.passed += 1
            print("ok   " + label)
        else:
            self.failed += 1
            print("FAIL " + label + ("\n     " + str(detail) if detail else ""))

    def peer(self, name, config):
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as out:
            json.dump(config, out)
        process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "phone_peer.py"),
             "--config", os.path.join(folder, "config.json"), "--dir", folder],
            stdout=subprocess.PIPE, stderr=open(os.path.join(folder, "peer.err"), "wb"))
        if process.stdout.readline().strip() != b"READY":
            raise RuntimeError("peer did not start: " + folder)
        return process, folder

    def client(self, folder, options):
        out = subprocess.run(
            ["unshare", "-rn", sys.executable, __file__, "--inside",
             os.path.join(folder, "mux.sock"), json.dumps(options)],
            capture_output=True, timeout=120)
        try:
            return json.loads(out.stdout.decode().strip().splitlines()[-1])
        except (IndexError, ValueError):
            return {"error": out.stderr.decode()[-2000:]}

    def case(self, name, config, options):
        process, folder = self.peer(name, config)
        try:
            found = self.client(folder, options)
        finally:
            process.terminate()
            process.wait(20)
        with open(os.path.join(folder, "events.jsonl")) as source:
            events = [json.loads(line) for line in source]
        return found, events


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
        return 0
    run = Run()
    if len(sys.argv) > 1 and sys.argv[1] == "--timing":
        # Figures for a report, not checks: opening the tunnel from the
        # multiplexer (pairing, session, StartService, handshake), one
        # discovery exchange, a 10 MB bulk answer.
        for mtu in (1500, 16000):
            found, _ = run.case("timing%d" % mtu, {"version": "17.4", "tunnel": {"mtu": mtu}},
                                {"do": ["timing"]})
            print(json.dumps({"mtu": mtu, "open_tunnel_ms": found.get("open_tunnel_ms"),
                              **(found.get("timing") or {"error": found})}))
        shutil.rmtree(run.work, ignore_errors=True)
        return 0
    if len(sys.argv) > 2 and sys.argv[1] == "--only":
        # One group of cases: `--only dtx` runs cases17_dtx.py.
        __import__("cases17_" + sys.argv[2]).run_all(run)
    else:
        import cases17

        cases17.run_all(run)
    print("%d passed, %d failed" % (run.passed, run.failed))
    if run.failed:
        print("work folder kept: " + run.work)
        return 1
    shutil.rmtree(run.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
