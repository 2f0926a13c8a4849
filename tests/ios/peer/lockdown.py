"""lockdownd on port 62078: framed plists, pairing, values, the TLS session
and StartService."""

import os
import ssl
import uuid

import wire

# How long StopSession waits for the client's own close_notify.
SHUTDOWN_WAIT_S = 5


class LockdownConnection:
    def __init__(self, phone, conn):
        self.phone = phone
        self.io = conn  # the plain socket, or its TLS wrapper during a session
        self.session_id = None

    def run(self):
        try:
            self._serve()
        finally:
            self.io.close()

    def _serve(self):
        while True:
            try:
                request = wire.read_framed_plist(self.io)
            except (wire.PeerClosed, OSError, ssl.SSLError):
                return
            if request is None:
                return
            name = request.get("Request")
            entry = {"event": "lockdown", "request": name}
            if "Key" in request:
                entry["key"] = request["Key"]
            if "Domain" in request:
                entry["domain"] = request["Domain"]
            self.phone.events.write(**entry)
            handler = getattr(self, "_on_" + str(name), None)
            if handler is None:
                self._reply(name, Error="InvalidRequest")
                continue
            if handler(request) is False:
                return

    def _reply(self, name, **members):
        # Every reply echoes Request, or 1.3.0 answers UNKNOWN_ERROR.
        reply = {"Request": name}
        reply.update(members)
        wire.write_framed_plist(self.io, reply, binary=self.phone.binary_replies)

    # ----- requests -----------------------------------------------------
    def _on_QueryType(self, request):
        self._reply("QueryType", Type="com.apple.mobile.lockdown")

    def _lookup(self, domain, key):
        phone = self.phone
        if domain is None:
            source = phone.values
        elif domain == "com.apple.security.mac.amfi":
            source = {"DeveloperModeStatus": phone.developer_mode}
        else:
            source = phone.domains.get(domain)
            if source is None:
                return None
        if key is None:
            return source
        return source.get(key)

    def _on_GetValue(self, request):
        domain, key = request.get("Domain"), request.get("Key")
        value = self._lookup(domain, key)
        reply = {"Domain": domain, "Key": key}
        reply = {k: v for k, v in reply.items() if v is not None}
        if value is None:
            self._reply("GetValue", Error="MissingValue", **reply)
        else:
            self._reply("GetValue", Value=value, **reply)

    def _on_SetValue(self, request):
        domain, key = request.get("Domain"), request.get("Key")
        if key is None or "Value" not in request:
            self._reply("SetValue", Error="MissingValue")
            return
        if domain is None:
            self.phone.values[key] = request["Value"]
        else:
            self.phone.domains.setdefault(domain, {})[key] = request["Value"]
        self._reply("SetValue")

    def _on_Pair(self, request):
        record = request.get("PairRecord")
        if not isinstance(record, dict) or not record.get("HostID"):
            self._reply("Pair", Error="InvalidPairRecord")
            return
        outcome = self.phone.next_pair_outcome()
        self.phone.events.write(event="pair", outcome=outcome)
        errors = {
            "pending": "PairingDialogResponsePending",
            "denied": "UserDeniedPairing",
            "passcode": "PasswordProtected",
        }
        if outcome in errors:
            self._reply("Pair", Error=errors[outcome])
            return
        with self.phone._lock:
            self.phone.known_host_ids.add(record["HostID"])
        self._reply("Pair", EscrowBag=os.urandom(32))

    def _on_ValidatePair(self, request):
        record = request.get("PairRecord") or {}
        if self._known(record.get("HostID")):
            self._reply("ValidatePair")
        else:
            self._reply("ValidatePair", Error="InvalidHostID")

    def _on_Unpair(self, request):
        record = request.get("PairRecord") or {}
        with self.phone._lock:
            self.phone.known_host_ids.discard(record.get("HostID"))
        self._reply("Unpair")

    def _known(self, host_id):
        with self.phone._lock:
            return host_id in self.phone.known_host_ids

    def _on_StartSession(self, request):
        if self.session_id is not None:
            self._reply("StartSession", Error="SessionActive")
            return
        if not self._known(request.get("HostID")):
            self._reply("StartSession", Error="InvalidHostID")
            return
        self.session_id = str(uuid.uuid4()).upper()
        self._reply(
            "StartSession", SessionID=self.session_id, EnableSessionSSL=True
        )
        context = self.phone.identity.server_context(self.phone.legacy_tls)
        try:
            self.io = context.wrap_socket(self.io, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            self.phone.events.write(event="tls_error", where="session", detail=str(exc))
            return False
        self.phone.events.write(event="session", tls=self.io.version())

    def _on_StopSession(self, request):
        if self.session_id is None or request.get("SessionID") != self.session_id:
            self._reply("StopSession", Error="InvalidSessionID")
            return
        self._reply("StopSession")
        self.session_id = None
        # close_notify, then plain text again on the same stream: 1.3.0 has
        # no SSL_OP_IGNORE_UNEXPECTED_EOF and expects a proper shutdown.
        try:
            self.io.settimeout(SHUTDOWN_WAIT_S)
            plain = self.io.unwrap()
            plain.settimeout(None)
            self.io = plain
        except (ssl.SSLError, OSError, ValueError):
            return False

    def _on_Goodbye(self, request):
        self._reply("Goodbye", Result="Success")
        return False

    def _on_StartService(self, request):
        name = request.get("Service")
        if self.session_id is None:
            self._reply("StartService", Service=name, Error="NoRunningSession")
            return
        port = self.phone.start_service(name)
        if port is None:
            self._reply("StartService", Service=name, Error="InvalidService")
            return
        members = {"Service": name, "Port": port}
        if self.phone.service_ssl[name] is not None:
            members["EnableServiceSSL"] = self.phone.service_ssl[name]
        self._reply("StartService", **members)
