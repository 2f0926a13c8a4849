"""The client side of the personalized image mount for the self-checks, as
the protocol document describes it (written apart from the peer's and the
signing server's code): lookup, identifiers, a cached ticket or a signing
request for the phone's nonce, the upload and the mount."""

import hashlib
import os
import plistlib
import urllib.request
import uuid

import image_fixture
from rsd_client import call, read

WAIT_S = 20
CONDITION_PARAMETER = {"ApRawProductionMode": "ApProductionMode",
                       "ApCurrentProductionMode": "ApProductionMode",
                       "ApRawSecurityMode": "ApSecurityMode", "ApRequiresImage4": "ApSupportsImg4",
                       "ApDemotionPolicyOverride": "DemotionPolicy", "ApInRomDFU": "ApInRomDFU"}
COPIED = ("UniqueBuildID", "Ap,OSLongVersion", "Ap,ProductType", "Ap,Target", "Ap,TargetType",
          "Ap,SDKPlatform", "Ap,ProductMarketingVersion")


def _actions(rules):
    parameters = {"ApProductionMode": True, "ApSecurityMode": True, "ApSupportsImg4": True}
    out = {}
    for rule in rules:
        if all(CONDITION_PARAMETER.get(k) in parameters and parameters[CONDITION_PARAMETER[k]] == v
               for k, v in rule["Conditions"].items()):
            out.update({k: v for k, v in rule["Actions"].items() if v != 255})
    return out


def signing_request(identifiers, identity, ecid, nonce, faults=()):
    request = {
        "@HostPlatformInfo": "mac", "@VersionInfo": "libauthinstall-1104.0.9",
        "@UUID": str(uuid.uuid4()).upper(), "@ApImg4Ticket": True, "@BBTicket": True,
        "ApBoardID": identifiers["BoardId"], "ApChipID": identifiers["ChipID"], "ApECID": ecid,
        "ApNonce": nonce, "ApProductionMode": True, "ApSecurityMode": True,
        "ApSecurityDomain": identifiers["SecurityDomain"],
        "SepNonce": bytes(19 if "short_sep_nonce" in faults else 20), "UID_MODE": False,
    }
    request.update({k: v for k, v in identifiers.items() if k.startswith("Ap,")})
    request.update({k: identity[k] for k in COPIED if k in identity})
    rules = identity["Manifest"]["LoadableTrustCache"]["Info"]["RestoreRequestRules"]
    for name, entry in identity["Manifest"].items():
        if not entry.get("Trusted"):
            continue
        component = {"Digest": entry["Digest"], "Trusted": True}
        if "no_epro" not in faults:
            component.update(_actions(rules))
        if name == "PersonalizedDMG":
            component["Name"] = "DeveloperDiskImage"
        request[name] = component
    return request


def ask_ticket(url, request):
    """(status, ticket or None, the response text)."""
    body = plistlib.dumps(request, fmt=plistlib.FMT_XML)
    http = urllib.request.Request(url, data=body, method="POST", headers={
        "Cache-Control": "no-cache", "Content-type": 'text/xml; charset="utf-8"',
        "User-Agent": "InetURL/1.0"})
    with urllib.request.urlopen(http, timeout=WAIT_S) as answer:
        text = answer.read().decode("utf-8")
    fields = {}
    head, marker, plist = text.partition("REQUEST_STRING=")
    for part in head.split("&"):
        key, _, value = part.partition("=")
        if key:
            fields[key] = value
    status = int(fields.get("STATUS", "-1"))
    ticket = None
    if status == 0 and marker:
        ticket = plistlib.loads(plist.encode("utf-8")).get("ApImg4Ticket")
    return status, ticket, text[:200]


def personalized_mount(open_stream, image_root, tss_url, ecid, faults=()):
    """The whole sequence; `open_stream()` gives a fresh mounter stream.
    Returns the findings of each step."""
    folder = os.path.join(image_root, image_fixture.SET_FOLDER)
    with open(os.path.join(folder, "BuildManifest.plist"), "rb") as source:
        manifest = plistlib.load(source)
    with open(os.path.join(folder, "Image.dmg"), "rb") as source:
        image = source.read()
    with open(os.path.join(folder, "Image.dmg.trustcache"), "rb") as source:
        trust_cache = source.read()
    found = {}
    sock = open_stream()
    lookup = call(sock, {"Command": "LookupImage", "ImageType": "Personalized"})
    found["lookup"] = len(lookup.get("ImageSignature", []))
    found["devmode"] = call(sock, {"Command": "QueryDeveloperModeStatus"})
    identifiers = call(sock, {"Command": "QueryPersonalizationIdentifiers",
                              "PersonalizedImageType": "DeveloperDiskImage"})
    identifiers = identifiers["PersonalizationIdentifiers"]
    found["identifiers"] = identifiers
    identity = next(i for i in manifest["BuildIdentities"]
                    if int(i["ApBoardID"], 16) == identifiers["BoardId"]
                    and int(i["ApChipID"], 16) == identifiers["ChipID"])
    reply = call(sock, {"Command": "QueryPersonalizationManifest",
                        "PersonalizedImageType": "DeveloperDiskImage",
                        "ImageType": "DeveloperDiskImage",
                        "ImageSignature": hashlib.sha384(image).digest()})
    ticket = reply.get("ImageSignature")
    found["manifest"] = "cached" if ticket else reply.get("Error")
    if not ticket:
        sock.settimeout(5)
        found["closed_after_manifest"] = sock.recv(1) == b""
        sock.close()
        sock = open_stream()
        nonce = call(sock, {"Command": "QueryNonce",
                            "PersonalizedImageType": "DeveloperDiskImage"})["PersonalizationNonce"]
        found["nonce"] = nonce.hex()
        status, ticket, text = ask_ticket(tss_url, signing_request(identifiers, identity, ecid,
                                                                   nonce, faults))
        found["tss_status"] = status
        if "wrong_ticket" in faults and ticket:
            ticket = bytes([ticket[0] ^ 1]) + ticket[1:]
        if ticket is None:
            found["tss_text"] = text
            sock.close()
            return found
    found["ticket_bytes"] = len(ticket)
    found["receive"] = call(sock, {"Command": "ReceiveBytes", "ImageType": "Personalized",
                                   "ImageSize": len(image), "ImageSignature": ticket})
    sock.sendall(image)
    found["received"] = read(sock)
    mount = {"Command": "MountImage", "ImageType": "Personalized", "ImageSignature": ticket}
    if "no_trust_cache" not in faults:
        mount["ImageTrustCache"] = trust_cache
    found["mount"] = call(sock, mount)
    found["hangup"] = call(sock, {"Command": "Hangup"})
    sock.close()
    return found
