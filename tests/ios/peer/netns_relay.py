#!/usr/bin/env python3
"""The phone's network inside the tunnel: run as `unshare -rn netns_relay.py
<setup.json>` by tunnel.py, with one end of a SOCK_SEQPACKET socket pair passed
in (its descriptor number is in the setup). It makes a TUN device with the phone's address, relays whole
IPv6 packets between the pair (one packet per message) and the device, and
serves discovery and the test services with ordinary sockets on the phone's
address. Prints READY once everything listens; ends when the pair closes."""

import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ns_services  # noqa: E402
import wire  # noqa: E402

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
DEVICE = "tun0"
# Larger than any MTU a client can be granted (the length field is 16 bits).
MAX_PACKET = 65535 + 40


def _ip(*args, check=True):
    subprocess.run(["ip"] + list(args), check=check, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def open_tun(setup):
    """The device is created by opening it (not persistent): it goes away
    with this process and its namespace."""
    fd = os.open("/dev/net/tun", os.O_RDWR)
    request = struct.pack("16sH22x", DEVICE.encode(), IFF_TUN | IFF_NO_PI)
    fcntl.ioctl(fd, TUNSETIFF, request)
    _ip("link", "set", "lo", "up")
    _ip("link", "set", DEVICE, "mtu", str(max(1280, setup["mtu"])), "up")
    _ip("-6", "addr", "add", setup["server_address"] + "/64", "dev", DEVICE, "nodad")
    # Covers a client address outside the /64 too.
    _ip("-6", "route", "add", setup["client_address"] + "/128", "dev", DEVICE,
        check=False)
    return fd


def _device_to_pair(tun, pair):
    while True:
        try:
            packet = os.read(tun, MAX_PACKET)
            pair.send(packet)
        except OSError:
            return


def _pair_to_device(tun, pair, events):
    """Returns when the tunnel side closes the pair."""
    while True:
        try:
            packet = pair.recv(MAX_PACKET)
        except OSError:
            return
        if not packet:
            return
        try:
            os.write(tun, packet)
        except OSError as exc:
            # The kernel refuses a malformed packet; the tunnel goes on.
            events.write(event="tun_write_error", detail=str(exc), size=len(packet))


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        setup = json.load(source)
    events = wire.EventLog(setup["events"])
    pair = socket.socket(fileno=setup["pair_fd"])
    tun = open_tun(setup)
    ns_services.serve_all(setup, events)
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    threading.Thread(target=_device_to_pair, args=(tun, pair), daemon=True).start()
    _pair_to_device(tun, pair, events)
    events.close()
    # Listener and connection threads are daemons: leaving ends them, and
    # the namespace with its sockets goes with the process.
    os._exit(0)


if __name__ == "__main__":
    main()
