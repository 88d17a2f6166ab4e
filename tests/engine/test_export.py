"""vault_export: every target read back by a reader that is not ours.

KeePass databases are opened with pykeepass and with keepassxc-cli;
password-protected Bitwarden exports are opened here, from the format as
Bitwarden documents it, with the cryptography package (and argon2-cffi for
Argon2id), sharing nothing with the engine's own import; the passkey's key
is loaded with the cryptography package.
"""

import base64
import importlib.util
import io
import json
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import pytest

from importkit import ENGINE_DIR, engine

import tools_totp  # noqa: E402  (importkit puts the engine on the path)

FILE_PASSWORD = "otra contraseña larga"
KEEPASSXC = shutil.which("keepassxc-cli")


def _passkey():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    key = ec.generate_private_key(ec.SECP256R1())
    pkcs8 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption())

    def b64url(data):
        return base64.urlsafe_b64encode(data).decode().rstrip("=")

    record = {
        "id": "5b0c9a52-3f0e-4d7a-9a43-1f3b8c2d7e61",
        "credentialType": "passkey",
        "title": "ejemplo.es · ana",
        "username": "ana",
        "url": "https://ejemplo.es",
        "passkey": {
            "rpId": "ejemplo.es",
            "credentialId": b64url(bytes(range(16))),
            "userHandle": b64url(b"usuario-7"),
            "userName": "ana",
            "userDisplayName": "Ana Pérez",
            "rpName": "Ejemplo",
            "algorithm": -7,
            "privateKey": b64url(pkcs8),
        },
    }
    return record, key.public_key().public_numbers()


PASSKEY, PASSKEY_PUBLIC = _passkey()

RECORDS = [
    {
        "id": "0b8f6c0e-1d2e-4a5b-9c8d-7e6f5a4b3c2d",
        "title": "Correo · trabajo",
        "username": "ana@ejemplo.es",
        "password": 'k<p&"1 \'ñ',
        "url": "https://mail.ejemplo.es",
        "urls": ["https://webmail.ejemplo.es", "https://correo.ejemplo.es"],
        "notes": "Primera línea\nsegunda línea",
        "totp": "jbsw y3dp-ehpk 3pxp",
        "folder": "Trabajo/Correo",
        "appPath": "C:/Programas/correo.exe",
        "etiquetas": ["a", 1],
    },
    {
        "id": "conflict-0123456789abcdef0123456789abcdef",
        "title": "Banco",
        "username": "ana",
        "password": "secreto",
        "url": "https://banco.es",
        "notes": "",
        "totp": "otpauth://totp/Banco:ana?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=SHA256&digits=8",
    },
    {"title": "Solo título"},
    PASSKEY,
]
PASSWORD_RECORDS = RECORDS[:3]


def export(format, records=RECORDS, **extra):
    reply = engine({"op": "vault_export", "entries": records, "format": format, "password": FILE_PASSWORD, **extra})
    assert reply["ok"] is True, reply
    return reply, base64.b64decode(reply["data"], validate=True)


PBKDF2_MEMBERS = {"encrypted", "passwordProtected", "salt", "kdfType", "kdfIterations",
                  "encKeyValidation_DO_NOT_EDIT", "data"}
ENC_STRING = re.compile(r"2\.([A-Za-z0-9+/]+=*)\|([A-Za-z0-9+/]+=*)\|([A-Za-z0-9+/]+=*)")


class WrongPassword(Exception):
    pass


def open_bitwarden(data, password=FILE_PASSWORD):
    """The plain export inside a password-protected Bitwarden export, and its outer document."""
    from cryptography.hazmat.primitives import hashes, hmac, padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

    outer = json.loads(data.decode("utf-8"))
    salt = outer["salt"].encode("utf-8")
    if outer["kdfType"] == 0:
        key = PBKDF2HMAC(hashes.SHA256(), 32, salt, outer["kdfIterations"]).derive(password.encode("utf-8"))
    else:
        from argon2.low_level import Type, hash_secret_raw

        digest = hashes.Hash(hashes.SHA256())
        digest.update(salt)
        key = hash_secret_raw(password.encode("utf-8"), digest.finalize(), time_cost=outer["kdfIterations"],
                              memory_cost=outer["kdfMemory"] * 1024, parallelism=outer["kdfParallelism"],
                              hash_len=32, type=Type.ID)
    enc_key = HKDFExpand(hashes.SHA256(), 32, b"enc").derive(key)
    mac_key = HKDFExpand(hashes.SHA256(), 32, b"mac").derive(key)

    def decrypt(value):
        match = ENC_STRING.fullmatch(value)
        assert match, value
        iv, cipher, mac = (base64.b64decode(part, validate=True) for part in match.groups())
        assert (len(iv), len(mac), len(cipher) % 16) == (16, 32, 0)
        check = hmac.HMAC(mac_key, hashes.SHA256())
        check.update(iv + cipher)
        try:
            check.verify(mac)
        except Exception:
            raise WrongPassword() from None
        decryptor = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).decryptor()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(decryptor.update(cipher) + decryptor.finalize()) + unpadder.finalize()

    validation = decrypt(outer["encKeyValidation_DO_NOT_EDIT"]).decode("ascii")
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", validation)
    return json.loads(decrypt(outer["data"]).decode("utf-8")), outer


def secret_of(totp):
    config, error = tools_totp.parse(totp)
    assert not error, totp
    return config.key, config.algorithm, config.digits, config.period


def expected(record):
    """What any KeePass reader must show for a record: field name to value, and the group path."""
    urls = [record.get("url", "")] + record.get("urls", [])
    fields = {
        "Title": record.get("title", ""),
        "UserName": record.get("username", ""),
        "Password": record.get("password", ""),
        "URL": urls[0],
        "Notes": record.get("notes", ""),
    }
    for index, address in enumerate(urls[1:], 1):
        fields[f"KP2A_URL_{index}"] = address
    for name, value in record.items():
        if name not in ("id", "title", "username", "password", "url", "urls", "notes", "totp", "folder"):
            fields[name] = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
    group = "/".join(["Zafrela"] + [part for part in record.get("folder", "").split("/") if part])
    return fields, group


def check_keepass(found, records=PASSWORD_RECORDS):
    """`found`: title to (fields, group path) as the reader saw them."""
    assert set(found) == {record["title"] for record in records}
    for record in records:
        fields, group = found[record["title"]]
        totp = fields.pop("otp", "")
        want_fields, want_group = expected(record)
        assert (fields, group) == (want_fields, want_group)
        if record.get("totp"):
            assert totp.startswith("otpauth://totp/")
            assert secret_of(totp) == secret_of(record["totp"])
        else:
            assert totp == ""


def keepass_xml_fields(data, protected_attribute):
    """Title to (fields, group path) from a KeePass 2 XML document."""
    found = {}

    def walk(group, path):
        name = group.findtext("Name")
        path = path + [name]
        for entry in group.findall("Entry"):
            fields = {}
            for string in entry.findall("String"):
                value = string.find("Value")
                if value.text and string.findtext("Key") in ("Password", "otp"):
                    assert value.get(protected_attribute) == "True"
                fields[string.findtext("Key")] = value.text or ""
            found[fields["Title"]] = (fields, "/".join(path))
        for child in group.findall("Group"):
            walk(child, path)

    root = ElementTree.fromstring(data)
    assert root.tag == "KeePassFile"
    (top,) = root.find("Root").findall("Group")
    walk(top, [])
    return found


def keepassxc(*arguments, stdin=FILE_PASSWORD + "\n"):
    done = subprocess.run([KEEPASSXC, *arguments], input=stdin.encode(), capture_output=True, timeout=60,
                          check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout


@pytest.mark.parametrize("cipher", ["aes256", "chacha20"])
def test_kdbx_opens_in_pykeepass_with_every_field(cipher):
    from pykeepass import PyKeePass
    from pykeepass.exceptions import CredentialsError

    reply, data = export("kdbx", password=FILE_PASSWORD, cipher=cipher)
    assert (reply["exported"], reply["skipped"], reply["extension"]) == (3, {"passkeys": 1}, ".kdbx")
    database = PyKeePass(io.BytesIO(data), password=FILE_PASSWORD)
    assert database.version == (4, 0)
    assert (database.encryption_algorithm, database.kdf_algorithm) == (cipher, "argon2id")
    kdf = database.kdbx.header.value.dynamic_header.kdf_parameters.data.dict
    assert (kdf["M"].value, kdf["I"].value, kdf["P"].value) == (64 * 1024 * 1024, 3, 2)
    found = {}
    for entry in database.entries:
        fields = {"Title": entry.title or "", "UserName": entry.username or "", "Password": entry.password or "",
                  "URL": entry.url or "", "Notes": entry.notes or ""}
        fields.update(entry.custom_properties)
        if entry.otp:
            fields["otp"] = entry.otp
        found[entry.title] = ({key: value or "" for key, value in fields.items()},
                              "/".join(entry.group.path and ["Zafrela", *entry.group.path] or ["Zafrela"]))
    check_keepass(found)
    # A record id that is a UUID becomes the entry's UUID.
    assert str(database.find_entries(title="Banco", first=True).uuid) != RECORDS[1]["id"]
    assert str(database.find_entries(title=RECORDS[0]["title"], first=True).uuid) == RECORDS[0]["id"]
    with pytest.raises(CredentialsError):
        PyKeePass(io.BytesIO(data), password=FILE_PASSWORD + "x")


def test_kdbx_randomness_is_fresh_on_every_export():
    import pykeepass
    from pykeepass import PyKeePass
    from pykeepass.kdbx_parsing import KDBX

    def header_secrets(data):
        header = KDBX.subcons[0].parse(data).value.dynamic_header
        return header.master_seed.data, header.encryption_iv.data, header.kdf_parameters.data.dict["S"].value

    with open(os.path.join(os.path.dirname(pykeepass.__file__), "blank_database.kdbx"), "rb") as file:
        seen = [header_secrets(file.read())]
    streams = set()
    for _ in range(2):
        data = export("kdbx", [], password=FILE_PASSWORD)[1]
        seen.append(header_secrets(data))
        database = PyKeePass(io.BytesIO(data), password=FILE_PASSWORD)
        streams.add(database.kdbx.body.payload.inner_header.protected_stream_key.data)
    assert len(streams) == 2
    for values in zip(*seen):
        assert len(set(values)) == 3


@pytest.mark.skipif(KEEPASSXC is None, reason="keepassxc-cli missing")
@pytest.mark.parametrize("cipher, shown_as", [("aes256", "AES 256-bit"), ("chacha20", "ChaCha20 256-bit")])
def test_kdbx_opens_in_keepassxc_with_every_field_and_code(tmp_path, cipher, shown_as):
    # Nothing may land in the temporary folder, even for a moment's file.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    done = subprocess.run([sys.executable, str(ENGINE_DIR / "organizer_tools.py")], capture_output=True,
                          input=json.dumps({"op": "vault_export", "entries": RECORDS, "format": "kdbx",
                                            "password": FILE_PASSWORD, "cipher": cipher}).encode(),
                          env={**os.environ, "TMPDIR": str(scratch)}, timeout=60, check=False)
    assert list(scratch.iterdir()) == []
    path = tmp_path / "exportada.kdbx"
    path.write_bytes(base64.b64decode(json.loads(done.stdout)["data"]))
    info = keepassxc("db-info", str(path)).decode()
    assert f"Cipher: {shown_as}\n" in info and "KDF: Argon2id (3 rounds, 65536 KB)\n" in info
    check_keepass(keepass_xml_fields(keepassxc("export", "-f", "xml", str(path)), "ProtectInMemory"))
    # KeePassXC computes the code from the otp field itself.
    config, _ = tools_totp.parse(RECORDS[1]["totp"])
    before = tools_totp.code(config, int(time.time()))
    shown = keepassxc("show", "-q", "-t", str(path), "Banco").decode().strip()
    assert shown in (before, tools_totp.code(config, int(time.time())))


@pytest.mark.parametrize(
    "kdf, members",
    [
        ({}, {"kdfType": 0, "kdfIterations": 600000}),
        ({"kdf": "pbkdf2"}, {"kdfType": 0, "kdfIterations": 600000}),
        ({"kdf": "argon2id"}, {"kdfType": 1, "kdfIterations": 3, "kdfMemory": 64, "kdfParallelism": 4}),
    ],
    ids=["default", "pbkdf2", "argon2id"],
)
def test_bitwarden_export_is_password_protected_as_bitwarden_writes_it(kdf, members):
    reply, data = export("bitwarden_protected", **kdf)
    assert reply["extension"] == ".json"
    outer = json.loads(data)
    assert set(outer) == PBKDF2_MEMBERS | set(members)
    assert (outer["encrypted"], outer["passwordProtected"]) == (True, True)
    assert {name: outer[name] for name in members} == members
    assert len(base64.b64decode(outer["salt"], validate=True)) == 16
    inner, _ = open_bitwarden(data)
    assert inner["encrypted"] is False and len(inner["items"]) == len(RECORDS)
    # Nothing of any record is in the file in clear (values long enough not to turn up in Base64 by chance).
    for record in PASSWORD_RECORDS:
        for value in (record.get(name, "") for name in ("title", "username", "password", "url", "notes")):
            if len(value) >= 5:
                assert value.encode("utf-8") not in data and json.dumps(value)[1:-1].encode() not in data
    with pytest.raises(WrongPassword):
        open_bitwarden(data, FILE_PASSWORD + "x")
    # Fresh salt and vectors on every export.
    again = json.loads(export("bitwarden_protected", **kdf)[1])
    assert outer["salt"] != again["salt"]
    assert outer["data"].split("|")[0] != again["data"].split("|")[0]


def test_bitwarden_export_reads_back_with_every_field_and_the_passkey():
    from cryptography.hazmat.primitives import serialization

    reply, data = export("bitwarden_protected")
    assert (reply["exported"], reply["skipped"], reply["extension"]) == (4, {"passkeys": 0}, ".json")
    document, _ = open_bitwarden(data)
    assert document["encrypted"] is False
    folders = {folder["id"]: folder["name"] for folder in document["folders"]}
    items = document["items"]
    assert [item["name"] for item in items] == [record["title"] for record in RECORDS]
    for record, item in zip(RECORDS, items):
        login = item["login"]
        assert item["type"] == 1
        assert (login["username"] or "", login["password"] or "", item["notes"] or "") == (
            record.get("username", ""), record.get("password", ""), record.get("notes", ""))
        urls = [record.get("url")] + record.get("urls", []) if record.get("url") else []
        assert [uri["uri"] for uri in login["uris"]] == urls
        assert folders.get(item["folderId"], "") == record.get("folder", "")
        if record.get("totp"):
            assert secret_of(login["totp"]) == secret_of(record["totp"])
        else:
            assert login["totp"] is None
    assert items[0]["id"] == RECORDS[0]["id"]
    assert {field["name"]: field["value"] for field in items[0]["fields"]} == {
        "appPath": "C:/Programas/correo.exe", "etiquetas": '["a",1]'}
    assert "fields" not in items[1]

    (credential,) = items[3]["login"]["fido2Credentials"]
    assert credential["credentialId"] == "00010203-0405-0607-0809-0a0b0c0d0e0f"
    assert (credential["rpId"], credential["userName"], credential["userDisplayName"]) == (
        "ejemplo.es", "ana", "Ana Pérez")
    assert base64.urlsafe_b64decode(credential["userHandle"] + "==") == b"usuario-7"
    assert (credential["keyType"], credential["keyAlgorithm"], credential["keyCurve"]) == (
        "public-key", "ECDSA", "P-256")
    key = serialization.load_der_private_key(base64.urlsafe_b64decode(credential["keyValue"] + "=="), None)
    assert key.public_key().public_numbers() == PASSKEY_PUBLIC


@pytest.mark.parametrize("format, extra", [("kdbx", {}), ("bitwarden_protected", {}),
                                           ("bitwarden_protected", {"kdf": "argon2id"})],
                         ids=["kdbx", "bitwarden-pbkdf2", "bitwarden-argon2id"])
def test_exports_import_back_as_the_same_records(tmp_path, format, extra):
    if format == "kdbx" and importlib.util.find_spec("tools_import_kdbx") is None:
        pytest.skip("this engine's import does not open KeePass databases")
    reply, data = export(format, PASSWORD_RECORDS, **extra)
    path = tmp_path / "exportada"
    path.write_bytes(data)
    back = engine({"op": "vault_import", "input": str(path), "password": FILE_PASSWORD})
    assert back["ok"] is True and back["skipped"] == 0, back
    for record, imported in zip(PASSWORD_RECORDS, back["entries"], strict=True):
        extras = "\n".join(f"{name}: {value}" for name, value in expected(record)[0].items()
                           if name not in ("Title", "UserName", "Password", "URL", "Notes")
                           and not name.startswith("KP2A_URL_"))
        assert imported["notes"] == "\n\n".join(block for block in (record.get("notes", ""), extras) if block)
        for name in ("title", "username", "password", "url", "urls", "folder"):
            assert imported.get(name, "") == record.get(name, ""), name
        if record.get("totp"):
            assert secret_of(imported["totp"]) == secret_of(record["totp"])


CUSTOM_FIELDS = {
    "title": "Caja",
    "password": "p",
    "fields": [
        {"name": "PIN", "value": "1234", "protected": True},
        {"name": "Sucursal", "value": "Centro"},
        {"name": "Password", "value": "otra", "protected": True},  # a standard name: renamed, never replaces
        "no es un campo",
        {"name": "Vacío", "value": "", "protected": True},
        {"value": 7, "protected": "sí"},  # read leniently: no name, no text, not protected
    ],
}


def test_kdbx_custom_fields_keep_their_protection():
    from pykeepass import PyKeePass

    _, data = export("kdbx", [CUSTOM_FIELDS], password=FILE_PASSWORD)
    (entry,) = PyKeePass(io.BytesIO(data), password=FILE_PASSWORD).entries
    strings = {string.findtext("Key"): string.find("Value") for string in entry._element.findall("String")}
    found = {key: (value.text or "", value.get("Protected") == "True") for key, value in strings.items()
             if key not in ("Title", "UserName", "Password", "URL", "Notes")}
    assert found == {"PIN": ("1234", True), "Sucursal": ("Centro", False), "Password (2)": ("otra", True),
                     "Vacío": ("", False), "campo": ("", False)}
    assert entry.password == "p"


@pytest.mark.skipif(KEEPASSXC is None, reason="keepassxc-cli missing")
def test_kdbx_protected_fields_read_as_protected_by_keepassxc(tmp_path):
    path = tmp_path / "campos.kdbx"
    path.write_bytes(export("kdbx", [CUSTOM_FIELDS], password=FILE_PASSWORD)[1])
    entry = ElementTree.fromstring(keepassxc("export", "-q", "-f", "xml", str(path))).find(".//Entry")
    values = {string.findtext("Key"): string.find("Value") for string in entry.findall("String")}
    assert values["PIN"].text == "1234" and values["PIN"].get("ProtectInMemory") == "True"
    assert values["Sucursal"].get("ProtectInMemory") is None


def test_custom_fields_import_back_hidden_as_they_were(tmp_path):
    _, data = export("kdbx", [CUSTOM_FIELDS], password=FILE_PASSWORD)
    path = tmp_path / "campos.kdbx"
    path.write_bytes(data)
    (back,) = engine({"op": "vault_import", "input": str(path), "password": FILE_PASSWORD})["entries"]
    assert back["fields"] == [{"name": "PIN", "value": "1234", "protected": True},
                              {"name": "Password (2)", "value": "otra", "protected": True}]
    assert "1234" not in back["notes"] and "otra" not in back["notes"]
    assert back["notes"] == "Sucursal: Centro\nVacío: \ncampo: "


def test_bitwarden_json_writes_protected_fields_hidden():
    (item,) = open_bitwarden(export("bitwarden_protected", [CUSTOM_FIELDS])[1])[0]["items"]
    assert [(field["name"], field["value"], field["type"]) for field in item["fields"]] == [
        ("PIN", "1234", 1), ("Sucursal", "Centro", 0), ("Password", "otra", 1), ("Vacío", "", 1), ("", "", 0)]


def test_xml_drops_only_what_xml_cannot_carry():
    from pykeepass import PyKeePass

    record = {"title": "Control\x01\x1f", "password": "a\x00b\tc", "notes": "🔑\ud800"}
    (entry,) = PyKeePass(io.BytesIO(export("kdbx", [record])[1]), password=FILE_PASSWORD).entries
    assert (entry.title, entry.password, entry.notes) == ("Control", "ab\tc", "🔑")
    # JSON carries everything, a lone surrogate as an escape.
    (item,) = open_bitwarden(export("bitwarden_protected", [record])[1])[0]["items"]
    assert (item["name"], item["login"]["password"], item["notes"]) == (
        record["title"], record["password"], record["notes"])


@pytest.mark.parametrize(
    "request_members, error",
    [
        ({"format": "kdbx", "password": FILE_PASSWORD, "entries": {"a": 1}}, "No hay credenciales que exportar."),
        ({"format": "kdbx", "password": FILE_PASSWORD}, "No hay credenciales que exportar."),
        ({"format": "csv", "entries": []}, "Formato de exportación no admitido."),
        ({"entries": []}, "Formato de exportación no admitido."),
        ({"format": "kdbx", "entries": []}, "La contraseña del archivo debe tener al menos 12 caracteres."),
        ({"format": "kdbx", "entries": [], "password": "once letras"},
         "La contraseña del archivo debe tener al menos 12 caracteres."),
        ({"format": "kdbx", "entries": [], "password": 123456789012345},
         "La contraseña del archivo debe tener al menos 12 caracteres."),
        ({"format": "kdbx", "entries": [], "password": FILE_PASSWORD, "cipher": "twofish"},
         "Cifrado de la base de datos de KeePass no admitido."),
        # No export in clear, whatever the request asks for.
        ({"format": "keepass_xml", "entries": [], "password": FILE_PASSWORD}, "Formato de exportación no admitido."),
        ({"format": "bitwarden_json", "entries": []}, "Formato de exportación no admitido."),
        ({"format": "bitwarden_protected", "entries": []},
         "La contraseña del archivo debe tener al menos 12 caracteres."),
        ({"format": "bitwarden_protected", "entries": [], "password": "once letras"},
         "La contraseña del archivo debe tener al menos 12 caracteres."),
        ({"format": "bitwarden_protected", "entries": [], "password": FILE_PASSWORD, "kdf": "scrypt"},
         "Derivación de clave de la exportación de Bitwarden no admitida."),
        # Twelve UTF-16 code units, as the program counts them.
        ({"format": "kdbx", "entries": [], "password": "🔑" * 6}, None),
        ({"format": "bitwarden_protected", "entries": [], "password": "🔑" * 6}, None),
    ],
)
def test_request_checks(request_members, error):
    reply = engine({"op": "vault_export", **request_members})
    if error is None:
        assert reply["ok"] is True
    else:
        assert reply == {"ok": False, "error": error}


def test_passkeys_without_usable_material_are_counted_not_written():
    broken = {**PASSKEY, "passkey": {**PASSKEY["passkey"], "privateKey": "*no*"}}
    other = {**PASSKEY, "passkey": {**PASSKEY["passkey"], "algorithm": -8}}
    reply, data = export("bitwarden_protected", [broken, other, RECORDS[2]])
    assert (reply["exported"], reply["skipped"]) == (1, {"passkeys": 2})
    assert [item["name"] for item in open_bitwarden(data)[0]["items"]] == ["Solo título"]
