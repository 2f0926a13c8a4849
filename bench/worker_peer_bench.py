"""How fast the worker reaches "ready" on the phone-side peer, how long a set
takes from command to "ok", and the worker's resident memory once ready.
Run: YOLVARA_EXE=build/yolvara /usr/bin/python3 bench/worker_peer_bench.py [sets] [ios version]
(16.7: the legacy location service; 17.4: the tunnel and the location instrument, the image
reported as mounted so that no download is timed)."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ios"))
from peer_harness import UDID, Peer, Repository, Worker  # noqa: E402


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    sets = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    version = sys.argv[2] if len(sys.argv) > 2 else "16.7"
    peer = Peer({"udid": UDID, "version": version, "paired": True, "image_mounted": True})
    repo = Repository({})
    try:
        start = time.perf_counter()
        worker = Worker(peer, repo)
        worker.until("ready")
        ready = time.perf_counter() - start
        latencies = []
        for seq in range(sets):
            t = time.perf_counter()
            worker.send({"cmd": "set", "lat": 41.0 + seq * 1e-5, "lon": 29.0, "seq": seq})
            worker.until("ok")
            latencies.append((time.perf_counter() - t) * 1000)
        rss = rss_kb(worker.proc.pid)
        worker.send({"cmd": "quit"})
        worker.rest()
        worker.finish()
        latencies.sort()
        print(f"iOS {version}")
        print(f"start to ready: {ready * 1000:.1f} ms")
        print(f"set to ok over {sets} sets: median {statistics.median(latencies):.3f} ms, "
              f"p95 {latencies[int(len(latencies) * 0.95)]:.3f} ms, "
              f"p99 {latencies[int(len(latencies) * 0.99)]:.3f} ms, max {latencies[-1]:.3f} ms")
        print(f"worker resident memory when ready: {rss / 1024:.1f} MB")
    finally:
        repo.stop()
        peer.stop()


if __name__ == "__main__":
    main()
