"""Bitwarden's JSON export (personal and organisation vaults): plain, or
protected with a password of its own.

A password-protected export names its key derivation (PBKDF2-SHA256 or
Argon2id with its parameters) and a salt; the derived key is stretched with
HKDF-Expand into an AES-256-CBC key and an HMAC-SHA256 key, and both the
check value and the data are "2.iv|ciphertext|mac" strings
(encrypt-then-MAC over iv and ciphertext). An export encrypted with the
account's own key cannot be opened without the account.
"""

from __future__ import annotations

import json

from tools_import import TOO_COMPLEX, PasswordNeeded, UNKNOWN, Result, field_lines, one_time_code, refuse, text

DAMAGED = "La exportación JSON está dañada o incompleta."
ENCRYPTED = (
    "La exportación de Bitwarden está cifrada con la clave de la cuenta y Zafrela no puede leerla. "
    "Exporta de nuevo en formato .json protegido con contraseña o sin cifrar."
)
PROTECTED_DAMAGED = "La exportación protegida de Bitwarden está dañada o incompleta."
COST = "La exportación protegida de Bitwarden pide un coste de derivación de clave que Zafrela no admite."

PBKDF2, ARGON2ID = 0, 1
# The ranges the exporting program itself allows.
PBKDF2_ITERATIONS = (5000, 2000000)
ARGON2_ITERATIONS = (2, 10)
ARGON2_MEMORY_MIB = (16, 1024)
ARGON2_PARALLELISM = (1, 16)


def _whole(value, bounds):
    if isinstance(value, bool) or not isinstance(value, int) or not bounds[0] <= value <= bounds[1]:
        refuse(COST)
    return value


def _derive(document, password):
    import hashlib

    salt = document.get("salt")
    if not isinstance(salt, str) or not salt:
        refuse(PROTECTED_DAMAGED)
    secret = password.encode("utf-8")
    kind = document.get("kdfType")
    if kind == PBKDF2 and not isinstance(kind, bool):
        rounds = _whole(document.get("kdfIterations"), PBKDF2_ITERATIONS)
        return hashlib.pbkdf2_hmac("sha256", secret, salt.encode("utf-8"), rounds, 32)
    if kind == ARGON2ID and not isinstance(kind, bool):
        from argon2.low_level import Type, hash_secret_raw

        return hash_secret_raw(
            secret,
            hashlib.sha256(salt.encode("utf-8")).digest(),
            time_cost=_whole(document.get("kdfIterations"), ARGON2_ITERATIONS),
            memory_cost=_whole(document.get("kdfMemory"), ARGON2_MEMORY_MIB) * 1024,
            parallelism=_whole(document.get("kdfParallelism"), ARGON2_PARALLELISM),
            hash_len=32,
            type=Type.ID,
        )
    refuse(COST)


def _expand(key, label):
    # HKDF-Expand for one 32-byte block: HMAC(key, info || 0x01).
    import hashlib
    import hmac

    return hmac.new(key, label + b"\x01", hashlib.sha256).digest()


def _decrypt(value, keys):
    """The plaintext of a "2.iv|ciphertext|mac" string; None when the MAC fails."""
    import base64
    import binascii
    import hashlib
    import hmac

    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    if not isinstance(value, str) or not value.startswith("2."):
        refuse(PROTECTED_DAMAGED)
    parts = value[2:].split("|")
    if len(parts) != 3:
        refuse(PROTECTED_DAMAGED)
    try:
        iv, cipher, mac = (base64.b64decode(part, validate=True) for part in parts)
    except (binascii.Error, ValueError):
        refuse(PROTECTED_DAMAGED)
    if len(iv) != 16 or len(mac) != 32 or not cipher or len(cipher) % 16:
        refuse(PROTECTED_DAMAGED)
    encryption, authentication = keys
    if not hmac.compare_digest(hmac.new(authentication, iv + cipher, hashlib.sha256).digest(), mac):
        return None
    decryptor = Cipher(algorithms.AES(encryption), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(decryptor.update(cipher) + decryptor.finalize()) + unpadder.finalize()
    except ValueError:
        refuse(PROTECTED_DAMAGED)


def _unprotect(document, password):
    """The plain export inside a password-protected one."""
    if not password:
        raise PasswordNeeded()
    key = _derive(document, password)
    keys = (_expand(key, b"enc"), _expand(key, b"mac"))
    if _decrypt(document.get("encKeyValidation_DO_NOT_EDIT"), keys) is None:
        raise PasswordNeeded(wrong=True)
    plain = _decrypt(document.get("data"), keys)
    if plain is None:
        refuse(PROTECTED_DAMAGED)
    try:
        inner = json.loads(plain.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        refuse(PROTECTED_DAMAGED)
    if not isinstance(inner, dict) or inner.get("encrypted") is True:
        refuse(PROTECTED_DAMAGED)
    return inner


LOGIN, SECURE_NOTE = 1, 2
HIDDEN_FIELD = 1


def _names(document, key):
    names = {}
    listing = document.get(key)
    if isinstance(listing, list):
        for item in listing:
            if isinstance(item, dict) and isinstance(item.get("id"), str):
                names[item["id"]] = text(item.get("name"))
    return names


def _fields(item):
    """(notes block of the shown fields, the hidden fields' (name, value) pairs)."""
    fields = item.get("fields")
    shown: list[tuple[str, str]] = []
    hidden: list[tuple[str, str]] = []
    if isinstance(fields, list):
        for field in fields:
            if isinstance(field, dict):
                # Linked fields only point at another member; they hold no value.
                if field.get("linkedId") is not None and field.get("value") is None:
                    continue
                value = field.get("value")
                if isinstance(value, bool):
                    value = "true" if value else "false"
                kind = field.get("type")
                into = hidden if kind == HIDDEN_FIELD and not isinstance(kind, bool) else shown
                into.append((text(field.get("name")), text(value)))
    return field_lines(shown), hidden


def _folder(item, folders, collections):
    folder = folders.get(item.get("folderId"), "") if isinstance(item.get("folderId"), str) else ""
    if not folder and isinstance(item.get("collectionIds"), list):
        for identifier in item["collectionIds"]:
            if isinstance(identifier, str) and collections.get(identifier):
                return collections[identifier]
    return folder


# Objects and arrays a JSON export may hold: a real one of 10000 items has
# well under a million; every parsed one costs some hundred bytes.
MAX_CONTAINERS = 4000000


def parse(content: str, password: str | None = None) -> Result:
    if content.count("{") + content.count("[") > MAX_CONTAINERS:
        refuse(TOO_COMPLEX)
    try:
        document = json.loads(content)
    except ValueError:
        refuse(DAMAGED)
    if not isinstance(document, dict):
        refuse(UNKNOWN)
    if document.get("encrypted") is True:
        if document.get("passwordProtected") is not True:
            refuse(ENCRYPTED)
        document = _unprotect(document, password)
    items = document.get("items")
    if not isinstance(items, list):
        refuse(UNKNOWN)
    folders = _names(document, "folders")
    collections = _names(document, "collections")
    result = Result("Bitwarden")
    for item in items:
        if not isinstance(item, dict):
            result.skip()
            continue
        kind = item.get("type")
        if isinstance(kind, bool) or kind not in (LOGIN, SECURE_NOTE):
            result.skip()
            continue
        login = item.get("login") if kind == LOGIN else None
        if not isinstance(login, dict):
            login = {}
        uris = login.get("uris")
        addresses = []
        if isinstance(uris, list):
            for uri in uris:
                address = text(uri.get("uri")) if isinstance(uri, dict) else text(uri)
                if address.strip():
                    addresses.append(address.strip())
        totp = text(login.get("totp"))
        shown, hidden = _fields(item)
        result.add(
            text(item.get("name")),
            username=text(login.get("username")),
            password=text(login.get("password")),
            url=addresses[0] if addresses else "",
            urls=addresses[1:],
            notes="\n\n".join(block for block in (text(item.get("notes")), shown) if block),
            totp=one_time_code(totp, totp),
            folder=_folder(item, folders, collections).strip(),
            hidden=hidden,
        )
    return result
