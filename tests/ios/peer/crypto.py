"""Keys, certificates and TLS server contexts for the peer.

Written against Debian 12's python3-cryptography (38): no newer API."""

import datetime
import os
import plistlib
import ssl
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _pem_key(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )


def _pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _certificate(subject_key, issuer_key, common_name, issuer_name=None):
    now = datetime.datetime.utcnow() - datetime.timedelta(days=1)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    issuer = x509.Name(
        [x509.NameAttribute(NameOID.COMMON_NAME, issuer_name or common_name)]
    )
    return (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(subject_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now)
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .sign(issuer_key, hashes.SHA256())
    )


class DeviceIdentity:
    """The phone's own key (its DevicePublicKey) and the certificate its TLS
    server shows; the client verifies neither."""

    def __init__(self, folder):
        self.key = new_key()
        self.public_key_pem = self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.PKCS1
        )
        cert = _certificate(self.key, self.key, "Test iPhone")
        self.cert_path = os.path.join(folder, "peer_cert.pem")
        self.key_path = os.path.join(folder, "peer_key.pem")
        with open(self.cert_path, "wb") as out:
            out.write(_pem_cert(cert))
        with open(self.key_path, "wb") as out:
            out.write(_pem_key(self.key))
        self._contexts = {}

    def server_context(self, legacy):
        """`legacy`: the phone reports a version below 10, so 1.3.0 offers
        TLS 1.0 only; OpenSSL 3 then needs TLS 1.0 and security level 0.
        From 10 on the peer refuses TLS 1.0, so a client that capped the
        version (a second device handle) fails here as it would on a phone."""
        ctx = self._contexts.get(legacy)
        if ctx is None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.cert_path, self.key_path)
            if legacy:
                ctx.minimum_version = ssl.TLSVersion.TLSv1
                ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            else:
                ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.verify_mode = ssl.CERT_NONE
            self._contexts[legacy] = ctx
        return ctx


def existing_pair_record(device, buid, wifi_address):
    """A complete record as 1.3.0 saves one (binary plist), for `paired`:
    returns (record bytes, HostID)."""
    root_key = new_key()
    host_key = new_key()
    root_cert = _certificate(root_key, root_key, "Root")
    host_cert = _certificate(host_key, root_key, "Host", "Root")
    device_cert = _certificate(device.key, root_key, "Device", "Root")
    host_id = str(uuid.uuid4()).upper()
    record = {
        "DeviceCertificate": _pem_cert(device_cert),
        "HostCertificate": _pem_cert(host_cert),
        "HostPrivateKey": _pem_key(host_key),
        "RootCertificate": _pem_cert(root_cert),
        "RootPrivateKey": _pem_key(root_key),
        "HostID": host_id,
        "SystemBUID": buid,
        "WiFiMACAddress": wifi_address,
        "EscrowBag": os.urandom(32),
    }
    return plistlib.dumps(record, fmt=plistlib.FMT_BINARY), host_id
