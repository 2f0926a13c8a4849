"""What the loopback signing server checks in a signing request: the fixed
members, the phone's identifiers and nonce copied, and one entry per
trusted manifest component with EPRO/ESEC as the restore request rules
give them."""

import uuid

PARAMETERS = {"ApProductionMode": True, "ApSecurityMode": True, "ApSupportsImg4": True}
# Condition name -> the parameter it tests.
CONDITIONS = {
    "ApRawProductionMode": "ApProductionMode",
    "ApCurrentProductionMode": "ApProductionMode",
    "ApRawSecurityMode": "ApSecurityMode",
    "ApRequiresImage4": "ApSupportsImg4",
    "ApDemotionPolicyOverride": "DemotionPolicy",
    "ApInRomDFU": "ApInRomDFU",
}
SKIP_ACTION = 255
FIXED = {
    "@VersionInfo": "libauthinstall-1104.0.9",
    "@ApImg4Ticket": True,
    "@BBTicket": True,
    "ApProductionMode": True,
    "ApSecurityMode": True,
    "UID_MODE": False,
    "SepNonce": bytes(20),
}
# From the chosen build identity into the request, when the identity has them.
IDENTITY_KEYS = ("UniqueBuildID", "Ap,OSLongVersion", "Ap,ProductType", "Ap,Target",
                 "Ap,TargetType", "Ap,SDKPlatform", "Ap,ProductMarketingVersion")


def apply_rules(rules, parameters=None):
    """The EPRO/ESEC (and other) actions of `rules` for `parameters`: a rule
    applies when every condition is known and equals its parameter; an
    action of 255 is skipped; later rules override earlier ones."""
    parameters = PARAMETERS if parameters is None else parameters
    actions = {}
    for rule in rules or []:
        conditions = rule.get("Conditions", {})
        matched = True
        for name, value in conditions.items():
            parameter = CONDITIONS.get(name)
            if parameter is None or parameter not in parameters or parameters[parameter] != value:
                matched = False
                break
        if not matched:
            continue
        for name, value in rule.get("Actions", {}).items():
            if value == SKIP_ACTION:
                continue
            actions[name] = value
    return actions


def find_identity(manifest, board, chip):
    for identity in manifest.get("BuildIdentities", []):
        try:
            if int(identity["ApBoardID"], 16) == board and int(identity["ApChipID"], 16) == chip:
                return identity
        except (KeyError, TypeError, ValueError):
            continue
    return None


def check_request(request, state, manifest):
    """(rule faults, other faults): texts; rule faults (EPRO/ESEC missing or
    wrong) earn status 94, others 100."""
    rules_faults, faults = [], []
    for key, wanted in FIXED.items():
        if request.get(key) != wanted or type(request.get(key)) is not type(wanted):
            faults.append("%s: %r" % (key, request.get(key)))
    if request.get("@HostPlatformInfo") not in ("mac", "windows"):
        faults.append("@HostPlatformInfo: %r" % request.get("@HostPlatformInfo"))
    try:
        uuid.UUID(str(request.get("@UUID")))
    except ValueError:
        faults.append("@UUID: %r" % request.get("@UUID"))
    for key in ("ApBoardID", "ApChipID", "ApECID", "ApSecurityDomain"):
        if not isinstance(request.get(key), int) or isinstance(request.get(key), bool):
            faults.append("%s: %r" % (key, request.get(key)))
    if not isinstance(request.get("ApNonce"), bytes) or not request.get("ApNonce"):
        faults.append("ApNonce: %r" % request.get("ApNonce"))
    if state is not None:
        identifiers = state.get("identifiers", {})
        for key, field in (("ApBoardID", "BoardId"), ("ApChipID", "ChipID"),
                           ("ApSecurityDomain", "SecurityDomain")):
            if field in identifiers and request.get(key) != identifiers[field]:
                faults.append("%s %r, the phone's %s is %r"
                              % (key, request.get(key), field, identifiers[field]))
        if "ecid" in state and request.get("ApECID") != state["ecid"]:
            faults.append("ApECID %r, the phone's is %r" % (request.get("ApECID"), state["ecid"]))
        if request.get("ApNonce") != state["nonce"]:
            faults.append("ApNonce is not the phone's nonce")
        for key, value in identifiers.items():
            if key.startswith("Ap,") and request.get(key) != value:
                faults.append("%s not copied (%r)" % (key, request.get(key)))
    components = {k: v for k, v in request.items() if isinstance(v, dict)}
    if manifest is None:
        if not components:
            faults.append("no component entries")
        for name, entry in components.items():
            for action in ("EPRO", "ESEC"):
                if not isinstance(entry.get(action), bool):
                    rules_faults.append("%s: %s missing" % (name, action))
        return rules_faults, faults
    identity = find_identity(manifest, request.get("ApBoardID"), request.get("ApChipID"))
    if identity is None:
        faults.append("no build identity for board %r chip %r"
                      % (request.get("ApBoardID"), request.get("ApChipID")))
        return rules_faults, faults
    for key in IDENTITY_KEYS:
        if key in identity and request.get(key) != identity[key]:
            faults.append("%s: %r, the identity's is %r" % (key, request.get(key), identity[key]))
    entries = identity.get("Manifest", {})
    trusted = {name for name, entry in entries.items() if entry.get("Trusted") is True}
    rules = entries.get("LoadableTrustCache", {}).get("Info", {}).get("RestoreRequestRules")
    expected_actions = apply_rules(rules)
    for name in sorted(set(components) - trusted):
        faults.append("%s is not a trusted component" % name)
    for name in sorted(trusted):
        entry = components.get(name)
        if entry is None:
            faults.append("%s missing" % name)
            continue
        if entry.get("Digest") != entries[name].get("Digest"):
            faults.append("%s: Digest differs" % name)
        if entry.get("Trusted") is not True:
            faults.append("%s: Trusted %r" % (name, entry.get("Trusted")))
        if name == "PersonalizedDMG" and entry.get("Name") != "DeveloperDiskImage":
            faults.append("PersonalizedDMG: Name %r" % entry.get("Name"))
        for action in ("EPRO", "ESEC"):
            if action not in entry:
                rules_faults.append("%s: %s missing" % (name, action))
            elif action in expected_actions and entry[action] != expected_actions[action]:
                rules_faults.append("%s: %s %r, the rules give %r"
                                    % (name, action, entry[action], expected_actions[action]))
    return rules_faults, faults
