"""Encrypted exports built for the tests, each by a construction of its own
that shares nothing with the engine's readers.

- KeePass 2 databases: KDBX 4 written by keepassxc-cli and by pykeepass;
  KDBX 3.1 written here from the format as KeePass documents it
  (keepass.info, "KDBX file format" and the KeePass 2.x source's file
  format notes): header fields, AES-KDF, AES-256-CBC over hashed blocks of
  the gzip-compressed XML.
- Bitwarden password-protected JSON exports, written here from Bitwarden's
  own documentation (help article "Encrypted exports"; Security White Paper,
  sections on key derivation and encryption): PBKDF2-SHA256 or Argon2id on
  the export password, HKDF-Expand to an encryption and a MAC key,
  "2.iv|ciphertext|mac" strings with AES-256-CBC and HMAC-SHA256.
"""

import base64
import gzip
import hashlib
import hmac
import json
import os
import struct
import subprocess
import uuid

from Cryptodome.Cipher import AES
from Cryptodome.Util.Padding import pad


def keepassxc(database, password, key_file, entries, attachment=None):
    """A KDBX 4 database as keepassxc-cli makes it; entries are (group, title, user, password, url, notes)."""

    def cli(*arguments, stdin):
        subprocess.run(["keepassxc-cli", *arguments], input=stdin.encode(), check=True, capture_output=True)

    key = ["-k", str(key_file)] if key_file else []
    create_key = ["--set-key-file", str(key_file)] if key_file else []
    cli("db-create", "-q", "-p", "-t", "100", *create_key, str(database), stdin=f"{password}\n{password}\n")
    groups = set()
    for group, title, user, secret, url, notes in entries:
        if group and group not in groups:
            groups.add(group)
            cli("mkdir", "-q", *key, str(database), group, stdin=f"{password}\n")
        path = f"{group}/{title}" if group else title
        cli("add", "-q", *key, "-u", user, "--url", url, "--notes", notes, "-p", str(database), path,
            stdin=f"{password}\n{secret}\n")
    if attachment:
        path, name, source = attachment
        cli("attachment-import", "-q", *key, str(database), path, name, str(source), stdin=f"{password}\n")
    return database


def deleted(database, password, key_file, path):
    key = ["-k", str(key_file)] if key_file else []
    subprocess.run(["keepassxc-cli", "rm", "-q", *key, str(database), path], input=f"{password}\n".encode(),
                   check=True, capture_output=True)


def pykeepass_database(database, password, cipher, entries, protected=()):
    """A KDBX 4 database written by pykeepass with the chosen cipher; entries are
    (title, user, password, url, {custom field: value}), each with an older
    version in its history. Custom fields named in `protected` are stored
    protected (encrypted with the database's inner stream)."""
    from pykeepass import create_database

    kp = create_database(str(database), password=password)
    header = kp.kdbx.header.value.dynamic_header
    header.cipher_id.data = cipher
    header.encryption_iv.data = os.urandom(12 if cipher == "chacha20" else 16)
    header.kdf_parameters.data.dict["I"].value = 2  # Argon2 passes: quick to open in tests
    # The header is rebuilt from these values only without its bytes as read.
    kp.kdbx.header.pop("data", None)
    for title, user, secret, url, fields in entries:
        entry = kp.add_entry(kp.root_group, title, user, "anterior", url=url, otp=fields.pop("otp", None))
        entry.save_history()
        entry.password = secret
        for name, value in fields.items():
            entry.set_custom_property(name, value)
            if name in protected:
                entry._element.xpath(f'String/Key[text()="{name}"]/../Value')[0].set("Protected", "True")
    kp.save()
    return database


_AES_CIPHER = bytes.fromhex("31c1f2e6bf714350be5805216afc5aff")


def _field(kind, data):
    return struct.pack("<BH", kind, len(data)) + data


def kdbx31(database, password, entries, rounds=1000):
    """A KDBX 3.1 database: AES-KDF, AES-256-CBC, gzip; entries are (title, user, password, url)."""
    strings = lambda pairs: "".join(  # noqa: E731
        f"<String><Key>{k}</Key><Value>{v}</Value></String>" for k, v in pairs)
    body = "".join(
        f"<Entry><UUID>{base64.b64encode(uuid.uuid4().bytes).decode()}</UUID>"
        + strings((("Title", t), ("UserName", u), ("Password", p), ("URL", w), ("Notes", "")))
        + "</Entry>"
        for t, u, p, w in entries)
    xml = ('<?xml version="1.0" encoding="utf-8" standalone="yes"?><KeePassFile><Meta><Generator>prueba</Generator>'
           "<RecycleBinEnabled>False</RecycleBinEnabled></Meta><Root><Group>"
           f"<UUID>{base64.b64encode(uuid.uuid4().bytes).decode()}</UUID><Name>Raíz</Name>{body}</Group>"
           "<DeletedObjects/></Root></KeePassFile>").encode("utf-8")
    master_seed, transform_seed, iv = os.urandom(32), os.urandom(32), os.urandom(16)
    stream_key, start = os.urandom(32), os.urandom(32)
    header = (struct.pack("<IIHH", 0x9AA2D903, 0xB54BFB67, 1, 3)
              + _field(2, _AES_CIPHER) + _field(3, struct.pack("<I", 1)) + _field(4, master_seed)
              + _field(5, transform_seed) + _field(6, struct.pack("<Q", rounds)) + _field(7, iv)
              + _field(8, stream_key) + _field(9, start) + _field(10, struct.pack("<I", 2))
              + _field(0, b"\r\n\r\n"))
    composite = hashlib.sha256(hashlib.sha256(password.encode()).digest()).digest()
    ecb = AES.new(transform_seed, AES.MODE_ECB)
    transformed = composite
    for _ in range(rounds):
        transformed = ecb.encrypt(transformed)
    key = hashlib.sha256(master_seed + hashlib.sha256(transformed).digest()).digest()
    packed = gzip.compress(xml)
    blocks = struct.pack("<I", 0) + hashlib.sha256(packed).digest() + struct.pack("<I", len(packed)) + packed
    blocks += struct.pack("<I", 1) + bytes(32) + struct.pack("<I", 0)
    payload = AES.new(key, AES.MODE_CBC, iv).encrypt(pad(start + blocks, 16))
    database.write_bytes(header + payload)
    return database


def _enc_string(data, enc_key, mac_key):
    iv = os.urandom(16)
    cipher = AES.new(enc_key, AES.MODE_CBC, iv).encrypt(pad(data, 16))
    mac = hmac.new(mac_key, iv + cipher, hashlib.sha256).digest()
    return "2." + "|".join(base64.b64encode(part).decode() for part in (iv, cipher, mac))


def bitwarden_protected(plain_export, password, kdf="pbkdf2", iterations=None, memory=64, parallelism=4):
    """A password-protected export of `plain_export` (a dict), as text."""
    salt = base64.b64encode(os.urandom(16)).decode()
    document = {"encrypted": True, "passwordProtected": True, "salt": salt}
    if kdf == "pbkdf2":
        iterations = iterations or 600000
        key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt.encode(), iterations, 32)
        document.update(kdfType=0, kdfIterations=iterations, kdfMemory=None, kdfParallelism=None)
    else:
        from argon2.low_level import Type, hash_secret_raw

        iterations = iterations or 3
        key = hash_secret_raw(password.encode(), hashlib.sha256(salt.encode()).digest(), time_cost=iterations,
                              memory_cost=memory * 1024, parallelism=parallelism, hash_len=32, type=Type.ID)
        document.update(kdfType=1, kdfIterations=iterations, kdfMemory=memory, kdfParallelism=parallelism)
    enc_key = hmac.new(key, b"enc\x01", hashlib.sha256).digest()
    mac_key = hmac.new(key, b"mac\x01", hashlib.sha256).digest()
    document["encKeyValidation_DO_NOT_EDIT"] = _enc_string(str(uuid.uuid4()).encode(), enc_key, mac_key)
    document["data"] = _enc_string(json.dumps(plain_export).encode(), enc_key, mac_key)
    return json.dumps(document, indent=2)
