"""The worker on the real phone backend, against the phone-side peer: from
pairing to "ready", sets and clears reaching the phone as exact bytes, and
the ways a phone refuses or goes away."""
import math
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shutil  # noqa: E402
import tempfile  # noqa: E402

from peer_harness import (EMULATOR, UDID, Peer, Repository, SigningServer, Worker, data_home,  # noqa: E402
                          personalized_files, sha256)

IMAGE = os.urandom(300_000)
SIGNATURE = os.urandom(128)

PHONE = {
    "udid": UDID,
    "version": "16.7",
    "values": {
        "DeviceName": "Ayşe'nin iPhone'u",
        "ProductType": "iPhone12,1",
        "CarrierBundleInfoArray": [
            {"CFBundleIdentifier": "com.apple.Turkcell_tr", "MCC": "286", "MNC": "01"}],
    },
    "domains": {
        "com.apple.mobile.battery": {"BatteryCurrentCapacity": 80, "BatteryIsCharging": True},
        "com.apple.disk_usage": {"AmountDataAvailable": 123456789},
    },
    "developer_mode": True,
    "paired": True,
}


def phone(**changes):
    config = dict(PHONE)
    config.update(changes)
    return config


def location_set_hex(lat_text, lon_text):
    def word(n):
        return n.to_bytes(4, "big").hex()
    return word(0) + word(len(lat_text)) + lat_text.encode().hex() + word(len(lon_text)) + lon_text.encode().hex()


class Case(unittest.TestCase):
    files = Repository.legacy("16.7", IMAGE, SIGNATURE)

    def start(self, config, files=None, env_extra=None, **repo_options):
        self.peer = Peer(config)
        self.addCleanup(self.peer.stop)
        self.repo = Repository(self.files if files is None else files, **repo_options)
        self.addCleanup(self.repo.stop)
        # The worker's data folder (its image cache) belongs to the test.
        home_parent, self.home = data_home()
        self.addCleanup(shutil.rmtree, home_parent, True)
        self.worker = Worker(self.peer, self.repo, env_extra={"HOME": self.home, **(env_extra or {})})
        self.addCleanup(self.worker.finish)
        return self.worker

    def assertEnds(self, code, fragment=None):
        error = self.worker.until("error")
        self.assertEqual(error["code"], code, error)
        if fragment:
            self.assertIn(fragment, error["message"])
        self.assertEqual(self.worker.rest()[-1], {"event": "closed"})
        self.worker.finish()
        self.assertEqual(self.worker.proc.returncode, 0)
        return error


class FromPairingToReady(Case):
    def test_unpaired_phone_pairs_mounts_sets_clears_and_quits(self):
        w = self.start(phone(paired=False, pairing={"pending": 0, "then": "accept"}))
        self.assertEqual(w.next_event()["stage"], "pairing")
        info = w.until("info")
        self.assertEqual(info, {"event": "info", "name": "Ayşe'nin iPhone'u", "model": "iPhone 11",
                                "ios": "16.7", "carrier": "Turkcell"})
        status = w.next_event()
        self.assertEqual(status, {"event": "status", "battery": 80, "charging": True,
                                  "freeBytes": 123456789})
        self.assertEqual(w.next_event()["stage"], "mounting")
        w.until("ready")
        self.assertEqual([e["outcome"] for e in self.peer.events("pair")], ["accepted"])
        self.assertEqual(len(self.peer.events("pair_record_saved")), 1)
        uploaded = self.peer.events("image_bytes")
        self.assertEqual(uploaded, [{"event": "image_bytes", "size": len(IMAGE), "sha256": sha256(IMAGE)}])
        mounted = self.peer.events("image_mounted")
        self.assertEqual(len(mounted), 1)
        self.assertEqual(mounted[0]["signature_sha256"], sha256(SIGNATURE))

        w.send({"cmd": "set", "lat": 37.7749, "lon": -122.4194, "seq": 1})
        self.assertEqual(w.until("ok"), {"event": "ok", "cmd": "set", "seq": 1})
        w.send({"cmd": "set", "lat": 41.0082376, "lon": 28.9783589, "seq": 2})
        self.assertEqual(w.until("ok")["seq"], 2)
        w.send({"cmd": "clear", "seq": 3})
        self.assertEqual(w.until("ok"), {"event": "ok", "cmd": "clear", "seq": 3})
        sets = self.peer.wait_events("location_set", 2)
        self.assertEqual(sets[0]["hex"], location_set_hex("37.7749", "-122.4194"))
        self.assertEqual((sets[1]["lat"], sets[1]["lon"]), ("41.0082376", "28.9783589"))
        self.assertEqual(self.peer.wait_events("location_clear", 1)[0]["hex"], "00000001")

        w.send({"cmd": "quit"})
        self.assertEqual(w.rest()[-1], {"event": "closed"})
        w.finish()
        self.assertEqual(w.proc.returncode, 0)
        # Quitting gives the phone its real location back.
        self.assertEqual(len(self.peer.wait_events("location_clear", 2)), 2)

    def test_pairing_pending_then_accepted(self):
        w = self.start(phone(paired=False, pairing={"pending": 2, "then": "accept"}))
        w.until("ready")
        self.assertEqual([e["outcome"] for e in self.peer.events("pair")],
                         ["pending", "pending", "accepted"])

    def test_already_mounted_image_is_not_fetched(self):
        w = self.start(phone(image_mounted=True))
        w.until("ready")
        self.assertEqual(self.peer.events("image_bytes"), [])
        self.assertEqual(self.repo.requests, [])

    def test_wifi_phone_is_reached_over_the_network(self):
        w = self.start(phone(connection="Network", image_mounted=True))
        w.until("ready")
        w.send({"cmd": "set", "lat": 41.0, "lon": 29.0, "seq": 1})
        w.until("ok")
        self.assertEqual(self.peer.wait_events("location_set", 1)[0]["lat"], "41")
        # Straight to the phone's address: no connection through the multiplexer.
        self.assertEqual([e for e in self.peer.events("mux") if e["message"] == "Connect"], [])

    def test_wifi_phone_gets_the_whole_image(self):
        # Larger than what one write to the phone's socket takes, over the
        # mounter's plain connection and over TLS.
        for ssl in (False, True):
            with self.subTest(service_ssl=ssl):
                self.doCleanups()  # one Wi-Fi phone at a time
                w = self.start(phone(connection="Network",
                                     service_ssl={"com.apple.mobile.mobile_image_mounter": ssl}))
                w.until("ready")
                self.assertEqual(self.peer.events("image_bytes"),
                                 [{"event": "image_bytes", "size": len(IMAGE), "sha256": sha256(IMAGE)}])
                self.assertEqual(len(self.peer.events("image_mounted")), 1)

    def test_upload_cut_by_the_phone_names_the_upload(self):
        self.start(phone(connection="Network", upload_cut={"after": 100_000}))
        error = self.assertEnds("disconnected")
        self.assertIn("yüklenemedi", error["message"])
        self.assertEqual(self.peer.events("image_mounted"), [])

    def test_coordinates_arrive_as_the_exact_doubles(self):
        w = self.start(phone(image_mounted=True))
        w.until("ready")
        # Neighbouring doubles, sums that no short decimal writes, tiny and whole values.
        points = [(41.0082376, 28.9783589), (0.1 + 0.2, math.nextafter(-122.4194, 0)),
                  (math.nextafter(-33.8567844, -90), 151.2152967),
                  (math.nextafter(90, 0), math.nextafter(-180, 0)), (1e-07, -0.0), (37.0, 5e-05)]
        for seq, (lat, lon) in enumerate(points):
            w.send({"cmd": "set", "lat": lat, "lon": lon, "seq": seq})
            self.assertEqual(w.until("ok")["seq"], seq)
        sets = self.peer.wait_events("location_set", len(points))
        self.assertEqual([(float(e["lat"]), float(e["lon"])) for e in sets], points)
        # The shortest text that reads back the same.
        self.assertEqual((sets[1]["lat"], sets[4]["lat"], sets[5]["lon"]),
                         ("0.30000000000000004", "0.0000001", "0.00005"))

    def test_image_is_kept_in_the_cache_between_starts(self):
        config = phone()
        w = self.start(config)
        w.until("ready")
        image_paths = [p for p in self.repo.requests if "DeveloperDiskImage" in p]
        self.assertEqual(len(image_paths), 2, self.repo.requests)
        home = self.home
        repo = self.repo
        w.send({"cmd": "quit"})
        w.rest()
        w.finish()
        running = [self.peer]

        def start_again():
            # One phone at a time: a multiplexer on TCP has one fixed port.
            running[0].stop()
            peer = Peer(config)  # a phone with nothing mounted
            running[0] = peer
            self.addCleanup(peer.stop)
            repo.requests.clear()
            worker = Worker(peer, repo, env_extra={"HOME": home})
            self.addCleanup(worker.finish)
            worker.until("ready")
            self.assertEqual(peer.events("image_bytes")[0]["sha256"], sha256(IMAGE))
            return repo.requests

        self.assertEqual(start_again(), [])
        # A cached copy that no longer matches its digest is fetched again.
        cached = [os.path.join(folder, name) for folder, _, names in os.walk(home)
                  for name in names if name == "DeveloperDiskImage.dmg"]
        self.assertEqual(len(cached), 1)
        with open(cached[0], "r+b") as f:
            f.write(b"X")
        self.assertIn("/main/DeveloperDiskImages/16.7/DeveloperDiskImage.dmg", start_again())

    def test_strings_with_u0000_from_the_phone(self):
        name = "Ayşe\u0000'nin iPhone'u"
        w = self.start(phone(binary_replies=True,
                             values={"DeviceName": name, "Gar\u0000bağe": "ş\u0000",
                                     "ProductType": "iPhone12,1"}))
        self.assertEqual(w.until("info")["name"], name)
        w.until("ready")

    def test_image_of_a_lower_version_of_the_same_major(self):
        w = self.start(phone(version="16.7.2"), files=Repository.legacy("16.6", IMAGE, SIGNATURE))
        w.until("ready")
        self.assertEqual(self.peer.events("image_bytes")[0]["sha256"], sha256(IMAGE))


class Refusals(Case):
    def test_pairing_denied(self):
        self.start(phone(paired=False, pairing={"pending": 0, "then": "deny"}))
        self.assertEnds("pairing")

    def test_passcode(self):
        self.start(phone(paired=False, pairing={"pending": 0, "then": "passcode"}))
        self.assertEnds("pairing", "kilidini")

    def test_developer_mode_off_reveals_the_option(self):
        self.start(phone(developer_mode=False))
        error = self.assertEnds("developer_mode")
        self.assertEqual(error["message"], "Geliştirici Modu kapalı")
        self.assertEqual([e["action"] for e in self.peer.events("amfi")], [0])
        self.assertEqual(self.peer.events("image"), [])

    def test_image_missing_from_the_repository_names_the_version(self):
        self.start(phone(version="16.7"), files={})
        self.assertEnds("unknown", "16.7")
        self.assertEqual(self.peer.events("image_bytes"), [])

    def test_no_image_source_asks_for_an_address(self):
        self.start(phone(version="16.7"), env_extra={"YOLVARA_DDI_URL": ""})
        self.assertEnds("image_source", "Ayarlar'dan deponun adresini girin")
        self.assertEqual(self.repo.requests, [])
        self.assertEqual(self.peer.events("image_bytes"), [])

    def test_unknown_phone(self):
        self.start(phone(udid="00008030-0000000000000001"))
        self.worker.finish()
        self.worker = Worker(self.peer, self.repo, udid="00008030-FFFFFFFFFFFFFFFF")
        self.addCleanup(self.worker.finish)
        self.assertEnds("disconnected")


class Tunnel(Case):
    def test_ios_17_0_needs_17_4(self):
        self.start(phone(version="17.0"))
        self.assertEnds("unknown", "17.4")

    def test_ios_17_4_opens_the_tunnel_and_reads_discovery(self):
        w = self.start(phone(version="17.4"))
        w.until("info")
        self.assertEqual(w.until("stage")["stage"], "tunnel")
        self.assertEqual(w.next_event()["stage"], "mounting")
        self.peer.wait_event("rsd", step="handshake")
        self.assertEqual(len(self.peer.events("tunnel")), 1)


class Ios17(unittest.TestCase):
    """iOS 17.4: the tunnel, the personalized image and the location instrument."""

    def start(self, tss_args=(), image_size=None, **changes):
        config = phone(version="17.4")
        config.update(changes)
        self.peer = Peer(config)
        self.addCleanup(self.peer.stop)
        root = tempfile.mkdtemp(prefix="yv-repo-")
        home_parent, self.home = data_home()
        self.addCleanup(shutil.rmtree, root, True)
        self.addCleanup(shutil.rmtree, home_parent, True)
        files, manifest = personalized_files(root, image_size=image_size)
        self.repo = Repository(files)
        self.addCleanup(self.repo.stop)
        self.tss = SigningServer(self.peer, manifest, *tss_args)
        self.addCleanup(self.tss.stop)
        self.worker = Worker(self.peer, self.repo,
                             env_extra={"HOME": self.home, "YOLVARA_TSS_URL": self.tss.url})
        self.addCleanup(self.worker.finish)
        return self.worker

    def assertEnds(self, code, fragment=None):
        return Case.assertEnds(self, code, fragment)

    def test_from_pairing_to_ready_sets_exact_doubles_and_clears_on_quit(self):
        w = self.start(paired=False)
        stages = []
        while True:
            e = w.next_event()
            if e["event"] == "stage":
                stages.append(e["stage"])
            if e["event"] == "ready":
                break
            self.assertNotIn(e["event"], ("error", "closed"), w.lines)
        self.assertEqual(stages, ["pairing", "tunnel", "mounting"])
        mounted = self.peer.events("image_mounted")
        self.assertEqual([(m["type"], m["ticket"]) for m in mounted], [("Personalized", "issued")])
        self.assertEqual(len(self.tss.requests(self.peer.dir)), 1)
        for seq, (lat, lon) in enumerate([(41.0082376, 28.9783589), (-33.8567844, 151.2152967)]):
            w.send({"cmd": "set", "lat": lat, "lon": lon, "seq": seq})
            self.assertEqual(w.until("ok")["seq"], seq)
        sets = self.peer.events("instrument_set")
        self.assertEqual([(e["lat"], e["lon"], e["real_bytes"]) for e in sets],
                         [(41.0082376, 28.9783589, 8), (-33.8567844, 151.2152967, 8)])
        w.send({"cmd": "quit"})
        self.assertEqual(w.rest()[-1], {"event": "closed"})
        self.assertEqual(len(self.peer.wait_events("instrument_clear", 1)), 1)
        # The image set stays in the cache for the next phone or run.
        if EMULATOR:
            cache = os.path.join(self.home, "Yolvara", "images")
        else:
            cache = os.path.join(self.home, ".cache", "yolvara", "images")
        self.assertTrue(any(files for _, _, files in os.walk(cache)))

    def test_image_already_mounted(self):
        w = self.start(image_mounted=True)
        w.until("ready")
        self.assertEqual(self.peer.events("image_bytes"), [])
        self.assertEqual(self.repo.requests, [])

    def test_ticket_the_phone_holds_is_reused(self):
        w = self.start(personalized={"manifest": "cached"})
        w.until("ready")
        self.assertEqual(self.tss.requests(self.peer.dir), [])
        self.assertEqual(self.peer.events("image_mounted")[0]["ticket"], "cached")

    def test_signing_refused_with_status_94(self):
        self.start(tss_args=("--status", "94"))
        self.assertEnds("unknown", "94")
        self.assertEqual(self.peer.events("image_mounted"), [])

    def test_developer_mode_off_at_mount_time(self):
        self.start(personalized={"mount_outcome": "developer_mode_off"})
        self.assertEnds("developer_mode")

    def test_set_without_a_reply_fails_the_command(self):
        w = self.start(image_mounted=True, dtx={"reply": "none"})
        w.until("ready")
        w.send({"cmd": "set", "lat": 41.0, "lon": 29.0, "seq": 1})
        self.assertEnds("command_failed")

    def test_error_text_with_u0000_reaches_the_command(self):
        w = self.start(image_mounted=True,
                       dtx={"reply": "error", "error_text": "Konum\u0000 ayarlanamadı"})
        w.until("ready")
        w.send({"cmd": "set", "lat": 41.0, "lon": 29.0, "seq": 1})
        error = self.assertEnds("command_failed")
        self.assertIn("Konum\u0000 ayarlanamadı", error["message"])

    def test_tunnel_dropped_mid_upload_is_reported_at_once(self):
        # The phone stops taking the image, so the upload waits on a full
        # window, then the tunnel goes.
        w = self.start(image_size=16 << 20,
                       upload_cut={"after": 1 << 20, "pause_ms": 1000, "drop": "tunnel"})
        self.peer.wait_events("upload_cut", 1)
        # Far below the 30 s a send may wait for a phone that is still there.
        error = w.until("error", timeout=10)
        self.assertEqual(error["code"], "disconnected", error)
        self.assertIn("yüklenemedi", error["message"])
        self.assertEqual(self.peer.events("image_mounted"), [])

    def test_instruments_dropped_mid_run(self):
        w = self.start(image_mounted=True, dtx={"drop_on_call": 2})
        w.until("ready")
        w.send({"cmd": "set", "lat": 41.0, "lon": 29.0, "seq": 1})
        w.until("ok")
        w.send({"cmd": "set", "lat": 41.1, "lon": 29.0, "seq": 2})
        self.assertEnds("command_failed")


IMAGE_PATH = "/main/DeveloperDiskImages/16.7/DeveloperDiskImage.dmg"
# The lines of a run of PHONE up to "ready", byte for byte as the worker wrote
# them before it wrote progress: they stay so, with or without progress lines.
LINES_TO_READY = [
    '{"event": "stage", "stage": "pairing", "message": "iPhone ile eşleşiliyor — telefonda \'Güven\'e dokun"}',
    '{"event": "info", "name": "Ayşe\'nin iPhone\'u", "model": "iPhone 11", "ios": "16.7", "carrier": "Turkcell"}',
    '{"event": "status", "battery": 80, "charging": true, "freeBytes": 123456789}',
    '{"event": "stage", "stage": "mounting", "message": "Geliştirici paketi hazırlanıyor (ilk seferde biraz sürebilir)"}',
    '{"event": "ready"}',
]


class Progress(Case):
    """The image's download, upload and mount as "progress" lines."""

    def run_to_ready(self, worker):
        """(the lines up to "ready" but progress, the progress events) as written."""
        worker.until("ready")
        others = [raw for raw, e in zip(worker.raw, worker.lines) if e["event"] != "progress"]
        progress = [e for e in worker.lines if e["event"] == "progress"]
        # Between the "mounting" stage and "ready", nowhere else.
        events = [e["event"] for e in worker.lines]
        first = events.index("progress") if progress else None
        if first is not None:
            self.assertEqual(worker.lines[first - 1].get("stage"), "mounting", worker.raw)
            self.assertEqual(events[first:].count("progress"), len(progress))
            self.assertEqual(events[first + len(progress)], "ready", worker.raw)
        return others, progress

    def downloads(self, progress):
        """The (done, total) of the image's download lines and of the signature's."""
        lines = [(p["done"], p["total"]) for p in progress if p["stage"] == "download"]
        whole = lines.index((len(IMAGE), len(IMAGE)))
        return lines[:whole + 1], lines[whole + 1:]

    def test_download_of_known_and_unknown_size_then_upload_and_mount(self):
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                self.doCleanups()
                w = self.start(phone(), chunked=chunked)
                others, progress = self.run_to_ready(w)
                self.assertEqual(others, LINES_TO_READY)
                stages = [p["stage"] for p in progress]
                # The image, then its signature; the upload; the mount.
                downloads = stages.count("download")
                uploads = stages.count("upload")
                self.assertEqual(stages, ["download"] * downloads + ["upload"] * uploads + ["mount"], progress)
                image, signature = self.downloads(progress)
                # Each ends with its size as done and total; before that, the
                # total as the server declared it, or null.
                for size, lines in ((len(IMAGE), image), (len(SIGNATURE), signature)):
                    self.assertEqual(lines[-1], (size, size))
                    for done, total in lines[:-1]:
                        self.assertLessEqual(done, size)
                        self.assertEqual(total, None if chunked else size)
                done_total = [(p["done"], p["total"]) for p in progress]
                self.assertEqual(done_total[downloads], (0, len(IMAGE)))
                self.assertEqual(done_total[downloads + uploads - 1], (len(IMAGE), len(IMAGE)))
                self.assertEqual(done_total[-1], (0, None))
                self.assertEqual(self.peer.events("image_bytes")[0]["sha256"], sha256(IMAGE))

    def test_slow_download_writes_a_few_lines_a_second(self):
        pieces = 60
        started = time.monotonic()
        w = self.start(phone(), trickle={IMAGE_PATH: (pieces, 0.025)})
        _, progress = self.run_to_ready(w)
        elapsed = time.monotonic() - started
        image, _ = self.downloads(progress)
        # The first, the last, and between them one a quarter second at most
        # (the pieces take 1.5 s); the whole run bounds the download's time.
        self.assertGreaterEqual(len(image), 3, image)
        self.assertLessEqual(len(image), 2 + math.ceil(elapsed / 0.25), (elapsed, image))
        self.assertLess(len(image), pieces / 2, image)
        self.assertEqual([done for done, _ in image], sorted(done for done, _ in image))

    def test_cached_or_mounted_image_writes_no_download_line(self):
        w = self.start(phone())
        others, progress = self.run_to_ready(w)
        self.assertIn("download", [p["stage"] for p in progress])
        w.send({"cmd": "quit"})
        w.rest()
        w.finish()
        home, repo = self.home, self.repo
        for mounted in (False, True):
            # One phone at a time: a multiplexer on TCP has one fixed port.
            self.peer.stop()
            self.peer = Peer(phone(image_mounted=mounted))
            self.addCleanup(self.peer.stop)
            repo.requests.clear()
            again = Worker(self.peer, repo, env_extra={"HOME": home})
            self.addCleanup(again.finish)
            others_again, progress_again = self.run_to_ready(again)
            again.send({"cmd": "quit"})
            again.rest()
            again.finish()
            self.assertEqual(repo.requests, [])
            self.assertEqual(others_again, LINES_TO_READY)
            # The phone still needs the image from the cache, unless it has it.
            self.assertEqual([p["stage"] for p in progress_again],
                             [] if mounted else ["upload"] * (len(progress_again) - 1) + ["mount"])


class GoneMidRun(Case):
    def test_unplugged_phone_fails_the_next_set(self):
        w = self.start(phone(unplug_after_sets=2))
        w.until("ready")
        for seq in (1, 2):
            w.send({"cmd": "set", "lat": 41.0 + seq / 1000, "lon": 29.0, "seq": seq})
            w.until("ok")
        self.peer.wait_events("unplugged", 1)
        w.send({"cmd": "set", "lat": 41.5, "lon": 29.0, "seq": 3})
        self.assertEnds("command_failed")


if __name__ == "__main__":
    unittest.main()
