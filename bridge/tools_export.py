"""Exports the vault's records for other password managers, always
encrypted with a password of the user's: no export ever holds a password in
clear.

Two targets: a KeePass 2 database (KDBX 4, Argon2id) and Bitwarden's
password-protected JSON export (the key derived from the password and a
random salt, stretched with HKDF-Expand into an AES-256-CBC key and an
HMAC-SHA256 key; the plain export inside one "2.iv|ciphertext|mac" string),
which Bitwarden itself imports. The file's bytes travel back Base64-encoded
in the reply and the program writes the file itself: nothing here touches
the disk.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import json
import os
import re
import uuid
from datetime import datetime, timezone
from urllib.parse import quote

from refusal import Refusal

KDBX, BITWARDEN = "kdbx", "bitwarden_protected"
EXTENSIONS = {KDBX: ".kdbx", BITWARDEN: ".json"}
CIPHERS = ("aes256", "chacha20")
PBKDF2, ARGON2ID = "pbkdf2", "argon2id"

# The reply is Base64 (4/3 larger) under the program's 96 MiB output cap.
MAX_FILE_BYTES = 64 * 1024 * 1024
MIN_PASSWORD = 12

# KDBX key derivation: Argon2id at RFC 9106's second recommended setting,
# the same cost the vault itself uses.
ARGON2_MEMORY = 64 * 1024 * 1024
ARGON2_PASSES = 3
ARGON2_LANES = 2

# Bitwarden's key derivation: its own defaults, PBKDF2-SHA256 unless asked.
BITWARDEN_PBKDF2_ITERATIONS = 600000
BITWARDEN_ARGON2 = {"kdfIterations": 3, "kdfMemory": 64, "kdfParallelism": 4}  # memory in MiB

BAD_ENTRIES = "No hay credenciales que exportar."
BAD_FORMAT = "Formato de exportación no admitido."
BAD_CIPHER = "Cifrado de la base de datos de KeePass no admitido."
BAD_KDF = "Derivación de clave de la exportación de Bitwarden no admitida."
SHORT_PASSWORD = "La contraseña del archivo debe tener al menos 12 caracteres."
TOO_BIG = "La exportación es demasiado grande (más de 64 MiB)."
MISSING_KEEPASS = "Falta el componente de KeePass del motor local (pykeepass). Reinstala la aplicación."
FAILED = "No se pudo crear el archivo de exportación."

# Members with a place of their own in every target; all others are carried
# as custom fields.
OWN_MEMBERS = ("id", "title", "username", "password", "url", "urls", "notes", "totp", "folder", "fields")
PASSKEY_MEMBERS = ("credentialType", "passkey")
KEEPASS_STANDARD = ("Title", "UserName", "Password", "URL", "Notes")
EXTRA_URL = "KP2A_URL_{}"
OTP_FIELD = "otp"
ES256 = -7

# Characters XML 1.0 cannot carry at all (KeePass drops them the same way).
_NOT_XML = re.compile("[^\u0009\u000a\u000d\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
_SEPARATORS = re.compile(r"[ \t\n\v\f\r-]")


def _text(value):
    """A record member read leniently: only strings count."""
    return value if isinstance(value, str) else ""


def _custom_value(value):
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _custom_fields(fields):
    """The record's custom fields as (name, value, protected); elements that are no object are left out."""
    return [(_text(field.get("name")), _text(field.get("value")), field.get("protected") is True)
            for field in (fields if isinstance(fields, list) else ()) if isinstance(field, dict)]


class Record:
    __slots__ = ("id", "title", "username", "password", "urls", "notes", "totp", "folder", "fields", "extras",
                 "passkey")

    def __init__(self, entry: object) -> None:
        if not isinstance(entry, dict):
            entry = {}
        self.id = _text(entry.get("id"))
        self.title = _text(entry.get("title"))
        self.username = _text(entry.get("username"))
        self.password = _text(entry.get("password"))
        self.notes = _text(entry.get("notes"))
        self.totp = otpauth(_text(entry.get("totp")), self.title, self.username)
        self.folder = [part.strip() for part in _text(entry.get("folder")).split("/") if part.strip()]
        # The first address is the main one; "urls" adds the others in order.
        urls = [_text(entry.get("url")).strip()]
        more = entry.get("urls")
        for address in more if isinstance(more, list) else ():
            address = _text(address).strip()
            if address and address not in urls:
                urls.append(address)
        if not urls[0]:
            urls.pop(0)
        self.urls = urls
        self.fields = _custom_fields(entry.get("fields"))
        self.passkey = entry.get("passkey") if entry.get("credentialType") == "passkey" else None
        own = OWN_MEMBERS + (PASSKEY_MEMBERS if self.passkey is not None else ())
        self.extras = [(name, _custom_value(value)) for name, value in entry.items() if name not in own]


def otpauth(secret: str, title: str, username: str) -> str:
    """The one-time-code secret as an otpauth address, as both targets read it.

    An address is kept as it is; a bare Base32 key gets the default
    parameters spelt out; anything else the program would refuse is kept
    verbatim so nothing is lost.
    """
    import tools_totp

    secret = secret.strip()
    if not secret or secret.startswith("otpauth://") or tools_totp.validate(secret):
        return secret
    key = _SEPARATORS.sub("", secret).upper().rstrip("=")
    issuer = title.strip() or "Zafrela"
    label = quote(issuer, safe="") + (":" + quote(username.strip(), safe="") if username.strip() else "")
    return f"otpauth://totp/{label}?secret={key}&period=30&digits=6&issuer={quote(issuer, safe='')}"


# KeePass ------------------------------------------------------------------------


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _b64url_decode(value):
    if not isinstance(value, str) or not value:
        return None
    try:
        return base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))
    except (binascii.Error, ValueError):
        return None


class _Uuids:
    """Entry and group UUIDs: a record's own id when it is a UUID, else fresh; never twice."""

    def __init__(self):
        self.used = set()

    def take(self, wanted=""):
        try:
            value = uuid.UUID(wanted).bytes if wanted else None
        except ValueError:
            value = None
        while value is None or value in self.used or value == bytes(16):
            value = uuid.uuid4().bytes
        self.used.add(value)
        return _b64(value)


class _KeePassWriter:
    """Builds a database's KeePassFile document with the given ElementTree-like
    module: times are Base64 seconds since year 1 and secrets carry
    Protected="True" (the database's inner stream encrypts them)."""

    def __init__(self, etree):
        self.etree = etree
        self.uuids = _Uuids()
        seconds = int(datetime.now(timezone.utc).timestamp()) + 62135596800
        self.now = _b64(seconds.to_bytes(8, "little"))

    def node(self, parent, tag, text=None):
        element = self.etree.SubElement(parent, tag)
        if text is not None:
            element.text = _NOT_XML.sub("", text)
        return element

    def times(self, parent):
        times = self.node(parent, "Times")
        for tag in ("CreationTime", "LastModificationTime", "LastAccessTime", "ExpiryTime"):
            self.node(times, tag, self.now)
        self.node(times, "Expires", "False")
        self.node(times, "UsageCount", "0")
        self.node(times, "LocationChanged", self.now)

    def group(self, parent, name):
        group = self.node(parent, "Group")
        self.node(group, "UUID", self.uuids.take())
        self.node(group, "Name", name)
        self.node(group, "Notes", "")
        self.node(group, "IconID", "48" if parent.tag == "Root" else "0")
        self.times(group)
        self.node(group, "IsExpanded", "True")
        return group

    def string(self, entry, key, value, secret=False):
        element = self.node(entry, "String")
        self.node(element, "Key", key)
        value_element = self.node(element, "Value", value)
        if secret and value:
            value_element.set("Protected", "True")

    def entry(self, group, record):
        entry = self.node(group, "Entry")
        self.node(entry, "UUID", self.uuids.take(record.id))
        self.node(entry, "IconID", "0")
        self.times(entry)
        self.string(entry, "Title", record.title)
        self.string(entry, "UserName", record.username)
        self.string(entry, "Password", record.password, secret=True)
        self.string(entry, "URL", record.urls[0] if record.urls else "")
        self.string(entry, "Notes", record.notes)
        taken = set(KEEPASS_STANDARD)
        for index, address in enumerate(record.urls[1:], 1):
            self.string(entry, EXTRA_URL.format(index), address)
            taken.add(EXTRA_URL.format(index))
        if record.totp:
            self.string(entry, OTP_FIELD, record.totp, secret=True)
            taken.add(OTP_FIELD)
        # The record's own custom fields first, protected as they were.
        for name, value, secret in record.fields + [(name, value, False) for name, value in record.extras]:
            key = name.strip() or "campo"
            if key in taken:
                suffix = 2
                while f"{key} ({suffix})" in taken:
                    suffix += 1
                key = f"{key} ({suffix})"
            taken.add(key)
            self.string(entry, key, value, secret=secret)
        self.node(entry, "History")

    def document(self, records):
        root = self.etree.Element("KeePassFile")
        meta = self.node(root, "Meta")
        self.node(meta, "Generator", "Zafrela")
        self.node(meta, "DatabaseName", "Zafrela")
        self.node(meta, "DatabaseNameChanged", self.now)
        protection = self.node(meta, "MemoryProtection")
        for tag, value in (("ProtectTitle", "False"), ("ProtectUserName", "False"),
                           ("ProtectPassword", "True"), ("ProtectURL", "False"), ("ProtectNotes", "False")):
            self.node(protection, tag, value)
        self.node(meta, "RecycleBinEnabled", "False")
        self.node(meta, "RecycleBinUUID", _b64(bytes(16)))
        self.node(meta, "RecycleBinChanged", self.now)
        self.node(meta, "HistoryMaxItems", "10")
        self.node(meta, "HistoryMaxSize", "6291456")
        tree = self.node(root, "Root")
        top = self.group(tree, "Zafrela")
        folders: dict[tuple[str, ...], object] = {(): top}
        for record in records:
            path: tuple[str, ...] = ()
            for name in record.folder:
                parent = folders[path]
                path += (name,)
                if path not in folders:
                    folders[path] = self.group(parent, name)
            self.entry(folders[path], record)
        self.node(tree, "DeletedObjects")
        return root


def _header(template, cipher):
    """The template's KDBX 4 header with our cipher and KDF and every random value made anew."""
    from pykeepass.kdbx_parsing import KDBX as Kdbx
    from pykeepass.kdbx_parsing.kdbx4 import kdf_uuids

    # Only the header is parsed: the template's own key derivation never runs.
    value = Kdbx.subcons[0].parse(template).value
    if value.major_version != 4:
        raise Refusal(FAILED)
    header = value.dynamic_header
    kdf = header.kdf_parameters.data.dict
    if set(kdf) != {"$UUID", "S", "P", "M", "I", "V"} or "public_custom_data" in header:
        raise Refusal(FAILED)
    header.cipher_id.data = cipher
    header.encryption_iv.data = os.urandom(12 if cipher == "chacha20" else 16)
    header.master_seed.data = os.urandom(32)
    header.compression_flags.data.compression = True
    kdf["$UUID"].value = kdf_uuids["argon2id"]
    kdf["S"].value = os.urandom(32)
    kdf["P"].value = ARGON2_LANES
    kdf["M"].value = ARGON2_MEMORY
    kdf["I"].value = ARGON2_PASSES
    kdf["V"].value = 0x13
    return value


def kdbx(records: list[Record], password: str, cipher: str) -> bytes:
    import io

    try:
        import pykeepass
        from construct import Container, ListContainer
        from lxml import etree
        from pykeepass.kdbx_parsing import KDBX as Kdbx
    except ImportError:
        raise Refusal(MISSING_KEEPASS) from None
    # pykeepass writes what it has parsed: the header's layout comes from
    # its own empty KDBX 4 template, everything secret in it is replaced.
    with open(os.path.join(os.path.dirname(pykeepass.__file__), "blank_database.kdbx"), "rb") as file:
        header = _header(file.read(), cipher)
    inner = Container(
        protected_stream_id=Container(type="protected_stream_id", data="chacha20"),
        protected_stream_key=Container(type="protected_stream_key", data=os.urandom(64)),
        binary=ListContainer(),
        end=Container(type="end", data=b""),
    )
    root = _KeePassWriter(etree).document(records)
    database = Container(header=Container(value=header),
                         body=Container(payload=Container(inner_header=inner, xml=etree.ElementTree(root))))
    stream = io.BytesIO()
    Kdbx.build_stream(database, stream, password=password, keyfile=None, transformed_key=None)
    return stream.getvalue()


# Bitwarden ----------------------------------------------------------------------


def _fido2(passkey, record):
    """Bitwarden's fido2Credentials element, or None when the material is unusable."""
    if not isinstance(passkey, dict) or not isinstance(passkey.get("rpId"), str) or not passkey["rpId"]:
        return None
    if passkey.get("algorithm", ES256) != ES256:
        return None
    credential_id = _b64url_decode(passkey.get("credentialId"))
    private_key = _b64url_decode(passkey.get("privateKey"))
    user_handle = passkey.get("userHandle")
    if not credential_id or not private_key or not isinstance(user_handle, str):
        return None
    if _b64url_decode(user_handle) is None and user_handle:
        return None
    # Bitwarden spells a 16-byte credential id as a GUID, any other as "b64." + Base64url.
    if len(credential_id) == 16:
        credential = str(uuid.UUID(bytes=credential_id))
    else:
        credential = "b64." + base64.urlsafe_b64encode(credential_id).decode("ascii").rstrip("=")
    return {
        "credentialId": credential,
        "keyType": "public-key",
        "keyAlgorithm": "ECDSA",
        "keyCurve": "P-256",
        "keyValue": base64.urlsafe_b64encode(private_key).decode("ascii").rstrip("="),
        "rpId": passkey["rpId"],
        "userHandle": user_handle.rstrip("="),
        "userName": _text(passkey.get("userName")) or record.username,
        "counter": "0",
        "rpName": _text(passkey.get("rpName")) or passkey["rpId"],
        "userDisplayName": _text(passkey.get("userDisplayName")),
        "discoverable": "true",
        "creationDate": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z"),
    }


def bitwarden_plain(records: list[Record], passkeys: dict[int, dict]) -> bytes:
    """The plain export a protected one holds; `passkeys` maps a record's
    index to its fido2Credentials element."""
    folders, items = {}, []
    ids = set()
    for index, record in enumerate(records):
        folder = "/".join(record.folder)
        if folder and folder not in folders:
            folders[folder] = str(uuid.uuid4())
        item_id = record.id if record.id and record.id not in ids else str(uuid.uuid4())
        ids.add(item_id)
        item = {
            "id": item_id,
            "organizationId": None,
            "folderId": folders.get(folder),
            "type": 1,
            "reprompt": 0,
            "name": record.title,
            "notes": record.notes or None,
            "favorite": False,
            "login": {
                "fido2Credentials": [passkeys[index]] if index in passkeys else [],
                "uris": [{"match": None, "uri": address} for address in record.urls],
                "username": record.username or None,
                "password": record.password or None,
                "totp": record.totp or None,
            },
            "collectionIds": None,
        }
        # Type 1 is a hidden field, 0 a text field.
        fields = record.fields + [(name, value, False) for name, value in record.extras]
        if fields:
            item["fields"] = [{"name": name, "value": value, "type": 1 if secret else 0, "linkedId": None}
                              for name, value, secret in fields]
        items.append(item)
    document = {
        "encrypted": False,
        "folders": [{"id": identifier, "name": name} for name, identifier in folders.items()],
        "items": items,
    }
    text = json.dumps(document, ensure_ascii=False, indent=2)
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate: escaped text is still valid JSON
        return json.dumps(document, ensure_ascii=True, indent=2).encode("ascii")


def _expand(key, label):
    # HKDF-Expand for one 32-byte block: HMAC(key, info || 0x01).
    return hmac.new(key, label + b"\x01", hashlib.sha256).digest()


def _enc_string(plain, keys):
    """A "2.iv|ciphertext|mac" string: AES-256-CBC, then HMAC-SHA256 over iv and ciphertext."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    encryption, authentication = keys
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(encryption), modes.CBC(iv)).encryptor()
    cipher = encryptor.update(padder.update(plain) + padder.finalize()) + encryptor.finalize()
    mac = hmac.new(authentication, iv + cipher, hashlib.sha256).digest()
    return "2." + "|".join(_b64(part) for part in (iv, cipher, mac))


def bitwarden_protected(plain: bytes, password: str, kdf: str) -> bytes:
    """Bitwarden's password-protected export of the plain export `plain`."""
    salt = _b64(os.urandom(16))
    secret = password.encode("utf-8")
    document = {"encrypted": True, "passwordProtected": True, "salt": salt}
    if kdf == PBKDF2:
        key = hashlib.pbkdf2_hmac("sha256", secret, salt.encode("ascii"), BITWARDEN_PBKDF2_ITERATIONS, 32)
        document.update(kdfType=0, kdfIterations=BITWARDEN_PBKDF2_ITERATIONS)
    else:
        from argon2.low_level import Type, hash_secret_raw

        # Argon2id takes the salt's SHA-256, as Bitwarden does.
        key = hash_secret_raw(secret, hashlib.sha256(salt.encode("ascii")).digest(),
                              time_cost=BITWARDEN_ARGON2["kdfIterations"],
                              memory_cost=BITWARDEN_ARGON2["kdfMemory"] * 1024,
                              parallelism=BITWARDEN_ARGON2["kdfParallelism"], hash_len=32, type=Type.ID)
        document.update(kdfType=1, **BITWARDEN_ARGON2)
    keys = (_expand(key, b"enc"), _expand(key, b"mac"))
    document["encKeyValidation_DO_NOT_EDIT"] = _enc_string(str(uuid.uuid4()).encode("ascii"), keys)
    document["data"] = _enc_string(plain, keys)
    return json.dumps(document, indent=2).encode("ascii")


# Entry point -------------------------------------------------------------------------


def _utf16_length(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def _build(request):
    entries = request.get("entries")
    if not isinstance(entries, list):
        raise Refusal(BAD_ENTRIES)
    kind = request.get("format")
    if kind not in EXTENSIONS:
        raise Refusal(BAD_FORMAT)
    password = request.get("password")
    if not isinstance(password, str) or _utf16_length(password) < MIN_PASSWORD:
        raise Refusal(SHORT_PASSWORD)
    cipher = request.get("cipher", "aes256")
    if kind == KDBX and cipher not in CIPHERS:
        raise Refusal(BAD_CIPHER)
    kdf = request.get("kdf", PBKDF2)
    if kind == BITWARDEN and kdf not in (PBKDF2, ARGON2ID):
        raise Refusal(BAD_KDF)
    records: list[Record] = []
    passkeys: dict[int, dict] = {}
    skipped = 0
    for entry in entries:
        record = Record(entry)
        if record.passkey is not None:
            credential = _fido2(record.passkey, record) if kind == BITWARDEN else None
            if credential is None:
                # KeePass has no passkey form that every reader shares.
                skipped += 1
                continue
            passkeys[len(records)] = credential
        records.append(record)
    if kind == KDBX:
        data = kdbx(records, password, cipher)
    else:
        data = bitwarden_protected(bitwarden_plain(records, passkeys), password, kdf)
    if len(data) > MAX_FILE_BYTES:
        raise Refusal(TOO_BIG)
    return {
        "ok": True,
        "data": base64.b64encode(data).decode("ascii"),
        "extension": EXTENSIONS[kind],
        "exported": len(records),
        "skipped": {"passkeys": skipped},
    }


def run(request: dict) -> dict:
    try:
        return _build(request)
    except Refusal as refusal:
        return refusal.reply()
    except MemoryError:
        return {"ok": False, "error": TOO_BIG}
    except Exception:  # noqa: BLE001 - any other fault still answers in Spanish
        return {"ok": False, "error": FAILED}
