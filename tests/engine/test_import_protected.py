"""vault_import of files that need a password (KeePass 2 databases, protected
Bitwarden exports), and of Firefox's logins CSV."""

import json

import pytest

from importkit import FIXTURES, engine, hidden, record
from protectedkit import bitwarden_protected, deleted, kdbx31, keepassxc, pykeepass_database

import tools_import  # noqa: E402  (importkit puts the engine on the path)
import tools_import_bitwarden
import tools_import_kdbx

PASSWORD = "contraseña del archivo"
NEEDED = {"ok": False, "error": tools_import.PASSWORD_NEEDED, "passwordRequired": True}
WRONG = {"ok": False, "error": tools_import.WRONG_PASSWORD, "passwordRequired": True, "wrongPassword": True}
SECRET = "JBSWY3DPEHPK3PXP"

PLAIN_BITWARDEN = {
    "encrypted": False,
    "folders": [{"id": "f1", "name": "Trabajo"}],
    "items": [
        {"type": 1, "name": "Intranet", "folderId": "f1", "notes": "nota",
         "login": {"username": "pepe", "password": "p1", "totp": SECRET,
                   "uris": [{"uri": "https://intranet.es"}, {"uri": "https://sso.es"}]}},
        {"type": 3, "name": "Tarjeta"},
    ],
}
BITWARDEN_RECORDS = [
    record("Intranet", "pepe", "p1", "https://intranet.es", "nota", SECRET, urls=["https://sso.es"], folder="Trabajo")
]


def import_file(path, password=None, key_file=None):
    request = {"op": "vault_import", "input": str(path)}
    if password is not None:
        request["password"] = password
    if key_file is not None:
        request["keyFile"] = str(key_file)
    return tools_import.run(request)


@pytest.fixture(scope="module")
def databases(tmp_path_factory):
    """Each kind of database: (path, key file or None, expected records, attachments)."""
    folder = tmp_path_factory.mktemp("kdbx")
    key_file = folder / "clave.key"
    key_file.write_bytes(b"contenido del archivo de clave")
    (folder / "foto.png").write_bytes(b"\x89PNG adjunto")
    made = {}

    with_key = keepassxc(folder / "kxc-clave.kdbx", PASSWORD, key_file, [
        ("", "Correo", "ana", "c1", "https://correo.es", "se borra"),
        ("Trabajo", "VPN", "root", "v1", "https://vpn.es", "línea 1\nlínea 2"),
    ], attachment=("Trabajo/VPN", "foto.png", folder / "foto.png"))
    deleted(with_key, PASSWORD, key_file, "Correo")  # into the recycle bin, left out
    made["kdbx4-aes-keyfile"] = (with_key, key_file, [
        record("VPN", "root", "v1", "https://vpn.es", "línea 1\nlínea 2", folder="Trabajo")], 1)

    made["kdbx4-aes-password"] = (keepassxc(folder / "kxc.kdbx", PASSWORD, None, [
        ("", "Banco", "eva", "b1", "https://banco.es", "")]), None,
        [record("Banco", "eva", "b1", "https://banco.es")], 0)

    # A protected custom string stays hidden, never in the notes.
    made["kdbx4-chacha20"] = (pykeepass_database(folder / "chacha.kdbx", PASSWORD, "chacha20", [
        ("Tienda", "luis", "t1", "https://tienda.es",
         {"otp": f"otpauth://totp/Tienda?secret={SECRET}&digits=8", "KP2A_URL_1": "https://app.tienda.es", "PIN": "12",
          "Respuesta": "Rex"}),
    ], protected={"Respuesta"}), None, [record("Tienda", "luis", "t1", "https://tienda.es", "PIN: 12",
                                               f"otpauth://totp/Tienda?secret={SECRET}&digits=8",
                                               urls=["https://app.tienda.es"], fields=[hidden("Respuesta", "Rex")])], 0)

    made["kdbx31-aes"] = (kdbx31(folder / "v31.kdbx", PASSWORD, [("Foro", "yo", "f1", "https://foro.es")]), None,
                          [record("Foro", "yo", "f1", "https://foro.es")], 0)
    return made


@pytest.mark.parametrize("kind", ["kdbx4-aes-keyfile", "kdbx4-aes-password", "kdbx4-chacha20", "kdbx31-aes"])
def test_keepass_database_opens(databases, kind):
    path, key_file, entries, attachments = databases[kind]
    reply = import_file(path, PASSWORD, key_file)
    assert reply == {"ok": True, "provider": "KeePass", "entries": entries, "skipped": 0, "attachments": attachments}


@pytest.mark.parametrize(
    "kind,password,use_key,expected",
    [
        ("kdbx4-aes-password", None, False, NEEDED),
        ("kdbx4-aes-password", "", False, NEEDED),
        ("kdbx4-aes-password", "otra", False, WRONG),
        ("kdbx31-aes", "otra", False, WRONG),
        ("kdbx4-chacha20", "otra", False, WRONG),
        ("kdbx4-aes-keyfile", PASSWORD, False, WRONG),  # the key file is missing
    ],
)
def test_keepass_database_asks_for_its_password(databases, kind, password, use_key, expected):
    path, key_file, _, _ = databases[kind]
    assert import_file(path, password, key_file if use_key else None) == expected


def test_keepass_key_file_unreadable(databases, tmp_path):
    path = databases["kdbx4-aes-keyfile"][0]
    assert import_file(path, PASSWORD, tmp_path / "no-existe.key") == {"ok": False, "error": tools_import_kdbx.KEY_FILE}


def test_damaged_keepass_database(databases, tmp_path):
    data = bytearray(databases["kdbx4-aes-password"][0].read_bytes())
    data[len(data) // 2] ^= 0x40
    path = tmp_path / "dañada.kdbx"
    path.write_bytes(bytes(data))
    assert import_file(path, PASSWORD) == {"ok": False, "error": tools_import_kdbx.DAMAGED}


@pytest.mark.parametrize(
    "kind,before,after",
    [
        ("kdbx31-aes", b"\x06\x08\x00" + (1000).to_bytes(8, "little"),
         b"\x06\x08\x00" + (2 * 10**9).to_bytes(8, "little")),
        ("kdbx4-chacha20", b"M\x08\x00\x00\x00" + (64 << 20).to_bytes(8, "little"),
         b"M\x08\x00\x00\x00" + (8 << 30).to_bytes(8, "little")),
        ("kdbx4-chacha20", b"I\x08\x00\x00\x00" + (2).to_bytes(8, "little"),
         b"I\x08\x00\x00\x00" + (10**6).to_bytes(8, "little")),
    ],
    ids=["aes-rounds", "argon2-memory", "argon2-passes"],
)
def test_keepass_cost_refused_before_deriving(databases, tmp_path, kind, before, after):
    data = databases[kind][0].read_bytes()
    assert data.count(before) == 1
    path = tmp_path / "costosa.kdbx"
    path.write_bytes(data.replace(before, after))
    assert import_file(path, PASSWORD) == {"ok": False, "error": tools_import_kdbx.COST}


def test_engine_script_passes_password_and_key_file(databases):
    path, key_file, entries, _ = databases["kdbx4-aes-keyfile"]
    reply = engine({"op": "vault_import", "input": str(path), "password": PASSWORD, "keyFile": str(key_file)})
    assert reply["entries"] == entries


@pytest.mark.parametrize(
    "options",
    [{"kdf": "pbkdf2", "iterations": 5000}, {"kdf": "pbkdf2"}, {"kdf": "argon2id", "iterations": 2, "memory": 16}],
    ids=["pbkdf2-5000", "pbkdf2-default", "argon2id"],
)
def test_protected_bitwarden_export(tmp_path, options):
    path = tmp_path / "bitwarden.json"
    path.write_text(bitwarden_protected(PLAIN_BITWARDEN, PASSWORD, **options))
    assert import_file(path, PASSWORD) == {"ok": True, "provider": "Bitwarden", "entries": BITWARDEN_RECORDS,
                                           "skipped": 1}
    assert import_file(path) == NEEDED
    assert import_file(path, PASSWORD + "x") == WRONG


def altered(text):
    document = json.loads(text)
    iv, cipher, mac = document["data"][2:].split("|")
    document["data"] = "2." + "|".join((iv, cipher[:-4] + ("AAA=" if cipher[-4:] != "AAA=" else "BBB="), mac))
    return json.dumps(document)


def costly(text):
    document = json.loads(text)
    document["kdfIterations"] = 10**9
    return json.dumps(document)


@pytest.mark.parametrize(
    "content,message",
    [
        (lambda: bitwarden_protected(PLAIN_BITWARDEN, PASSWORD, iterations=5000) and altered(
            bitwarden_protected(PLAIN_BITWARDEN, PASSWORD, iterations=5000)), tools_import_bitwarden.PROTECTED_DAMAGED),
        (lambda: costly(bitwarden_protected(PLAIN_BITWARDEN, PASSWORD, iterations=5000)), tools_import_bitwarden.COST),
        (lambda: (FIXTURES / "bitwarden_encrypted.json").read_text(), tools_import_bitwarden.PROTECTED_DAMAGED),
        (lambda: json.dumps({"encrypted": True, "encKeyValidation_DO_NOT_EDIT": "2.AAAA|AAAA|AAAA",
                             "items": [{"type": 1, "name": "2.AAAA|AAAA|AAAA"}]}), tools_import_bitwarden.ENCRYPTED),
    ],
    ids=["altered-data", "cost-out-of-range", "malformed-strings", "account-key-export"],
)
def test_protected_bitwarden_refusals(tmp_path, content, message):
    path = tmp_path / "bitwarden.json"
    path.write_text(content())
    assert import_file(path, PASSWORD) == {"ok": False, "error": message}


def test_firefox_logins_csv(tmp_path):
    path = tmp_path / "logins.csv"
    path.write_bytes(
        b'"url","username","password","httpRealm","formActionOrigin","guid","timeCreated","timeLastUsed",'
        b'"timePasswordChanged"\r\n'
        b'"https://www.Ejemplo.es:8443","ana","p,1",,"https://www.ejemplo.es","{a1}","1","2","3"\r\n'
        b'"https://correo.es","","p2","Zona",,"{a2}","1","2","3"\r\n'
        b'"","nadie","p3",,,"{a3}","1","2","3"\r\n'
    )
    assert import_file(path) == {
        "ok": True,
        "provider": "Firefox",
        "entries": [record("www.ejemplo.es", "ana", "p,1", "https://www.Ejemplo.es:8443"),
                    record("correo.es", "", "p2", "https://correo.es")],
        "skipped": 1,
    }


@pytest.mark.parametrize("rounds,chunk", [(0, 1 << 20), (1, 1 << 20), (60000, 1 << 20), (60000, 7)])
def test_fast_aes_kdf_matches_pykeepass(rounds, chunk):
    import os

    from pykeepass.kdbx_parsing.common import aes_kdf

    key, composite = os.urandom(32), os.urandom(32)
    assert tools_import_kdbx._aes_kdf(key, rounds, composite, chunk) == aes_kdf(key, rounds, composite)


def test_database_without_credentials_opens_without_asking(tmp_path):
    path = pykeepass_database(tmp_path / "abierta.kdbx", None, "aes256", [("Nota", "u", "p", "", {})])
    assert import_file(path)["entries"] == [record("Nota", "u", "p")]
