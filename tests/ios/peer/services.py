"""The services a client reaches through StartService: the legacy location
simulation, the Developer disk image mounter and AMFI."""

import hashlib
import re
import ssl
import struct
import time

import personalized
import tunnel
import tunnel_config
import wire

# Longest coordinate text the peer takes as plausible ("-122.419400" is 11).
MAX_COORDINATE_TEXT = 32
COORDINATE_TEXT = re.compile(rb"-?[0-9]+(\.[0-9]+)?")
STAGING_PATH = "/private/var/mobile/Media/PublicStaging/staging.dimage"


def serve(phone, conn, name, tls=None):
    """`tls` None: as StartService announced it for `name`."""
    phone.events.write(event="service", name=name)
    io = conn
    if phone.service_ssl.get(name) if tls is None else tls:
        context = phone.identity.server_context(phone.legacy_tls)
        try:
            io = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            phone.events.write(event="tls_error", where=name, detail=str(exc))
            return
    try:
        if name == "com.apple.dt.simulatelocation":
            _location(phone, io)
        elif name == "com.apple.mobile.mobile_image_mounter":
            _ImageMounter(phone, io).run()
        elif name == "com.apple.amfi.lockdown":
            _amfi(phone, io)
        elif name == tunnel_config.CORE_DEVICE_PROXY:
            tunnel.serve(phone, io)
    except (wire.PeerClosed, ssl.SSLError, OSError):
        pass
    finally:
        io.close()


# ----- com.apple.dt.simulatelocation ---------------------------------------
def _location(phone, io):
    """Raw big-endian messages: set = 0, len, lat, len, lon; clear = 1.
    Anything else is logged with its bytes and ends the connection."""
    while True:
        message = bytearray()

        def take(count):
            data = wire.recv_upto(io, count)
            message.extend(data)
            return data if len(data) == count else None

        head = wire.recv_upto(io, 4)
        if not head:
            return
        message.extend(head)
        if len(head) < 4:
            return _bad(phone, message)
        (action,) = struct.unpack(">I", head)
        if action == 1:
            phone.events.write(event="location_clear", hex=message.hex())
            continue
        if action != 0:
            return _bad(phone, message)
        texts = []
        for _ in range(2):
            size = take(4)
            if size is None:
                return _bad(phone, message)
            (length,) = struct.unpack(">I", size)
            if length == 0 or length > MAX_COORDINATE_TEXT:
                return _bad(phone, message)
            text = take(length)
            if text is None or not COORDINATE_TEXT.fullmatch(text):
                return _bad(phone, message)
            texts.append(text.decode("ascii"))
        phone.events.write(
            event="location_set", lat=texts[0], lon=texts[1], hex=message.hex()
        )
        phone.location_set_done()


def _bad(phone, message):
    phone.events.write(event="location_bad", hex=bytes(message).hex())


# ----- com.apple.mobile.mobile_image_mounter --------------------------------
class _ImageMounter:
    def __init__(self, phone, io):
        self.phone = phone
        self.io = io

    def run(self):
        while True:
            request = wire.read_framed_plist(self.io)
            if request is None:
                return
            command = request.get("Command")
            self.phone.events.write(event="image", command=command)
            handler = getattr(self, "_on_" + str(command), None)
            if handler is None:
                self._reply(Error="UnknownCommand")
                continue
            if handler(request) is False:
                return

    def _reply(self, **members):
        wire.write_framed_plist(self.io, members)

    def _on_LookupImage(self, request):
        wanted = request.get("ImageType")
        with self.phone._lock:
            signature = self.phone.mounted_signature
            if wanted is not None and wanted != self.phone.mounted_type:
                signature = None
        signatures = [] if signature is None else [signature]
        self._reply(ImageSignature=signatures, Status="Complete")

    def _on_ReceiveBytes(self, request):
        size = request.get("ImageSize")
        signature = request.get("ImageSignature")
        if not isinstance(size, int) or size <= 0 or not isinstance(signature, bytes):
            self._reply(Error="InvalidArgument")
            return
        self._reply(Status="ReceiveBytesAck")
        digest = hashlib.sha256()
        cut = self.phone.upload_cut
        left = size
        while left:
            step = min(left, 1 << 20)
            if cut is not None:
                step = min(step, max(1, int(cut["after"]) - (size - left)))
            chunk = wire.recv_upto(self.io, step)
            if not chunk:
                raise wire.PeerClosed("image upload ended early")
            digest.update(chunk)
            left -= len(chunk)
            if cut is not None and size - left >= int(cut["after"]):
                self._cut_upload(cut, size - left)
        # The legacy line stays as it was; a personalized upload says so.
        extra = {"type": "Personalized"} if request.get("ImageType") == "Personalized" else {}
        self.phone.events.write(event="image_bytes", size=size, sha256=digest.hexdigest(),
                                **extra)
        with self.phone._lock:
            self.phone.staged_signature = signature
        self._reply(Status="Complete")

    def _cut_upload(self, cut, received):
        """The phone stops reading the upload, waits, then drops the mounter's
        connection or every tunnel (`upload_cut`)."""
        time.sleep(int(cut.get("pause_ms", 0)) / 1000)
        drop = cut.get("drop", "connection")
        self.phone.events.write(event="upload_cut", received=received, drop=drop)
        if drop == "tunnel":
            self.phone.drop_tunnels()
        raise wire.PeerClosed("upload cut")

    def _on_MountImage(self, request):
        if request.get("ImageType") == "Personalized":
            return personalized.Dialogue(self).mount(request)
        phone = self.phone
        signature = request.get("ImageSignature")
        path = request.get("ImagePath")
        if phone.mount_error:
            self._reply(Error=phone.mount_error)
            return
        major = int(re.match(r"\d*", phone.version).group(0) or 0)
        with phone._lock:
            if phone.mounted_signature is not None:
                failure = ("ImageMountFailed", None)
            elif major >= 16 and not phone.developer_mode:
                failure = ("ImageMountFailed", "Developer Mode is not enabled")
            elif signature is None or signature != phone.staged_signature:
                failure = ("ImageMountFailed", "no staged image with this signature")
            else:
                failure = None
                phone.mounted_signature = signature
                phone.mounted_type = "Developer"
                phone.staged_signature = None
        if failure is not None:
            error, detail = failure
            if detail is None:
                self._reply(Error=error)
            else:
                self._reply(Error=error, DetailedError=detail)
            return
        phone.events.write(
            event="image_mounted",
            signature_sha256=hashlib.sha256(signature).hexdigest(),
            path=path,
        )
        self._reply(Status="Complete")

    def _on_UnmountImage(self, request):
        with self.phone._lock:
            mounted = self.phone.mounted_signature is not None
            self.phone.mounted_signature = None
        if mounted:
            self._reply(Status="Complete")
        else:
            self._reply(Error="UnmountImageFailed")

    def _on_QueryDeveloperModeStatus(self, request):
        self._reply(DeveloperModeStatus=self.phone.developer_mode)

    def _on_QueryPersonalizationIdentifiers(self, request):
        return personalized.Dialogue(self).on_identifiers(request)

    def _on_QueryPersonalizationManifest(self, request):
        return personalized.Dialogue(self).on_manifest(request)

    def _on_QueryNonce(self, request):
        return personalized.Dialogue(self).on_nonce(request)

    def _on_Hangup(self, request):
        self._reply(Status="Complete")
        return False


# ----- com.apple.amfi.lockdown ----------------------------------------------
def _amfi(phone, io):
    while True:
        request = wire.read_framed_plist(io)
        if request is None:
            return
        action = request.get("action")
        phone.events.write(event="amfi", action=action)
        if action != 0:
            # 1 arms a reboot and 2 confirms it: a client must never send them.
            wire.write_framed_plist(io, {"Error": "action refused by the test phone"})
        elif phone.amfi_error:
            wire.write_framed_plist(io, {"Error": phone.amfi_error})
        else:
            wire.write_framed_plist(io, {"success": True})
