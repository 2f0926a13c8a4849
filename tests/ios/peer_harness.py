"""Test support: the phone-side peer in a temporary folder, a local disk image
repository, and a worker process of the built executable between them."""
import hashlib
import http.server
import json
import os
import queue
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "peer", "phone_peer.py")
UDID = "00008030-001A2B3C4D5E6F70"
# Sanitizer builds are slow; waits are generous and only bound a failure.
WAIT = 90
# The Windows build runs under an emulator (YOLVARA_EMULATOR, a command line)
# and reaches the multiplexer over TCP on 127.0.0.1 (YOLVARA_PEER_TCP_PORT),
# as it does on Windows.
EMULATOR = shlex.split(os.environ.get("YOLVARA_EMULATOR", ""))
TCP_PORT = int(os.environ["YOLVARA_PEER_TCP_PORT"]) if os.environ.get("YOLVARA_PEER_TCP_PORT") else None
# Where Windows looks for the multiplexer when nothing else is said.
WINDOWS_MUX_PORT = 27015


# Under the emulator the data folder is in the Windows user's APPDATA, which
# Wine sets itself; cmake/wine-run runs as this user, in the prefix that is
# the emulator's first argument.
WINE_USER = "Ayşe"


def data_home():
    """A fresh home for a worker's data, named beyond ASCII as many users'
    folders are: (what the caller removes afterwards, the home). Under the
    emulator the home is the Windows user's APPDATA folder, emptied of the
    application's data; the worker tests run one at a time there."""
    if EMULATOR:
        appdata = os.path.join(EMULATOR[1], "drive_c", "users", WINE_USER, "AppData", "Roaming")
        ours = os.path.join(appdata, "Yolvara")
        shutil.rmtree(ours, ignore_errors=True)
        return ours, appdata
    parent = tempfile.mkdtemp(prefix="yv-home-")
    home = os.path.join(parent, "Ayşe")
    os.mkdir(home)
    return parent, home


class Peer:
    """The phone: started with a config, ended by stop()."""

    def __init__(self, config):
        self.dir = tempfile.mkdtemp(prefix="yv-peer-")
        path = os.path.join(self.dir, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self._log = open(os.path.join(self.dir, "peer.log"), "w")
        command = [sys.executable, PEER, "--config", path, "--dir", self.dir]
        if TCP_PORT is not None:
            command += ["--tcp-port", str(TCP_PORT)]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self._log, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "READY":
            self.stop()
            raise RuntimeError("the peer did not start: " + self.log())

    @property
    def mux(self):
        """The multiplexer's address as USBMUXD_SOCKET_ADDRESS takes it; None
        for the address Windows uses when the variable is not set."""
        if TCP_PORT == WINDOWS_MUX_PORT:
            return None
        if TCP_PORT is not None:
            return f"127.0.0.1:{TCP_PORT}"
        return "UNIX:" + os.path.join(self.dir, "mux.sock")

    def events(self, name=None):
        out = []
        try:
            with open(os.path.join(self.dir, "events.jsonl")) as f:
                for line in f:
                    if line.strip():
                        e = json.loads(line)
                        if name is None or e.get("event") == name:
                            out.append(e)
        except FileNotFoundError:
            pass
        return out

    def wait_events(self, name, count, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.events(name)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError(f"peer logged {len(self.events(name))} '{name}' events, wanted {count}")

    def wait_event(self, name, **members):
        """The first `name` event whose members include `members`."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for e in self.events(name):
                if all(e.get(k) == v for k, v in members.items()):
                    return e
            time.sleep(0.05)
        raise AssertionError(f"peer logged no '{name}' event with {members}: {self.events(name)}")

    def log(self):
        try:
            with open(os.path.join(self.dir, "peer.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.stdout.closed:
            return  # stopped already
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Repository:
    """A disk image repository on loopback: path -> bytes, 404 otherwise.
    `chunked` sends each file chunked, with no length declared; `trickle`
    maps a path to (pieces, pause in seconds): that file goes out in that many
    pieces with the pause after each but the last."""

    def __init__(self, files, chunked=False, trickle=None):
        self.files = dict(files)
        self.requests = []
        trickle = dict(trickle or {})
        repo = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # Chunked answers need HTTP/1.1.
            protocol_version = "HTTP/1.1" if chunked else "HTTP/1.0"

            def do_GET(self):
                repo.requests.append(self.path)
                body = repo.files.get(self.path)
                if body is None:
                    body = b"not found"
                    self.send_response(404)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(200)
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                pieces, pause = trickle.get(self.path, (1, 0))
                step = max(1, -(-len(body) // pieces))
                for at in range(0, len(body), step):
                    piece = body[at:at + step]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                    self.wfile.flush()
                    if pause and at + step < len(body):
                        time.sleep(pause)
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    @staticmethod
    def legacy(version, image, signature):
        base = f"/main/DeveloperDiskImages/{version}/DeveloperDiskImage.dmg"
        return {base: image, base + ".signature": signature}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Worker:
    """`yolvara --worker <udid>` against a peer and a repository."""

    def __init__(self, peer, repo, udid=UDID, env_extra=None):
        extra = env_extra or {}
        env = dict(os.environ)
        env["YOLVARA_DDI_URL"] = repo.url
        env.update(extra)
        if peer.mux is None:
            env.pop("USBMUXD_SOCKET_ADDRESS", None)
        else:
            env["USBMUXD_SOCKET_ADDRESS"] = peer.mux
        env.pop("YOLVARA_DEVICE_SIMULATOR", None)
        # The folders follow HOME alone.
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CACHE_HOME", None)
        self.proc = subprocess.Popen(EMULATOR + [os.environ["YOLVARA_EXE"], "--worker", udid], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
        self.lines = []
        self.raw = []  # the lines as written, beside self.lines
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put((line.rstrip("\n"), json.loads(line)))
        self._queue.put(None)

    def next_event(self, timeout=WAIT):
        item = self._queue.get(timeout=timeout)
        if item is None:
            return None
        raw, e = item
        self.raw.append(raw)
        self.lines.append(e)
        return e

    def until(self, name, timeout=WAIT):
        """Events up to and including the first `name`; fails at 'closed' or the end."""
        deadline = time.monotonic() + timeout
        while True:
            e = self.next_event(max(0.1, deadline - time.monotonic()))
            if e is None:
                raise AssertionError(f"worker ended before '{name}': {self.lines}")
            if e["event"] == name:
                return e
            if e["event"] == "closed":
                raise AssertionError(f"worker closed before '{name}': {self.lines}")

    def rest(self, timeout=WAIT):
        """Every event until the output ends."""
        while self.next_event(timeout) is not None:
            pass
        return self.lines

    def send(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def finish(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(WAIT)
        self.proc.stdout.close()


class SigningServer:
    """The peer's loopback signing server for personalized images."""

    def __init__(self, peer, manifest_path, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "peer", "tss_server.py"),
                                      "--dir", peer.dir, "--manifest", manifest_path, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = f"http://127.0.0.1:{self.proc.stdout.readline().strip()}/TSS/controller?action=2"

    def requests(self, dir):
        try:
            with open(os.path.join(dir, "tss.jsonl")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


def personalized_files(root, ref="main", image_size=None):
    """The image set of the peer's fixture as repository paths -> bytes."""
    sys.path.insert(0, os.path.join(HERE, "peer"))
    import image_fixture
    if image_size is None:
        image_fixture.write_image_set(root, ref)
    else:
        image_fixture.write_image_set(root, ref, image_size=image_size)
    files = {}
    for folder, _, names in os.walk(os.path.join(root, ref)):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files["/" + os.path.relpath(path, root)] = f.read()
    manifest = os.path.join(root, ref, image_fixture.SET_FOLDER, "BuildManifest.plist")
    return files, manifest


def sha256(data):
    return hashlib.sha256(data).hexdigest()
