"""vault_import: every supported export, its awkward cases, and the refusals."""

import hashlib
import os

import pytest

from importkit import FIXTURES, engine, hidden, record

import tools_import  # noqa: E402  (importkit puts the engine on the path)

KEPT = "Clave TOTP no importada:"

EXPECTED = {
    "chrome.csv": (
        "Chrome",
        [
            record("Ejemplo", "ana", "pa,ss", "https://ejemplo.es/login"),
            record("correo", "bob@ejemplo.org", 'p"q', "https://mail.ejemplo.org", "línea 1\nlínea 2, con coma"),
            record("www.banco.es", "carla", "secreto", "https://www.Banco.es/entrar"),
            record("Tienda", "eva", "", "https://tienda.es"),
            record("Ejemplo", "ana", "pa,ss", "https://ejemplo.es/login"),
            record("com.ejemplo.app", "fer", "app-clave", "android://Zm9v@com.ejemplo.app/"),
        ],
        1,
    ),
    "keepass.xml": (
        "KeePass",
        [
            record(
                "Correo",
                "ana@ejemplo.es",
                'k<p&"1 ',
                "https://mail.ejemplo.es",
                "Primera línea\nsegunda línea, con coma\n\nPregunta: Perro",
                "otpauth://totp/Correo:ana?secret=JBSWY3DPEHPK3PXP&issuer=Correo",
                urls=["https://webmail.ejemplo.es"],
                # A string protected in memory is kept hidden, never in the notes.
                fields=[hidden("Respuesta", "Rex")],
            ),
            # Field references resolve to the entry they name.
            record("www.banco.es", "ana@ejemplo.es", 'k<p&"1 ', "https://WWW.Banco.es/entrar"),
            record(
                "VPN",
                "root",
                "vpn-clave",
                "https://vpn.ejemplo.es",
                totp="otpauth://totp/VPN?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA"
                "&algorithm=SHA256&digits=8&period=60",
                folder="Trabajo/Servidores",
            ),
            # A refused code's protected seed stays hidden; the notes name it.
            record(
                "Juegos",
                "jugador",
                "j",
                notes=f"TOTP Settings: 30;S\n\n{KEPT} TOTP Seed, TOTP Settings",
                folder="Trabajo/Servidores",
                fields=[hidden("TOTP Seed", "JBSWY3DPEHPK3PXP")],
            ),
            record(
                "Correo",
                "ana@ejemplo.es",
                "otra",
                notes=f"{KEPT} otpauth://hotp/Correo?secret=JBSWY3DPEHPK3PXP&counter=1",
            ),
        ],
        1,
    ),
    "keepass1.csv": (
        "KeePass",
        [
            record("Router", "admin", 'a"b\\c', "http://192.168.1.1", 'Primera\nsegunda, con "comillas"'),
            record("Foro", "yo", 'x"y', "https://foro.es"),
        ],
        1,
    ),
    "keepassxc.csv": (
        "KeePass",
        [
            record(
                "Banco",
                "ana",
                "b,1",
                "https://banco.es",
                totp="otpauth://totp/Banco:ana?secret=JBSWY3DPEHPK3PXP&period=30&digits=6&issuer=Banco",
            ),
            record(
                "Juego",
                "j",
                "j2",
                notes=f'nota "citada"\n\n{KEPT} otpauth://totp/Juego?secret=JBSWY3DPEHPK3PX&digits=6',
                folder="Personal/Juegos",
            ),
            record("tienda.es", "k", "k2", "tienda.es/login", folder="Personal"),
            record("Corto", "c"),
        ],
        0,
    ),
    "bitwarden.csv": (
        "Bitwarden",
        [
            record(
                "Intranet",
                "pepe",
                "p,1",
                "https://intranet.ejemplo.es",
                "nota de\ndos líneas\n\nPIN: 1234\nPista: azul",
                "JBSWY3DPEHPK3PXP",
                urls=["https://sso.ejemplo.es"],
                folder="Trabajo",
            ),
            record("Alarma", notes="Código 4321"),
            record("www.tienda.es", "luis", "t1", "https://www.tienda.es/", f"{KEPT} steam://ABCDE"),
        ],
        2,
    ),
    "bitwarden.json": (
        "Bitwarden",
        [
            record(
                "Banco Uno",
                "ana",
                'b1 "x"',
                "https://banco-uno.es/login",
                "Cuenta nómina\n\nAviso: true",
                "otpauth://totp/Banco:ana?secret=JBSWY3DPEHPK3PXP&algorithm=SHA1&digits=6&period=30",
                urls=["https://app.banco-uno.es"],
                folder="Finanzas/Bancos",
                # A hidden field (type 1) stays hidden, never in the notes.
                fields=[hidden("PIN", "9876")],
            ),
            record("www.tienda.es", "luis", "t1", "https://www.Tienda.es/cuenta", f"{KEPT} steam://ABCDEFGH"),
            record("Código alarma", notes="1234\nzona 2"),
            # Duplicates stay; a bare key is kept as the export wrote it.
            record(
                "Banco Uno",
                "ana",
                'b1 "x"',
                "https://banco-uno.es/login",
                totp="jbsw y3dp ehpk 3pxp",
                folder="Finanzas/Bancos",
            ),
        ],
        3,
    ),
}


def run_import(path):
    return tools_import.run({"op": "vault_import", "input": str(path)})


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest(), path.stat().st_mtime_ns


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_fixture_gives_exact_records(name):
    path = FIXTURES / name
    before = digest(path)
    provider, entries, skipped = EXPECTED[name]
    assert run_import(path) == {"ok": True, "provider": provider, "entries": entries, "skipped": skipped}
    assert digest(path) == before


def test_engine_script_answers_import():
    reply = engine({"op": "vault_import", "input": str(FIXTURES / "bitwarden.json")})
    assert reply == run_import(FIXTURES / "bitwarden.json")


VARIANTS = [
    pytest.param(
        b"name,url,username,password\nSitio,https://sitio.es,u,p\n",
        "Chrome",
        [record("Sitio", "u", "p", "https://sitio.es")],
        id="chrome-without-note-column",
    ),
    pytest.param(
        " Username ,PASSWORD,url,NAME\r\nu,p,https://x.es,X\r\n".encode(),
        "Chrome",
        [record("X", "u", "p", "https://x.es")],
        id="headers-any-case-and-order",
    ),
    pytest.param(
        '"Title","User Name","Password","URL","Notes"\n"Web","u","p","https://w.es","n"\n'.encode("utf-16"),
        "KeePass",
        [record("Web", "u", "p", "https://w.es", "n")],
        id="keepass-utf16-with-bom",
    ),
    pytest.param(
        b'\xef\xbb\xbf<?xml version="1.0" encoding="utf-8"?><KeePassFile><Root><Group><Name>R</Name>'
        b"<Entry><String><Key>Title</Key><Value>Solo</Value></String></Entry></Group></Root></KeePassFile>",
        "KeePass",
        [record("Solo")],
        id="keepass-xml-with-bom-and-no-meta",
    ),
    pytest.param(
        b'<KeePassFile><Root><Group><Name>R</Name><Entry><String><Key>Title</Key><Value>T</Value></String>'
        b"<String><Key>otp</Key><Value>key=JBSWY3DPEHPK3PXP&amp;step=60&amp;size=8&amp;otpHashMode=Sha512</Value>"
        b"</String></Entry></Group></Root></KeePassFile>",
        "KeePass",
        [record("T", totp="otpauth://totp/T?secret=JBSWY3DPEHPK3PXP&algorithm=SHA512&digits=8&period=60")],
        id="keepass-plugin-otp-settings",
    ),
    pytest.param(
        b'<KeePassFile><Root><Group><Name>R</Name><Entry><String><Key>Title</Key><Value>T</Value></String>'
        b"<String><Key>TimeOtp-Secret</Key><Value>12345678901234567890</Value></String>"
        b"<String><Key>TimeOtp-Length</Key><Value>7</Value></String></Entry></Group></Root></KeePassFile>",
        "KeePass",
        [record("T", notes=f"{KEPT}\nTimeOtp-Secret: 12345678901234567890\nTimeOtp-Length: 7")],
        id="keepass-bad-length-kept-in-notes",
    ),
    pytest.param(
        b'<KeePassFile><Root><Group><Name>R</Name><Entry><String><Key>Title</Key><Value>T</Value></String>'
        b"<String><Key>TimeOtp-Secret</Key><Value>12345678901234567890</Value></String>"
        b"</Entry></Group></Root></KeePassFile>",
        "KeePass",
        [record("T", totp="GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ")],
        id="keepass-utf8-secret-as-base32",
    ),
    pytest.param(
        b'"Group","Title","Username","Password","URL","Notes","TOTP"\n'
        b'"Root","Steam","s","p","","","otpauth://totp/Steam:s?secret=JBSWY3DPEHPK3PXP&issuer=Steam&encoder=steam"\n',
        "KeePass",
        [record("Steam", "s", "p",
                notes=f"{KEPT} otpauth://totp/Steam:s?secret=JBSWY3DPEHPK3PXP&issuer=Steam&encoder=steam")],
        id="steam-codes-kept-in-notes",
    ),
    pytest.param(
        b'{"items": [{"type": 1, "name": "Tab", "login": {"totp": '
        b'"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=SHA\\t256"}}]}',
        "Bitwarden",
        [record("Tab", notes=f"{KEPT} otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=SHA\t256")],
        id="tab-inside-address-kept-in-notes",
    ),
    pytest.param(
        b'{"encrypted": false, "collections": [{"id": "c1", "name": "Equipo"}], "items": ['
        b'{"type": 1, "name": "Compartida", "collectionIds": ["c1"], "login": {"username": "u",'
        b' "password": "p", "uris": [{"uri": "https://e.es"}]}}, {"type": 5, "name": "Clave SSH"}]}',
        "Bitwarden",
        [record("Compartida", "u", "p", "https://e.es", folder="Equipo")],
        id="bitwarden-organisation-export",
    ),
]


@pytest.mark.parametrize("content,provider,entries", VARIANTS)
def test_variants(tmp_path, content, provider, entries):
    path = tmp_path / "export.dat"
    path.write_bytes(content)
    reply = run_import(path)
    assert reply["ok"] is True, reply
    assert (reply["provider"], reply["entries"]) == (provider, entries)


LAUGHS = (
    b'<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
    b'<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">'
    b'<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">]>'
    b"<KeePassFile><Root><Group><Entry><String><Key>Title</Key><Value>&lol3;</Value></String>"
    b"</Entry></Group></Root></KeePassFile>"
)

REFUSALS = [
    pytest.param(b"", tools_import.EMPTY, id="empty"),
    pytest.param(b"\xef\xbb\xbf \r\n", tools_import.EMPTY, id="only-bom-and-blanks"),
    pytest.param(b"Hola, esto no es una exportacion\nde nada\n", tools_import.UNKNOWN, id="unknown-text"),
    pytest.param(b'{"logins": []}', tools_import.UNKNOWN, id="unknown-json"),
    pytest.param(b"[1, 2]", tools_import.UNKNOWN, id="json-array"),
    pytest.param(b"<html><body/></html>", tools_import.UNKNOWN, id="unknown-xml"),
    pytest.param(b"\x89PNG\r\n\x1a\n\x00\xff\xfe", tools_import.NOT_UTF8, id="binary"),
    pytest.param(b"\x03\xd9\xa2\x9a\x65\xfb\x4b\xb5" + bytes(64), tools_import.KEEPASS_DATABASE, id="keepass1-kdb"),
    pytest.param(LAUGHS, "La exportación XML contiene declaraciones", id="billion-laughs"),
    pytest.param(
        b'<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><KeePassFile>&e;</KeePassFile>',
        "La exportación XML contiene declaraciones",
        id="external-entity",
    ),
    pytest.param(
        b"<KeePassFile><Root><Group><Entry><String><Key>Password</Key>"
        b'<Value Protected="True">q2x1bA==</Value></String></Entry></Group></Root></KeePassFile>',
        "La exportación de KeePass contiene valores cifrados",
        id="keepass-stream-protected-value",
    ),
    pytest.param(b"<KeePassFile><Root><Group>", "La exportación XML está dañada", id="truncated-xml"),
    pytest.param(b'{"items": [', "La exportación JSON está dañada", id="truncated-json"),
    pytest.param(
        b'name,url,username,password\nA,https://a.es,u,"sin cerrar\n',
        "La exportación CSV está dañada",
        id="unclosed-quote",
    ),
    pytest.param(
        b'{"encrypted": true, "encKeyValidation_DO_NOT_EDIT": "2.x|y|z", "items": []}',
        "La exportación de Bitwarden está cifrada con la clave de la cuenta",
        id="bitwarden-account-key",
    ),
]


@pytest.mark.parametrize("content,message", REFUSALS)
def test_refused_with_message(tmp_path, content, message):
    path = tmp_path / "export.csv"
    path.write_bytes(content)
    reply = run_import(path)
    assert reply["ok"] is False
    assert reply["error"].startswith(message)
    assert "entries" not in reply


def test_oversized_file_refused_without_reading(tmp_path):
    path = tmp_path / "huge.json"
    with open(path, "wb") as sparse:
        sparse.truncate(16 * 1024**3)  # sixteen GiB of holes: reading it would not finish
    assert run_import(path) == {"ok": False, "error": tools_import.TOO_BIG}


def test_limit_is_just_above_64_mib(tmp_path):
    path = tmp_path / "big.csv"
    with open(path, "wb") as sparse:
        sparse.truncate(tools_import.MAX_EXPORT_BYTES + 1)
    assert run_import(path)["error"] == tools_import.TOO_BIG


@pytest.mark.parametrize(
    "request_",
    [{}, {"input": ""}, {"input": 7}, {"input": ["a"]}, {"input": "a\0b"}],
    ids=["missing", "empty", "number", "list", "nul"],
)
def test_no_input_path(request_):
    assert tools_import.run({"op": "vault_import", **request_}) == {"ok": False, "error": tools_import.NO_INPUT}


def test_unreadable_paths(tmp_path):
    fifo = tmp_path / "fifo.csv"
    os.mkfifo(fifo)
    for path in (tmp_path / "missing.csv", tmp_path, fifo):
        assert run_import(path) == {"ok": False, "error": tools_import.UNREADABLE}


def test_large_export_stays_in_one_piece(tmp_path):
    rows = "".join(f"Sitio {n},https://s{n}.es,u{n},p{n}\n" for n in range(10000))
    path = tmp_path / "chrome.csv"
    path.write_text("name,url,username,password\n" + rows)
    reply = run_import(path)
    assert len(reply["entries"]) == 10000
    assert reply["entries"][-1] == record("Sitio 9999", "u9999", "p9999", "https://s9999.es")
