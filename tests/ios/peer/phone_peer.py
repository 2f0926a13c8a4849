#!/usr/bin/env python3
"""Plays an iPhone for libimobiledevice 1.3.0 clients: a multiplexer socket,
lockdown with pairing and TLS, the AMFI service, the legacy Developer disk
image mounter and the legacy location service; from version 17.4 on also
CoreDeviceProxy with its tunnel and service discovery (README-ios17.md).
Every request it sees goes to <dir>/events.jsonl. See README.md beside this
file."""

import argparse
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mux  # noqa: E402
import phone  # noqa: E402
import tunnel  # noqa: E402
import tunnel_config  # noqa: E402
import wire  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", help="JSON configuration (every member optional)")
    parser.add_argument("--dir", required=True, help="work folder: mux.sock, events.jsonl")
    parser.add_argument("--tcp-port", type=int,
                        help="serve the multiplexer on TCP 127.0.0.1:PORT (0: any free port) "
                        "instead of mux.sock; its address is written to mux.address")
    args = parser.parse_args()

    config = {}
    if args.config:
        with open(args.config, encoding="utf-8") as source:
            config = json.load(source)
    os.makedirs(args.dir, exist_ok=True)

    # The stop signals are blocked before any thread starts (threads inherit
    # the mask) and taken with sigwait below: a Python handler that sets an
    # Event can deadlock against the main thread's own wait on it. A handler
    # is still installed because a background job may inherit SIGINT ignored,
    # and an ignored signal is dropped even while blocked.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    for number in stop_signals:
        signal.signal(number, lambda *_: None)
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)

    events = wire.EventLog(os.path.join(args.dir, "events.jsonl"))
    the_phone = phone.Phone(config, args.dir, events)
    server = mux.MuxServer(the_phone, os.path.join(args.dir, "mux.sock"), args.tcp_port)
    if the_phone.connection == "Network":
        the_phone.listen_lockdown_tcp()
    if tunnel_config.has_core_device_proxy(the_phone.version):
        tunnel.prewarm(the_phone)
    server.serve()
    with open(os.path.join(args.dir, "mux.address"), "w", encoding="utf-8") as out:
        out.write(server.address)

    sys.stdout.write("READY\n")
    sys.stdout.flush()
    signal.sigwait(stop_signals)
    server.close()
    the_phone.close()
    events.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
