"""The image mounter's personalized dialogue (iOS 17+), shared by the
lockdown service and its RSD shim: the phone's personalization identifiers
and nonce, a cached ticket or none, the upload, and the mount with the
outcomes a phone gives. The phone's nonce and identifiers also go to
<dir>/personalization.json, where the loopback signing server reads them."""

import hashlib
import json
import os

import tss_server

IMAGE_TYPE = "DeveloperDiskImage"
MOUNT_PATH = "/System/Developer"
ALREADY_MOUNTED = ("A disk image of type Personalized/DeveloperDiskImage is already mounted "
                   "at /System/Developer.")
DEVELOPER_MODE_OFF = "Developer mode is not enabled."
MANIFEST_MISSING = "Failed to find a personalization manifest for this image."
OUTCOMES = ("success", "already_mounted", "developer_mode_off", "locked")
MANIFEST_FORMS = ("none", "cached")


def default_identifiers(phone):
    """BoardId and ChipID as the discovery handshake gives them."""
    import tunnel_config

    properties = tunnel_config.handshake_properties(phone, phone.config)
    return {
        "BoardId": properties["BoardId"],
        "ChipID": properties["ChipID"],
        "SecurityDomain": properties["SecurityDomain"],
        "Ap,ProductType": phone.values.get("ProductType", ""),
        "Ap,SDKPlatform": "iphoneos",
        "Ap,Target": phone.values.get("HardwareModel", ""),
        "Ap,TargetType": phone.values.get("HardwareModel", "").lower().removesuffix("ap"),
    }


class Personalization:
    """The `personalized` member of the configuration, resolved. Read-only
    after construction (the mounted state lives in Phone, under its lock)."""

    def __init__(self, phone):
        given = dict(phone.config.get("personalized", {}))
        self.identifiers = default_identifiers(phone)
        for key, value in given.get("identifiers", {}).items():
            if value is None:
                self.identifiers.pop(key, None)
            else:
                self.identifiers[key] = value
        nonce = given.get("nonce")
        self.nonce = bytes.fromhex(nonce) if nonce else hashlib.sha256(
            b"peer-nonce:" + phone.udid.encode()).digest()
        self.ticket_size = int(given.get("ticket_size", tss_server.DEFAULT_TICKET_SIZE))
        self.manifest = given.get("manifest", "none")
        if self.manifest not in MANIFEST_FORMS:
            raise ValueError("personalized.manifest %r is not one of %s"
                             % (self.manifest, MANIFEST_FORMS))
        cached = given.get("cached_ticket")
        self.cached_ticket = bytes.fromhex(cached) if cached else tss_server.ticket_for(
            b"cached:" + self.nonce, self.ticket_size)
        self.outcome = given.get("mount_outcome", "success")
        if self.outcome not in OUTCOMES:
            raise ValueError("personalized.mount_outcome %r is not one of %s"
                             % (self.outcome, OUTCOMES))
        self.ecid = phone.values.get("UniqueChipID", 0)
        state = {"nonce": self.nonce.hex(), "identifiers": self.identifiers, "ecid": self.ecid,
                 "ticket_size": self.ticket_size}
        with open(os.path.join(phone.folder, "personalization.json"), "w",
                  encoding="utf-8") as out:
            json.dump(state, out)

    def issued_ticket(self):
        return tss_server.ticket_for(self.nonce, self.ticket_size)

    def acceptable(self, ticket):
        """Whether the phone takes `ticket`: the one signed for its nonce, or
        the cached one it offered."""
        if ticket == self.issued_ticket():
            return "issued"
        if self.manifest == "cached" and ticket == self.cached_ticket:
            return "cached"
        return None


def _personalized_type(request):
    return request.get("PersonalizedImageType") == IMAGE_TYPE


class Dialogue:
    """The personalized commands for one mounter connection (`mounter`
    has `_reply` and `phone`)."""

    def __init__(self, mounter):
        self.mounter = mounter
        self.phone = mounter.phone
        self.settings = mounter.phone.personalization

    def on_identifiers(self, request):
        if not _personalized_type(request):
            self.mounter._reply(Error="InvalidArgument")
            return
        self.mounter._reply(PersonalizationIdentifiers=self.settings.identifiers,
                            Status="Complete")

    def on_manifest(self, request):
        """A cached ticket, or an error after which the phone closes the
        connection (False ends it)."""
        digest = request.get("ImageSignature")
        self.phone.events.write(
            event="image_manifest",
            digest_bytes=len(digest) if isinstance(digest, bytes) else None,
            image_type=request.get("ImageType"),
            personalized_type=request.get("PersonalizedImageType"),
            answer=self.settings.manifest)
        if (not _personalized_type(request) or request.get("ImageType") != IMAGE_TYPE
                or not isinstance(digest, bytes) or len(digest) != 48):
            self.mounter._reply(Error="InvalidArgument")
            return None
        if self.settings.manifest == "cached":
            self.mounter._reply(ImageSignature=self.settings.cached_ticket, Status="Complete")
            return None
        self.mounter._reply(Error="InternalError", DetailedError=MANIFEST_MISSING)
        self.phone.events.write(event="image_connection_closed",
                                after="QueryPersonalizationManifest")
        return False

    def on_nonce(self, request):
        if not _personalized_type(request):
            self.mounter._reply(Error="InvalidArgument")
            return
        self.phone.events.write(event="image_nonce", nonce=self.settings.nonce.hex())
        self.mounter._reply(PersonalizationNonce=self.settings.nonce, Status="Complete")

    def mount(self, request):
        """MountImage with ImageType Personalized."""
        phone = self.phone
        signature = request.get("ImageSignature")
        trust_cache = request.get("ImageTrustCache")
        outcome = self.settings.outcome
        if outcome == "locked" or phone.mount_error == "DeviceLocked":
            return self._refuse("DeviceLocked", None, "locked")
        if phone.mount_error:
            return self._refuse(phone.mount_error, None, "mount_error")
        with phone._lock:
            mounted = phone.mounted_signature is not None
            staged = phone.staged_signature
        if outcome == "already_mounted" and not mounted:
            # The phone mounted the image by itself (as right after boot).
            with phone._lock:
                phone.mounted_signature = self.settings.issued_ticket()
                phone.mounted_type = "Personalized"
            mounted = True
        if mounted:
            return self._refuse("ImageMountFailed", ALREADY_MOUNTED, "already mounted")
        if outcome == "developer_mode_off" or not phone.developer_mode:
            return self._refuse("ImageMountFailed", DEVELOPER_MODE_OFF, "developer mode off")
        if not isinstance(trust_cache, bytes) or not trust_cache:
            return self._refuse("ImageMountFailed", "ImageTrustCache is missing.",
                                "no trust cache")
        if not isinstance(signature, bytes) or signature != staged:
            return self._refuse("ImageMountFailed", "No image was received with this signature.",
                                "not the uploaded signature")
        source = self.settings.acceptable(signature)
        if source is None:
            return self._refuse("ImageMountFailed", "The image's ticket is not valid for "
                                "this device.", "ticket not issued for the phone's nonce")
        with phone._lock:
            if phone.mounted_signature is not None:
                failure = True
            else:
                failure = False
                phone.mounted_signature = signature
                phone.mounted_type = "Personalized"
                phone.staged_signature = None
        if failure:
            return self._refuse("ImageMountFailed", ALREADY_MOUNTED, "already mounted")
        phone.events.write(
            event="image_mounted", type="Personalized",
            signature_sha256=hashlib.sha256(signature).hexdigest(), ticket=source,
            trust_cache_bytes=len(trust_cache),
            trust_cache_sha256=hashlib.sha256(trust_cache).hexdigest(),
            path=request.get("ImagePath"), mount_path=MOUNT_PATH)
        self.mounter._reply(Status="Complete")
        return None

    def _refuse(self, error, detail, reason):
        self.phone.events.write(event="image_mount_refused", type="Personalized", reason=reason)
        if detail is None:
            self.mounter._reply(Error=error)
        else:
            self.mounter._reply(Error=error, DetailedError=detail)
