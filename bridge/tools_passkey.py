"""Passkeys: a software authenticator for the browser extension.

"options" are the WebAuthn options in the JSON form browsers use (byte
members as base64url), and every "response" is the JSON form of the
resulting PublicKeyCredential, so the extension hands both straight to and
from the page. Keys are P-256 (ES256); attestation is "none"; the counter
stays 0, as for any synced passkey. Every command checks the origin and the
options again by itself: none trusts an earlier validation.

The P-256 code is imported by the creating and signing commands alone.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import ipaddress
import json
import os
import re
import struct

import tools_publicsuffix
from refusal import Refusal

BAD_ORIGIN = "Origen no válido para una clave de acceso."
NOT_SECURE = "Las claves de acceso solo funcionan en sitios seguros (https)."
BAD_RP_ID = "El dominio de la clave de acceso no corresponde a este sitio."
PUBLIC_SUFFIX = "El dominio de la clave de acceso no puede ser un sufijo público."
NO_SUFFIX_LIST = "Falta la lista de sufijos públicos: no se puede comprobar el dominio."
BAD_OPTIONS = "Opciones de clave de acceso no válidas."
BAD_CHALLENGE = "Desafío de la clave de acceso no válido."
BAD_USER_ID = "Identificador de usuario de la clave de acceso no válido."
NO_ES256 = "El sitio no admite el algoritmo de las claves de acceso de Zafrela (ES256)."
BAD_ENTRY = "Clave de acceso guardada no válida."
OTHER_SITE = "Esta clave de acceso pertenece a otro sitio."
NOT_ALLOWED = "El sitio no admite esta clave de acceso."
NO_CRYPTO = "Falta la biblioteca criptográfica de las claves de acceso."
# The refusals a site learns as a DOMException other than NotAllowedError:
# the reply names it in "errorName", so the extension never reads the text.
ERROR_NAMES = {
    BAD_ORIGIN: "SecurityError",
    NOT_SECURE: "SecurityError",
    BAD_RP_ID: "SecurityError",
    PUBLIC_SUFFIX: "SecurityError",
    NO_ES256: "NotSupportedError",
}

ES256 = -7
# Zafrela's own authenticator model, so relying parties can tell its passkeys apart.
AAGUID = bytes.fromhex("6f1d3a2e9c4b4e57a8d2c5b07e31f4a9")
CREDENTIAL_ID_BYTES = 16
USER_ID_MAX = 64

FLAG_UP, FLAG_UV, FLAG_BE, FLAG_BS, FLAG_AT = 0x01, 0x04, 0x08, 0x10, 0x40

_BASE64URL = re.compile(r"[A-Za-z0-9_-]*={0,2}")
_ORIGIN = re.compile(r"(https|http)://(\[[0-9a-f:.]+\]|[a-z0-9._-]+)(?::([0-9]{1,5}))?")
_LABEL = re.compile(r"[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?")


# ---------------------------------------------------------------- encodings

def b64url_encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(value: object, message: str) -> bytes:
    """Bytes of a base64url text (padding optional); `message` otherwise."""
    if not isinstance(value, str) or not _BASE64URL.fullmatch(value):
        raise Refusal(message)
    body = value.rstrip("=")
    padding = len(value) - len(body)
    if len(body) % 4 == 1 or (padding and len(value) % 4):
        raise Refusal(message)
    try:
        return base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))
    except (binascii.Error, ValueError):
        raise Refusal(message) from None


def cbor(value: object) -> bytes:
    """Canonical CBOR (RFC 8949 4.2.3, as CTAP2 orders it) for the few types
    an attestation object holds."""
    if isinstance(value, bool):
        return b"\xf5" if value else b"\xf4"
    if isinstance(value, int):
        return _cbor_head(0, value) if value >= 0 else _cbor_head(1, -1 - value)
    if isinstance(value, bytes):
        return _cbor_head(2, len(value)) + value
    if isinstance(value, str):
        data = value.encode("utf-8")
        return _cbor_head(3, len(data)) + data
    if isinstance(value, (list, tuple)):
        return _cbor_head(4, len(value)) + b"".join(cbor(item) for item in value)
    if isinstance(value, dict):
        items = sorted((cbor(key), cbor(item)) for key, item in value.items())
        items.sort(key=lambda pair: len(pair[0]))
        return _cbor_head(5, len(items)) + b"".join(key + item for key, item in items)
    raise TypeError("no CBOR form for %s" % type(value).__name__)


def _cbor_head(major, argument):
    if argument < 24:
        return bytes([major << 5 | argument])
    for extra, size, code in ((24, 1, "B"), (25, 2, ">H"), (26, 4, ">I"), (27, 8, ">Q")):
        if argument < 1 << (8 * size):
            return bytes([major << 5 | extra]) + struct.pack(code, argument)
    raise ValueError("CBOR argument too large")


# ---------------------------------------------------------- origin, rp id

def _domain(host):
    """`host` when it is a lower-case ASCII domain name, else None."""
    if not host or len(host) > 253:
        return None
    labels = host.split(".")
    if not all(_LABEL.fullmatch(label) for label in labels):
        return None
    if labels[-1].isdigit() or labels[-1].startswith("0x"):
        return None  # a number there makes it an IPv4 address, handled apart
    return host


def _ip(host):
    try:
        return ipaddress.ip_address(host[1:-1] if host.startswith("[") and host.endswith("]") else host)
    except ValueError:
        return None


def parse_origin(origin: object) -> tuple[str, str]:
    """(scheme, host) of an origin exactly as a browser serialises it."""
    if not isinstance(origin, str):
        raise Refusal(BAD_ORIGIN)
    match = _ORIGIN.fullmatch(origin)
    if not match:
        raise Refusal(BAD_ORIGIN)
    scheme, host, port = match.groups()
    if port is not None:
        if port.startswith("0") or not 0 < int(port) <= 65535 or int(port) == (443 if scheme == "https" else 80):
            raise Refusal(BAD_ORIGIN)
    if host.startswith("["):
        address = _ip(host)
        if address is None or address.version != 6 or "[%s]" % address.compressed != host:
            raise Refusal(BAD_ORIGIN)
    elif _domain(host) is None:
        address = _ip(host)
        if address is None or address.version != 4 or str(address) != host:
            raise Refusal(BAD_ORIGIN)
    if scheme == "http" and host != "localhost":
        raise Refusal(NOT_SECURE)
    return scheme, host


def _rp_id_text(value):
    """An rp id as the browser's host parser leaves it: ASCII, lower case."""
    if not isinstance(value, str) or not value:
        raise Refusal(BAD_RP_ID)
    if value.isascii():
        return value.lower()
    try:
        return value.encode("idna").decode("ascii").lower()
    except UnicodeError:
        raise Refusal(BAD_RP_ID) from None


def relying_party(host: str, requested: object) -> str:
    """The rp id for a page on `host`; `requested` is the site's, or None."""
    address = _ip(host)
    if address is not None:
        if requested is not None and _ip(_rp_id_text(requested)) != address:
            raise Refusal(BAD_RP_ID)
        return address.compressed
    rp_id = host if requested is None else _rp_id_text(requested)
    if host == "localhost":
        if rp_id != "localhost":
            raise Refusal(BAD_RP_ID)
        return rp_id
    if _domain(rp_id) is None:
        raise Refusal(BAD_RP_ID)
    try:
        if tools_publicsuffix.is_public_suffix(rp_id):
            raise Refusal(PUBLIC_SUFFIX)
        if not tools_publicsuffix.is_registrable_suffix(rp_id, host):
            raise Refusal(BAD_RP_ID)
    except tools_publicsuffix.Unavailable:
        raise Refusal(NO_SUFFIX_LIST) from None
    return rp_id


# ------------------------------------------------------------------ options

def _member(holder, key, kinds, required=False):
    """holder[key] when of one of `kinds`; None when absent and optional."""
    if key not in holder:
        if required:
            raise Refusal(BAD_OPTIONS)
        return None
    value = holder[key]
    if isinstance(value, bool) and bool not in kinds:
        raise Refusal(BAD_OPTIONS)
    if not isinstance(value, kinds):
        raise Refusal(BAD_OPTIONS)
    return value


def _dictionary(holder, key):
    """An optional dictionary member; null reads as an empty one (WebIDL)."""
    if holder.get(key) is None:
        return {}
    return _member(holder, key, (dict,))


def _texts(holder, key):
    values = _member(holder, key, (list,))
    if values is not None and not all(isinstance(value, str) for value in values):
        raise Refusal(BAD_OPTIONS)


def _descriptors(holder, key):
    """The credential ids of a list of PublicKeyCredentialDescriptorJSON."""
    ids = []
    for item in _member(holder, key, (list,)) or ():
        if not isinstance(item, dict):
            raise Refusal(BAD_OPTIONS)
        _member(item, "type", (str,), required=True)
        _texts(item, "transports")
        ids.append(b64url_decode(_member(item, "id", (str,), required=True), BAD_OPTIONS))
    return ids


def _common(options):
    if not isinstance(options, dict):
        raise Refusal(BAD_OPTIONS)
    if "challenge" not in options:
        raise Refusal(BAD_CHALLENGE)
    challenge = b64url_decode(options["challenge"], BAD_CHALLENGE)
    if not challenge:
        raise Refusal(BAD_CHALLENGE)
    _member(options, "timeout", (int, float))
    _texts(options, "hints")
    extensions = _dictionary(options, "extensions")
    return challenge, extensions


class Request:
    """The origin and options of one request, checked."""

    def __init__(self, origin: object, options: object, create: bool) -> None:
        self.scheme, self.host = parse_origin(origin)
        self.origin = origin
        self.create = create
        self.challenge, self.extensions = _common(options)
        if create:
            rp = _member(options, "rp", (dict,), required=True)
            _member(rp, "name", (str,), required=True)
            requested = _member(rp, "id", (str,))
            user = _member(options, "user", (dict,), required=True)
            if "id" not in user:
                raise Refusal(BAD_USER_ID)
            self.user_id = b64url_decode(user["id"], BAD_USER_ID)
            if not 0 < len(self.user_id) <= USER_ID_MAX:
                raise Refusal(BAD_USER_ID)
            self.user_name = _member(user, "name", (str,), required=True)
            self.user_display_name = _member(user, "displayName", (str,), required=True)
            self.rp_name = rp["name"]
            params = _member(options, "pubKeyCredParams", (list,), required=True)
            algorithms = []
            for param in params:
                if not isinstance(param, dict):
                    raise Refusal(BAD_OPTIONS)
                kind = _member(param, "type", (str,), required=True)
                algorithm = _member(param, "alg", (int,), required=True)
                if kind == "public-key":
                    algorithms.append(algorithm)
            # An empty list means the defaults, ES256 among them.
            if params and ES256 not in algorithms:
                raise Refusal(NO_ES256)
            self.excluded = _descriptors(options, "excludeCredentials")
            selection = _dictionary(options, "authenticatorSelection")
            for key in ("authenticatorAttachment", "residentKey", "userVerification"):
                _member(selection, key, (str,))
            _member(selection, "requireResidentKey", (bool,))
            _member(options, "attestation", (str,))
            _texts(options, "attestationFormats")
        else:
            requested = _member(options, "rpId", (str,))
            self.allowed = _descriptors(options, "allowCredentials")
            _member(options, "userVerification", (str,))
        self.rp_id = relying_party(self.host, requested)

    def client_data(self) -> bytes:
        kind = "webauthn.create" if self.create else "webauthn.get"
        # The member order of WebAuthn's own client-data serialisation.
        return ('{"type":%s,"challenge":%s,"origin":%s,"crossOrigin":false}' % (
            json.dumps(kind), json.dumps(b64url_encode(self.challenge)), json.dumps(self.origin))).encode("utf-8")

    def authenticator_data(self, attested: bytes = b"") -> bytes:
        flags = FLAG_UP | FLAG_UV | FLAG_BE | FLAG_BS | (FLAG_AT if attested else 0)
        return hashlib.sha256(self.rp_id.encode("ascii")).digest() + bytes([flags]) + struct.pack(">I", 0) + attested


# ----------------------------------------------------------------- commands

def _ec():
    try:
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
    except ImportError:
        raise Refusal(NO_CRYPTO) from None
    return ec, hashes, serialization


def _flag(request):
    create = request.get("create")
    if not isinstance(create, bool):
        raise Refusal(BAD_OPTIONS)
    return create


def validate(request: dict) -> dict:
    checked = Request(request.get("origin"), request.get("options"), _flag(request))
    return {"ok": True, "rpId": checked.rp_id}


def create(request: dict) -> dict:
    checked = Request(request.get("origin"), request.get("options"), True)
    ec, hashes, serialization = _ec()
    key = ec.generate_private_key(ec.SECP256R1())
    numbers = key.public_key().public_numbers()
    credential_id = os.urandom(CREDENTIAL_ID_BYTES)
    cose_key = {1: 2, 3: ES256, -1: 1, -2: numbers.x.to_bytes(32, "big"), -3: numbers.y.to_bytes(32, "big")}
    attested = AAGUID + struct.pack(">H", len(credential_id)) + credential_id + cbor(cose_key)
    auth_data = checked.authenticator_data(attested)
    attestation = cbor({"fmt": "none", "attStmt": {}, "authData": auth_data})
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    pkcs8 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption())
    entry_id = b64url_encode(credential_id)
    user_handle = b64url_encode(checked.user_id)
    name = checked.user_name.strip()
    entry = {
        "credentialType": "passkey",
        "title": checked.rp_id + " · " + name if name else checked.rp_id,
        "username": checked.user_name,
        "url": checked.origin,
        "passkey": {
            "rpId": checked.rp_id,
            "credentialId": entry_id,
            "userHandle": user_handle,
            "userName": checked.user_name,
            "userDisplayName": checked.user_display_name,
            "rpName": checked.rp_name,
            "algorithm": ES256,
            "privateKey": b64url_encode(pkcs8),
        },
    }
    extensions = {}
    if checked.extensions.get("credProps") is True:
        extensions["credProps"] = {"rk": True}
    response = {
        "id": entry_id,
        "rawId": entry_id,
        "type": "public-key",
        "authenticatorAttachment": "platform",
        "response": {
            "clientDataJSON": b64url_encode(checked.client_data()),
            "authenticatorData": b64url_encode(auth_data),
            "transports": ["internal"],
            "publicKey": b64url_encode(spki),
            "publicKeyAlgorithm": ES256,
            "attestationObject": b64url_encode(attestation),
        },
        "clientExtensionResults": extensions,
    }
    return {"ok": True, "entry": entry, "response": response}


def _stored(entry, rp_id):
    """(credential id, user handle, private key text) of a stored passkey."""
    if not isinstance(entry, dict) or entry.get("credentialType") != "passkey":
        raise Refusal(BAD_ENTRY)
    passkey = entry.get("passkey")
    if not isinstance(passkey, dict) or not isinstance(passkey.get("rpId"), str):
        raise Refusal(BAD_ENTRY)
    if passkey.get("algorithm", ES256) != ES256:
        raise Refusal(BAD_ENTRY)
    credential_id = b64url_decode(passkey.get("credentialId"), BAD_ENTRY)
    user_handle = b64url_decode(passkey.get("userHandle"), BAD_ENTRY)
    private_key = b64url_decode(passkey.get("privateKey"), BAD_ENTRY)
    if not credential_id or not 0 < len(user_handle) <= USER_ID_MAX:
        raise Refusal(BAD_ENTRY)
    if passkey["rpId"] != rp_id:
        raise Refusal(OTHER_SITE)
    return credential_id, user_handle, private_key


def get(request: dict) -> dict:
    checked = Request(request.get("origin"), request.get("options"), False)
    credential_id, user_handle, private_der = _stored(request.get("entry"), checked.rp_id)
    if checked.allowed and credential_id not in checked.allowed:
        raise Refusal(NOT_ALLOWED)
    ec, hashes, serialization = _ec()
    try:
        key = serialization.load_der_private_key(private_der, password=None)
    except (ValueError, TypeError):
        raise Refusal(BAD_ENTRY) from None
    if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != "secp256r1":
        raise Refusal(BAD_ENTRY)
    client_data = checked.client_data()
    auth_data = checked.authenticator_data()
    signature = key.sign(auth_data + hashlib.sha256(client_data).digest(), ec.ECDSA(hashes.SHA256()))
    credential = b64url_encode(credential_id)
    response = {
        "id": credential,
        "rawId": credential,
        "type": "public-key",
        "authenticatorAttachment": "platform",
        "response": {
            "clientDataJSON": b64url_encode(client_data),
            "authenticatorData": b64url_encode(auth_data),
            "signature": b64url_encode(signature),
            "userHandle": b64url_encode(user_handle),
        },
        "clientExtensionResults": {},
    }
    return {"ok": True, "response": response}


COMMANDS = {
    "vault_passkey_validate": validate,
    "vault_passkey_create": create,
    "vault_passkey_get": get,
}


def run(request: dict) -> dict:
    op = request.get("op")
    command = COMMANDS.get(op) if isinstance(op, str) else None
    if command is None:
        return {"ok": False, "error": BAD_OPTIONS}
    try:
        return command(request)
    except Refusal as refusal:
        reply = refusal.reply()
        if refusal.message in ERROR_NAMES:
            reply["errorName"] = ERROR_NAMES[refusal.message]
        return reply
