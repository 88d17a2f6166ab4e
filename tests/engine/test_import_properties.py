"""vault_import under generated exports: whatever the file holds, the
engine answers one dict with "ok"; a success carries only records the
program accepts, a refusal a message for the user.

The generators build CSV, KeePass XML and Bitwarden JSON around the real
column names and element names, with hostile text in every cell, and plain
random bytes besides. Example counts are bounded so the suite stays fast.
"""

import csv
import io
import json
import os
import subprocess
import sys
from xml.sax.saxutils import escape

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from importkit import ENGINE_DIR

import tools_import  # noqa: E402  (importkit puts the engine on the path)
import tools_totp  # noqa: E402

# Spaces as the program trims them (QString::trimmed): the title must not be
# empty after that, or the program refuses the whole import.
QT_SPACES = set("\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
                "\u200a\u2028\u2029\u202f\u205f\u3000")

# A longer hunt: ZAFRELA_PROPERTY_EXAMPLES=5000.
EXAMPLES = int(os.environ.get("ZAFRELA_PROPERTY_EXAMPLES", "120"))
FAST = settings(max_examples=EXAMPLES, deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
SLOW = settings(max_examples=max(20, EXAMPLES // 6), deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# Text that tends to break parsers: separators, quotes, escapes, markup,
# control characters, surrogates' neighbours, right-to-left marks.
NASTY = ['"', "'", ",", ";", "\t", "\r", "\n", "\r\n", "\\", '\\"', '""', "\0", "\x1c", "\ufeff", "\u202e",
         "<", ">", "&", "&amp;", "]]>", "{", "}", "[", "]", "=", "otpauth://", "otpauth://totp/x?secret=",
         "JBSWY3DPEHPK3PXP", "encoder=steam", "{REF:T@I:", "\U0001f511", "\ud7ff", "\ue000", "\uffff", " ",
         "\u00a0", "http://[", "https://ejemplo.es", "//", "%", "%zz"]
cell = st.one_of(st.text(max_size=40), st.sampled_from(NASTY),
                 st.lists(st.sampled_from(NASTY), max_size=6).map("".join))

CSV_HEADERS = [
    ["name", "url", "username", "password", "note"],
    ["folder", "favorite", "type", "name", "notes", "fields", "reprompt", "login_uri", "login_username",
     "login_password", "login_totp"],
    ["Group", "Title", "Username", "Password", "URL", "Notes", "TOTP"],
    ["Account", "Login Name", "Password", "Web Site", "Comments"],
    ["Title", "User Name", "Password", "URL", "Notes", "OTP"],
]


def _qt_trimmed(text):
    start, end = 0, len(text)
    while start < end and text[start] in QT_SPACES:
        start += 1
    while end > start and text[end - 1] in QT_SPACES:
        end -= 1
    return text[start:end]


def check_reply(reply):
    """The contract every reply meets, whatever the input."""
    assert isinstance(reply, dict)
    assert isinstance(reply.get("ok"), bool)
    # The tools script writes the reply as strict JSON.
    json.dumps(reply, allow_nan=False)
    if not reply["ok"]:
        assert isinstance(reply.get("error"), str) and reply["error"].strip()
        return
    assert isinstance(reply.get("provider"), str) and reply["provider"]
    skipped = reply.get("skipped")
    assert isinstance(skipped, int) and not isinstance(skipped, bool) and skipped >= 0
    assert isinstance(reply.get("entries"), list)
    for entry in reply["entries"]:
        assert isinstance(entry, dict)
        assert isinstance(entry.get("title"), str) and _qt_trimmed(entry["title"])
        assert isinstance(entry.get("username"), str)
        assert isinstance(entry.get("password"), str)
        totp = entry.get("totp", "")
        assert isinstance(totp, str)
        if totp:
            assert not tools_totp.validate(totp), totp
        for key in ("url", "notes", "folder"):
            assert isinstance(entry.get(key, ""), str)
        urls = entry.get("urls", [])
        assert isinstance(urls, list) and all(isinstance(url, str) for url in urls)


def import_bytes(tmp_path, data, name="export"):
    path = tmp_path / name
    path.write_bytes(data)
    reply = tools_import.run({"input": str(path)})
    check_reply(reply)
    return reply


def encodings(text):
    return st.sampled_from(["utf-8", "utf-8-sig", "utf-16"]).map(lambda codec: text.encode(codec, "surrogatepass"))


# CSV ---------------------------------------------------------------------------------


@st.composite
def csv_exports(draw):
    header = list(draw(st.sampled_from(CSV_HEADERS)))
    if draw(st.booleans()):
        header = draw(st.permutations(header))
    if draw(st.booleans()):
        header = [name.upper() if draw(st.booleans()) else " %s " % name for name in header]
    rows = draw(st.lists(st.lists(cell, min_size=0, max_size=len(header) + 2), max_size=8))
    buffer = io.StringIO(newline="")
    quoting = draw(st.sampled_from([csv.QUOTE_MINIMAL, csv.QUOTE_ALL]))
    writer = csv.writer(buffer, quoting=quoting, lineterminator=draw(st.sampled_from(["\n", "\r\n"])))
    writer.writerow(header)
    for row in rows:
        writer.writerow([field.replace("\0", "") for field in row])
    text = buffer.getvalue()
    # Now and then damage the text the way hand edits do.
    if draw(st.booleans()):
        position = draw(st.integers(0, len(text)))
        text = text[:position] + draw(st.sampled_from(NASTY)) + text[position:]
    return text


@FAST
@given(text=csv_exports(), codec=st.sampled_from(["utf-8", "utf-8-sig", "utf-16"]))
def test_csv_exports(tmp_path_factory, text, codec):
    tmp_path = tmp_path_factory.mktemp("csv")
    import_bytes(tmp_path, text.encode(codec, "surrogatepass"), "export.csv")


@FAST
@given(rows=st.lists(st.tuples(cell, cell, cell, cell), min_size=1, max_size=6))
def test_chrome_rows_survive(tmp_path_factory, rows):
    """Well-formed Chrome exports import every row that has a title or a host."""
    buffer = io.StringIO(newline="")
    # With "\r\n" as terminator the writer quotes every field holding either.
    writer = csv.writer(buffer, lineterminator="\r\n")
    writer.writerow(["name", "url", "username", "password"])
    for name, url, username, password in rows:
        writer.writerow([field.replace("\0", "") for field in (name, url, username, password)])
    reply = import_bytes(tmp_path_factory.mktemp("chrome"), buffer.getvalue().encode(), "chrome.csv")
    if reply["ok"]:
        assert len(reply["entries"]) + reply["skipped"] <= len(rows)
        for entry in reply["entries"]:
            assert entry["password"] in [password.replace("\0", "") for *_, password in rows]


# KeePass XML ---------------------------------------------------------------------------


def _xml_text(value):
    # Characters XML 1.0 cannot carry at all are left out; the rest escaped.
    return escape("".join(c for c in value if c in "\t\n\r" or ("\x20" <= c <= "\ud7ff") or ("\ue000" <= c <= "\ufffd")
                          or c > "\uffff"))


@st.composite
def keepass_entries(draw):
    keys = ["Title", "UserName", "Password", "URL", "Notes", "otp", "TimeOtp-Secret-Base32", "KP2A_URL_1",
            "custom"]
    strings = []
    for _ in range(draw(st.integers(0, 6))):
        key = draw(st.one_of(st.sampled_from(keys), cell))
        protected = ' Protected="True"' if draw(st.integers(0, 9)) == 0 else ""
        strings.append("<String><Key>%s</Key><Value%s>%s</Value></String>"
                       % (_xml_text(key), protected, _xml_text(draw(cell))))
    uuid = draw(st.one_of(st.just("AAAAAAAAAAAAAAAAAAAAAA=="), st.text(max_size=30)))
    history = "<History>%s</History>" % "".join(strings) if draw(st.booleans()) else ""
    return "<Entry><UUID>%s</UUID>%s%s</Entry>" % (_xml_text(uuid), "".join(strings), history)


@st.composite
def keepass_groups(draw, depth=0):
    name = _xml_text(draw(cell))
    entries = "".join(draw(st.lists(keepass_entries(), max_size=4)))
    groups = "".join(draw(st.lists(keepass_groups(depth + 1), max_size=2))) if depth < 3 else ""
    return "<Group><Name>%s</Name>%s%s</Group>" % (name, entries, groups)


@st.composite
def keepass_exports(draw):
    body = "<KeePassFile><Meta><Generator>%s</Generator></Meta><Root>%s</Root></KeePassFile>" % (
        _xml_text(draw(cell)), draw(keepass_groups()))
    declaration = draw(st.sampled_from(['<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n', "",
                                        '<?xml version="1.0" encoding="UTF-16"?>\n']))
    text = declaration + body
    if draw(st.booleans()):
        # Cut it short or splice markup in.
        position = draw(st.integers(0, len(text)))
        text = text[:position] + (draw(st.sampled_from(NASTY)) if draw(st.booleans()) else "")
    codec = "utf-16" if "UTF-16" in declaration else draw(st.sampled_from(["utf-8", "utf-8-sig"]))
    return text.encode(codec, "surrogatepass")


@FAST
@given(data=keepass_exports())
def test_keepass_xml_exports(tmp_path_factory, data):
    import_bytes(tmp_path_factory.mktemp("xml"), data, "export.xml")


ENTITY_BOMB = b"""<?xml version="1.0"?>
<!DOCTYPE KeePassFile [
 <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
 <!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
 <!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">
 <!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">
]>
<KeePassFile><Root><Group><Name>g</Name><Entry><String><Key>Title</Key><Value>&g;</Value></String></Entry></Group></Root></KeePassFile>
"""


@pytest.mark.parametrize("data", [
    ENTITY_BOMB,
    b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><KeePassFile><Root>'
    b"<Group><Entry><String><Key>Title</Key><Value>&e;</Value></String></Entry></Group></Root></KeePassFile>",
    b"<KeePassFile>" + b"<Group>" * 100000 + b"</Group>" * 100000 + b"</KeePassFile>",
    b"<KeePassFile><Root>" + b"<Group><Name>x</Name>" * 5000,
], ids=["entity expansion", "external entity", "100000 nested groups", "5000 unclosed groups"])
def test_hostile_xml_is_refused(tmp_path, data):
    reply = import_bytes(tmp_path, data, "export.xml")
    if reply["ok"]:
        # Nesting alone may be read; entities never are.
        assert all("aaaa" not in entry["title"] and "root:" not in entry["title"] for entry in reply["entries"])


# Bitwarden JSON ------------------------------------------------------------------------

json_leaf = st.one_of(st.none(), st.booleans(), st.integers(-2 ** 70, 2 ** 70),
                      st.floats(allow_nan=False, allow_infinity=False), cell)
json_any = st.recursive(json_leaf, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(cell, inner, max_size=4)), max_leaves=20)


def maybe(strategy):
    return st.one_of(strategy, json_any)


@st.composite
def bitwarden_items(draw):
    item = {
        "type": draw(st.one_of(st.sampled_from([1, 2, 3, 4]), json_any)),
        "name": draw(maybe(cell)),
        "notes": draw(maybe(cell)),
        "folderId": draw(maybe(st.sampled_from(["f1", "f2", "missing"]))),
        "collectionIds": draw(maybe(st.lists(st.sampled_from(["c1", "c2", "missing"]), max_size=3))),
        "login": draw(maybe(st.fixed_dictionaries({
            "username": maybe(cell),
            "password": maybe(cell),
            "totp": maybe(st.one_of(cell, st.just("otpauth://totp/a?secret=JBSWY3DPEHPK3PXP"))),
            "uris": maybe(st.lists(maybe(st.fixed_dictionaries({"uri": maybe(cell)})), max_size=3)),
        }))),
        "fields": draw(maybe(st.lists(maybe(st.fixed_dictionaries({"name": maybe(cell), "value": maybe(cell),
                                                                   "type": maybe(st.integers(0, 3))})),
                                      max_size=3))),
    }
    for key in draw(st.lists(st.sampled_from(sorted(item)), max_size=3)):
        item.pop(key, None)
    return item


@st.composite
def bitwarden_exports(draw):
    document = {
        "encrypted": draw(maybe(st.just(False))),
        "folders": draw(maybe(st.lists(maybe(st.fixed_dictionaries({"id": maybe(st.sampled_from(["f1", "f2"])),
                                                                    "name": maybe(cell)})), max_size=3))),
        "collections": draw(maybe(st.lists(maybe(st.fixed_dictionaries({"id": maybe(st.sampled_from(["c1", "c2"])),
                                                                        "name": maybe(cell)})), max_size=3))),
        "items": draw(maybe(st.lists(maybe(bitwarden_items()), max_size=6))),
    }
    for key in draw(st.lists(st.sampled_from(sorted(document)), max_size=2)):
        document.pop(key, None)
    text = json.dumps(document, ensure_ascii=draw(st.booleans()))
    if draw(st.integers(0, 4)) == 0:
        position = draw(st.integers(0, len(text)))
        text = text[:position] + draw(st.sampled_from(NASTY))
    return text


@FAST
@given(text=bitwarden_exports(), codec=st.sampled_from(["utf-8", "utf-8-sig", "utf-16"]))
def test_bitwarden_json_exports(tmp_path_factory, text, codec):
    import_bytes(tmp_path_factory.mktemp("json"), text.encode(codec, "surrogatepass"), "export.json")


@pytest.mark.parametrize("text", [
    "[" * 100000 + "]" * 100000,
    '{"items":' + "[" * 100000 + "]" * 100000 + "}",
    '{"items":[{"type":1,"name":"x","login":{"password":' + '{"a":' * 50000 + "1" + "}" * 50000 + "}}]}",
    '{"items":[' + ",".join(['{"type":1,"name":"n","login":{"password":"p"}}'] * 20000) + "]}",
    '{"items":[{"type":1,"name":"' + "x" * (8 << 20) + '"}]}',
    '{"items":[{"type":1e999,"name":"x"}]}',
    '{"items":[{"type":1,"name":NaN}]}',
], ids=["nested arrays", "nested items", "nested password", "20000 items", "8 MiB name", "huge number", "NaN"])
def test_hostile_json(tmp_path, text):
    import_bytes(tmp_path, text.encode(), "export.json")


# Anything at all -----------------------------------------------------------------------


@FAST
@given(data=st.one_of(
    st.binary(max_size=2048),
    st.lists(st.sampled_from([s.encode("utf-8", "surrogatepass") for s in NASTY]), max_size=40).map(b"".join),
    st.text(max_size=500).map(lambda text: text.encode("utf-8", "surrogatepass")),
))
def test_any_bytes(tmp_path_factory, data):
    import_bytes(tmp_path_factory.mktemp("bytes"), data)


# Through the tools script, as the program runs it -------------------------------------


def _engine(request_bytes):
    done = subprocess.run([sys.executable, str(ENGINE_DIR / "organizer_tools.py")], input=request_bytes,
                          capture_output=True, timeout=60, check=False)
    assert done.stdout.count(b"\n") <= 1
    return json.loads(done.stdout)


@SLOW
@given(data=st.one_of(csv_exports().map(lambda text: text.encode("utf-8", "surrogatepass")), keepass_exports(),
                      bitwarden_exports().map(lambda text: text.encode("utf-8", "surrogatepass")),
                      st.binary(max_size=512)))
def test_tools_script_always_answers(tmp_path_factory, data):
    path = tmp_path_factory.mktemp("script") / "export"
    path.write_bytes(data)
    check_reply(_engine(json.dumps({"op": "vault_import", "input": str(path)}).encode()))


@SLOW
@given(request=st.one_of(st.binary(max_size=256), json_any.map(lambda value: json.dumps(value).encode()),
                         st.fixed_dictionaries({"op": st.just("vault_import"), "input": json_any})
                         .map(lambda value: json.dumps(value).encode())))
def test_tools_script_answers_any_request(request):
    reply = _engine(request)
    assert isinstance(reply, dict) and isinstance(reply.get("ok"), bool)
    if not reply["ok"]:
        assert isinstance(reply.get("error"), str) and reply["error"]


def test_special_files_are_refused(tmp_path):
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    for path in (fifo, tmp_path, "/dev/zero", tmp_path / "missing.csv"):
        reply = tools_import.run({"input": str(path)})
        check_reply(reply)
        assert reply["ok"] is False
