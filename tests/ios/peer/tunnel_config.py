"""The `tunnel` and `rsd` members of the peer's configuration, with their
defaults, resolved into what the tunnel and its namespace child use."""

import re

CORE_DEVICE_PROXY = "com.apple.internal.devicecompute.CoreDeviceProxy"
MIN_VERSION = (17, 4)

DEFAULT_TUNNEL = {
    "ssl": False,
    "mtu": 1500,
    "client_address": "fd00::2",
    "server_address": "fd00::1",
    "netmask": "ffff:ffff:ffff:ffff::",
    "rsd_port": 58783,
    "omit": [],
    "response_extra": {},
    "handshake_chunk": None,
    "first_packet_with_handshake": False,
    "drop_segment": None,
    "reorder_segment": None,
    "close_after_bytes": None,
}

UNTRUSTED = "com.apple.mobile.lockdown.remote.untrusted"
TRUSTED = "com.apple.mobile.lockdown.remote.trusted"
# `kind` (what listens on the port) and `needs_image` (listed only while a
# Developer image is mounted) are the peer's own members, never sent. Ports are decimal strings as a phone sends them.
DEFAULT_SERVICES = {
    "com.apple.instruments.dtservicehub": {
        "Entitlement": "com.apple.private.dt.instruments.dtservicehub.client",
        "Port": "50338",
        "Properties": {"Features": ["com.apple.dt.profile"], "version": 1},
        "kind": "dtx",
        "needs_image": True,
    },
    "com.apple.mobile.mobile_image_mounter.shim.remote": {
        "Entitlement": TRUSTED,
        "Port": "50339",
        "Properties": {"UsesRemoteXPC": False},
        "kind": "lockdown",
    },
    "org.yolvara.test.echo": {"Entitlement": UNTRUSTED, "Port": "50340", "kind": "echo"},
    "org.yolvara.test.bulk": {"Entitlement": UNTRUSTED, "Port": "50341", "kind": "bulk"},
}

DEFAULT_RSD = {
    "split_frames": None,
    "two_in_one_frame": False,
    "goaway": False,
}

KINDS = ("echo", "bulk", "sink", "lockdown", "dtx", "closed")


def version_tuple(text):
    return tuple(int(part) for part in re.findall(r"\d+", str(text))[:2]) or (0,)


def has_core_device_proxy(version):
    return version_tuple(version) >= MIN_VERSION


def tunnel_settings(config):
    settings = dict(DEFAULT_TUNNEL)
    settings.update(config.get("tunnel", {}))
    limit = settings["close_after_bytes"]
    if isinstance(limit, int):
        settings["close_after_bytes"] = {"discovery": limit, "bulk": limit}
    elif not isinstance(limit, dict):
        settings["close_after_bytes"] = {}
    return settings


def _kind(name, entry):
    if "kind" in entry:
        if entry["kind"] not in KINDS:
            raise ValueError("service %s: kind %r is not one of %s" % (name, entry["kind"], KINDS))
        return entry["kind"]
    return "lockdown" if name.endswith(".shim.remote") else "echo"


def _port(text):
    return int(text) if re.fullmatch(r"[0-9]{1,5}", str(text)) and 0 < int(text) < 65536 else None


def rsd_settings(config):
    """Options and the service list: `rsd.services` adds or replaces entries
    (member by member) and removes those set to null."""
    settings = dict(DEFAULT_RSD)
    given = dict(config.get("rsd", {}))
    overrides = given.pop("services", {})
    settings.update(given)
    merged = {name: dict(entry) for name, entry in DEFAULT_SERVICES.items()}
    for name, entry in overrides.items():
        if entry is None:
            merged.pop(name, None)
        else:
            merged.setdefault(name, {}).update(entry)
    services = []
    for name, entry in merged.items():
        listed = {k: v for k, v in entry.items() if k not in ("kind", "needs_image")}
        if isinstance(listed.get("Port"), int):
            listed["Port"] = str(listed["Port"])
        services.append(
            {
                "name": name,
                "kind": _kind(name, entry),
                "port": _port(listed.get("Port", "")),
                "needs_image": bool(entry.get("needs_image", False)),
                "listed": listed,
            }
        )
    settings["services"] = services
    return settings


def handshake_properties(phone, config):
    """The `Properties` of the discovery handshake, from the lockdown values;
    `rsd.properties` overrides or adds members."""
    values = phone.values
    chip = re.match(r"([0-9A-Fa-f]{8})-", phone.udid)
    properties = {
        "BoardId": 4,
        "BuildVersion": values.get("BuildVersion", ""),
        "ChipID": int(chip.group(1), 16) if chip else 0x8030,
        "DeviceClass": values.get("DeviceClass", "iPhone"),
        "HWModel": values.get("HardwareModel", ""),
        "OSVersion": phone.version,
        "ProductName": values.get("ProductName", "iPhone OS"),
        "ProductType": values.get("ProductType", ""),
        "SecurityDomain": 1,
        "SerialNumber": values.get("SerialNumber", ""),
        "UniqueChipID": values.get("UniqueChipID", 0),
        "UniqueDeviceID": phone.udid,
    }
    properties.update(config.get("rsd", {}).get("properties", {}))
    return properties
