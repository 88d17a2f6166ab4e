"""vault_import against files built to exhaust it: each is refused with its
own message, quickly, whatever its shape."""

import base64

import pytest

from importkit import record

import tools_import  # noqa: E402  (importkit puts the engine on the path)
import tools_import_bitwarden
import tools_import_csv
import tools_import_keepass

MiB = 1024 * 1024
KEEPASS_CSV = b'"Account","Login Name","Password","Web Site","Comments"\n'


def keepass(body):
    return b"<KeePassFile><Root><Group><Name>R</Name>" + body + b"</Group></Root></KeePassFile>"


def reference_bomb():
    """About 16 KB: five entries whose passwords name the previous one 90 times."""
    entries = []
    for i in range(5):
        value = "x" * 64 if i == 0 else ("{REF:P@I:%s}" % (i - 1).to_bytes(16, "big").hex()) * 90
        entries.append(
            f"<Entry><UUID>{base64.b64encode(i.to_bytes(16, 'big')).decode()}</UUID>"
            f"<String><Key>Title</Key><Value>t{i}</Value></String>"
            f"<String><Key>Password</Key><Value>{value}</Value></String></Entry>"
        )
    return keepass("".join(entries).encode())


HOSTILE = [
    pytest.param(reference_bomb, tools_import_keepass.REFERENCES, id="reference-bomb"),
    pytest.param(
        lambda: KEEPASS_CSV + b'"x","' + b"a" * (8 * MiB), tools_import_csv.DAMAGED, id="keepass1-csv-unclosed-quote"
    ),
    pytest.param(
        lambda: b'name,url,username,password\nA,https://a.es,u,"' + b"a" * (2 * MiB),
        tools_import_csv.FIELD_TOO_BIG,
        id="csv-unclosed-quote",
    ),
    pytest.param(
        lambda: KEEPASS_CSV + b'"x","' + b"a" * (MiB + 1) + b'","","",""\n',
        tools_import_csv.FIELD_TOO_BIG,
        id="keepass1-csv-huge-field",
    ),
    pytest.param(
        lambda: b"name,url,username,password\n" + b"\n" * (tools_import.MAX_ROWS + 1),
        tools_import_csv.TOO_MANY_ROWS,
        id="csv-blank-rows",
    ),
    pytest.param(
        lambda: KEEPASS_CSV + b"\n" * (tools_import.MAX_ROWS + 1), tools_import_csv.TOO_MANY_ROWS,
        id="keepass1-csv-blank-rows"
    ),
    pytest.param(
        lambda: b"<KeePassFile>" + b"<a/>" * tools_import_keepass.MAX_ELEMENTS + b"</KeePassFile>",
        tools_import_keepass.TOO_MANY_ELEMENTS,
        id="flat-xml",
    ),
    pytest.param(
        lambda: keepass(b"<Entry/>" * (tools_import.MAX_ITEMS + 1)), tools_import.TOO_MANY, id="xml-empty-entries"
    ),
    pytest.param(
        lambda: keepass(b"<Group/>" * tools_import.MAX_ITEMS), tools_import.TOO_MANY, id="xml-empty-groups"
    ),
    pytest.param(
        lambda: keepass(b"<Entry>" + b"<String><Key>k</Key><Value>v</Value></String>" * 10001 + b"</Entry>"),
        tools_import_keepass.TOO_MANY_STRINGS,
        id="xml-entry-with-endless-fields",
    ),
    pytest.param(
        lambda: keepass(b"<Entry><String><Key>Notes</Key><Value>" + b"n" * (MiB + 1) + b"</Value></String></Entry>"),
        tools_import_keepass.FIELD_TOO_BIG,
        id="xml-huge-field",
    ),
    pytest.param(
        lambda: b'{"items": [' + b"{}," * tools_import.MAX_ITEMS + b"{}]}", tools_import.TOO_MANY, id="json-empty-items"
    ),
    pytest.param(
        lambda: b'{"items": [' + b"{}," * tools_import_bitwarden.MAX_CONTAINERS + b"{}]}",
        tools_import.TOO_COMPLEX,
        id="json-endless-objects",
    ),
    pytest.param(lambda: b"[" * 200000 + b"]" * 200000, tools_import.TOO_COMPLEX, id="json-deep-nesting"),
]


@pytest.mark.parametrize("build,message", HOSTILE)
def test_hostile_export_refused(tmp_path, build, message):
    path = tmp_path / "export"
    path.write_bytes(build())
    reply = tools_import.run({"op": "vault_import", "input": str(path)})
    assert reply == {"ok": False, "error": message}


def test_fields_at_the_limit_still_import(tmp_path):
    notes = "n" * tools_import.MAX_FIELD
    path = tmp_path / "chrome.csv"
    path.write_text(f"name,url,username,password,note\nSitio,https://s.es,u,p,{notes}\n")
    reply = tools_import.run({"op": "vault_import", "input": str(path)})
    assert reply["entries"] == [record("Sitio", "u", "p", "https://s.es", notes)]


def test_references_within_budget_resolve(tmp_path):
    # Four levels of references, each naming the one below: resolved in full.
    entries = []
    for i in range(5):
        value = "clave" if i == 0 else "{REF:P@I:%s}" % (i - 1).to_bytes(16, "big").hex()
        entries.append(
            f"<Entry><UUID>{base64.b64encode(i.to_bytes(16, 'big')).decode()}</UUID>"
            f"<String><Key>Title</Key><Value>t{i}</Value></String>"
            f"<String><Key>Password</Key><Value>{value}</Value></String></Entry>"
        )
    path = tmp_path / "refs.xml"
    path.write_bytes(keepass("".join(entries).encode()))
    reply = tools_import.run({"op": "vault_import", "input": str(path)})
    assert [entry["password"] for entry in reply["entries"]] == ["clave"] * 5
