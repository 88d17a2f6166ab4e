"""The crypto engine under generated input: its own member scanner reads
exactly what a JSON parser reads, any document seals and opens back to its
exact text, and no tampered envelope or stray request ever opens anything.

The crypto properties run the engine script as the program does, one
process per request, with the test key-derivation cost.
"""

import json
import os
import random
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import crypto_engine  # noqa: E402  (conftest puts the engine on the path)
from conftest import ENGINE_DIR

EXAMPLES = int(os.environ.get("ZAFRELA_PROPERTY_EXAMPLES", "120"))
FAST = settings(max_examples=EXAMPLES, deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
CRYPTO = settings(max_examples=max(20, EXAMPLES // 6), deadline=None, database=None,
                  suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                         HealthCheck.function_scoped_fixture])

PASSWORD = "contraseña de prueba larga"

pytestmark = pytest.mark.skipif(os.environ.get("ZAFRELA_TEST_KDF_COST") != "low",
                                reason="needs the test key-derivation cost")

text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=20) | st.sampled_from(
    ['"', "\\", "\n", "\u2028", "\0", "\ufeff", "}", "{", "\U0001f511", "/"])
leaf = st.one_of(st.none(), st.booleans(), st.integers(-2 ** 80, 2 ** 80),
                 st.floats(allow_nan=False, allow_infinity=False), text)
value = st.recursive(leaf, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                   st.dictionaries(text, inner, max_size=4)), max_leaves=25)
layout = st.fixed_dictionaries({
    "ensure_ascii": st.booleans(),
    "indent": st.sampled_from([None, 0, 2, "\t"]),
    "separators": st.sampled_from([(",", ":"), (", ", ": "), (" ,", " :  ")]),
})


def scan_members(data):
    """What the engine reads: (key, value) pairs, or None when it refuses."""
    try:
        return [(key, value) for key, value, _, _ in crypto_engine.members(data)]
    except Exception:  # noqa: BLE001  every refusal ends in the one failure reply
        return None


class _Pairs(list):
    """An object as the reference parser saw it: its members in order."""


def _refuse_constant(name):
    raise ValueError(name)


def reference_members(data):
    try:
        parsed = json.loads(data, object_pairs_hook=_Pairs, parse_constant=_refuse_constant)
    except (ValueError, RecursionError):
        return None
    return list(parsed) if isinstance(parsed, _Pairs) else None


def as_pairs(members):
    # Below the top level both readers agree on dicts (the last duplicate wins).
    def plain(item):
        if isinstance(item, _Pairs):
            return {key: plain(inner) for key, inner in item}
        if isinstance(item, list):
            return [plain(inner) for inner in item]
        if isinstance(item, dict):
            return {key: plain(inner) for key, inner in item.items()}
        return item
    return None if members is None else [(key, plain(inner)) for key, inner in members]


@st.composite
def object_texts(draw):
    document = draw(st.dictionaries(text, value, max_size=5))
    data = json.dumps(document, **draw(layout))
    if draw(st.booleans()):
        data = draw(st.sampled_from(["", " ", "\n\t", "\r\n"])) + data + draw(st.sampled_from(["", " ", "\n"]))
    if draw(st.integers(0, 2)) == 0:
        # One edit anywhere: a cut, a stray character or a deletion.
        at = draw(st.integers(0, len(data)))
        edit = draw(st.sampled_from(["cut", "insert", "delete"]))
        if edit == "cut":
            data = data[:at]
        elif edit == "insert":
            data = data[:at] + draw(st.sampled_from(list('{}[]",:\\ 0-eE.tnu') + ["NaN", "\ud800"])) + data[at:]
        else:
            data = data[:at] + data[at + 1:]
    return data


@pytest.mark.skipif(not hasattr(crypto_engine, "members"), reason="the engine has no member scanner")
@FAST
@given(data=object_texts())
def test_member_scanner_reads_what_json_reads(data):
    engine = as_pairs(scan_members(data))
    reference = as_pairs(reference_members(data))
    # The engine may be stricter than the reference, never more lenient.
    if engine is not None:
        assert reference is not None, data
        assert engine == reference, data
    elif reference is not None:
        # A valid object it refuses: only for values a vault request never holds.
        pytest.fail("valid JSON object refused: %r" % data[:200])


def checked(data):
    """Whether the engine's document check passes a whole text."""
    try:
        end = crypto_engine.checked_object(data)
    except Exception:  # noqa: BLE001  every refusal ends in the one failure reply
        return False
    return crypto_engine._skip(data, end) == len(data)


def as_request(data):
    return '{"op":"native_encrypt","document":' + data + ',"password":"x"}'


def in_request(data):
    """Whether the member reader, checking "document" without building it,
    passes a request that carries the text as its document."""
    try:
        found = {key: value for key, value, _, _ in crypto_engine.members(as_request(data), checked=("document",))}
    except Exception:  # noqa: BLE001
        return False
    return found["document"] is crypto_engine.CHECKED


def json_reads_an_object(data, member=None):
    try:
        parsed = json.loads(data, parse_constant=_refuse_constant)
    except (ValueError, RecursionError):
        return False
    if member is not None:
        parsed = parsed.get(member) if isinstance(parsed, dict) else None
    return isinstance(parsed, dict)


@st.composite
def vault_texts(draw):
    """Vault-shaped documents, where the check walks arrays of records,
    with one edit most often beside a delimiter, where faults hide."""
    entries = draw(st.lists(st.dictionaries(st.sampled_from(["id", "title", "password", "urls", "x"]), value,
                                            max_size=4), max_size=4))
    data = json.dumps({"model": "kovra-vault-1", "entries": entries, "more": [entries, {}, []]}, **draw(layout))
    edit = draw(st.sampled_from(["none", "cut", "insert", "delete", "double", "comma before", "space before"]))
    at = draw(st.sampled_from([i for i, c in enumerate(data) if c in ("]}" if edit == "comma before" else "[]{},:")]))
    if edit == "cut":
        data = data[:at]
    elif edit == "insert":
        data = data[:at] + draw(st.sampled_from(list('{}[]",:0-') + ["true", "\\u00e9", "\\"])) + data[at:]
    elif edit == "delete":
        data = data[:at] + data[at + 1:]
    elif edit == "double":
        data = data[:at] + data[at] + data[at:]
    elif edit == "comma before":
        data = data[:at] + "," + data[at:]
    elif edit == "space before":
        data = data[:at] + draw(st.sampled_from([" ", "\n", "\t\r", "\u00a0"])) + data[at:]
    return data


EDGES = [
    '{}', ' \n{} \t', '{ }', '{"a":[]}', '{"a":[ ]}', '{"a":[\n1\n,\n2\n]\n}', '{"a" : {"b" : [ 1 , {} ] } }',
    '{"a":[1,]}', '{"a":[,1]}', '{"a":[1,,2]}', '{"a":[1 2]}', '{"a":{,}}', '{"a":{"b":1,}}', '{"a":1,}',
    '{,"a":1}', '{"a"1}', '{"a":}', '{"a":[1]]}', '{"a":[1]', '{"a":[{"b":[1,]}]}', '{"a":[{}]}}',
    '{"a":[1]x}', '{"a":[1]} x', '{"a":NaN}', '{"a":[Infinity]}', '{"a":[-Infinity]}', '{"a":[01]}',
    '{"a":[1.]}', '{"a":[-]}', '{"a":"\x00"}', '{"a":"\\x"}', '{"a":"\\ud800"}', '{"a":"\u2028"}',
    '{"a":\u00a01}', '{a:1}', "{'a':1}", '[]', '"{}"', '', '{"a":[tru]}', '{"a":[true,false,null]}',
    '{"a":[' + '1' * 5000 + ']}', '{"a":[1e999]}',
]


@pytest.mark.parametrize("data", EDGES)
def test_the_document_check_at_the_edges(data):
    assert checked(data) == json_reads_an_object(data)
    assert in_request(data) == json_reads_an_object(as_request(data), "document")


@FAST
@given(data=object_texts() | vault_texts())
def test_the_document_check_accepts_exactly_what_json_accepts(data):
    """Checked without its objects, a document passes exactly when the JSON
    module reads it as an object (non-numbers such as NaN refused alike)."""
    assert checked(data) == json_reads_an_object(data), data
    assert in_request(data) == json_reads_an_object(as_request(data), "document"), data


NATIVE = crypto_engine.native_object([b"{}"]) is not None
needs_native = pytest.mark.skipif(not NATIVE, reason="no libzafrela-jsoncheck beside the interpreter")


def natively(data, cuts=()):
    """The native check's answer on the UTF-8 of a text, given in pieces cut
    at these byte offsets."""
    raw = data.encode("utf-8", "surrogatepass") if isinstance(data, str) else data
    bounds = [0, *cuts, len(raw)]
    return crypto_engine.native_object([raw[a:b] for a, b in zip(bounds, bounds[1:])])


# Where the JSON module and the C++ parser could differ; "not sure" reads as
# False and the engine then checks in Python.
NATIVE_EDGES = [
    ('{"a":"\\ud800"}', False), ('{"a":"\\udc00x"}', False), ('{"a":"\\ud83d\\udd11"}', True),
    ('{"a":"\\u00e9\\u0000\\/"}', True), ('{"a":"\\uZZZZ"}', False), ('{"a":"\\u12"}', False),
    ('{"a":9223372036854775807}', True), ('{"a":18446744073709551615}', True), ('{"a":18446744073709551616}', False),
    ('{"a":' + "1" * 400 + '}', False), ('{"a":' + "1" * 5000 + '}', False), ('{"a":1e999}', False),
    ('{"a":-1e999}', False), ('{"a":1e-999}', True), ('{"a":-0.0e+0}', True), ('{"a":1.' + "5" * 5000 + '}', True),
    ('{"a":' + "[" * 250 + "]" * 250 + '}', True), ('{"a":' + "[" * 400 + "]" * 400 + '}', False),
    ('{"a":' + "[" * 3000 + "]" * 3000 + '}', False), ('\ufeff{}', False), ('{"a":"\x7f\u2028\U0001f511"}', True),
    ('{"a":"\x1f"}', False), ('{"\t":1}', False), ('{"a\n":1}', False), ('{"a":tru}', False),
    ('{"a":true,"a":null}', True), ('{"a":[1,2]} ', True), (' \n{}\t', True), ('{}{}', False), ('[]', False),
]


@needs_native
@pytest.mark.parametrize("data, native", NATIVE_EDGES + [(data, None) for data in EDGES])
def test_the_native_check_never_passes_what_the_json_module_refuses(data, native):
    """Where it passes a document the engine skips its own check, so its
    answer must be the JSON module's; a cut anywhere changes nothing."""
    answer = natively(data)
    if native is not None:
        assert answer == native
    if answer:
        assert json_reads_an_object(data)
    raw = data.encode("utf-8", "surrogatepass")
    for cuts in ([1], [len(raw) // 2], [len(raw) - 1], [1, len(raw) // 3, len(raw) - 2]):
        if all(0 < cut < len(raw) for cut in cuts):
            assert natively(data, sorted(set(cuts))) == answer


@needs_native
@pytest.mark.parametrize("raw", [
    b'{"a":"\xff"}', b'{"a":"\xc3"}', b'{"a":"\xc0\xaf"}', b'{"a":"\xed\xa0\x80"}', b'{"a":"\xf4\x90\x80\x80"}',
    b'{"a":"\x00"}', b'{"a":1}\x00',
])
def test_the_native_check_refuses_what_strict_utf_8_refuses(raw):
    assert natively(raw) is False


@needs_native
@FAST
@given(data=object_texts() | vault_texts())
def test_the_native_check_passes_only_what_json_accepts(data):
    if natively(data):
        assert json_reads_an_object(data), data


def engine(request_text):
    """The engine's raw reply to one request, as the program reads it."""
    done = subprocess.run([sys.executable, str(ENGINE_DIR / "native_crypto.py")],
                          input=request_text.encode("utf-8", "surrogatepass"), capture_output=True, timeout=60,
                          check=False)
    return done.stdout


def serve(request_text):
    return json.loads(engine(request_text))


@CRYPTO
@given(document=st.dictionaries(text, value, max_size=5), shape=layout)
def test_any_document_opens_to_its_text(document, shape):
    document_text = json.dumps(document, **shape).strip()
    assume(document_text.startswith("{"))
    sealed = serve('{"op":"native_encrypt","password":%s,"document":%s}' % (json.dumps(PASSWORD), document_text))
    assert sealed["ok"] is True
    reply = engine(json.dumps({"op": "native_decrypt", "password": PASSWORD, "envelope": sealed["envelope"]}))
    prefix = b'{"ok":true,"document":'
    assert reply.startswith(prefix) and reply.endswith(b"}\n")
    # One line: a line feed can only stand between tokens, as a space does.
    assert reply[len(prefix):-2] == document_text.encode("utf-8", "surrogatepass").replace(b"\n", b" ")


@pytest.fixture(scope="module")
def envelope():
    sealed = serve('{"op":"native_encrypt","password":%s,"document":{"model":"kovra-vault-1","entries":[]}}'
                   % json.dumps(PASSWORD))
    assert sealed["ok"] is True
    return sealed["envelope"]


def tamper(envelope, member, how, seed):
    changed = dict(envelope)
    original = changed[member]
    rng = random.Random(seed)
    if how == "type":
        changed[member] = [original] if rng.random() < 0.5 else str(original)
    elif isinstance(original, int):
        changed[member] = original + rng.choice([-1024, -1, 1, 1024])
    elif how == "character":
        i = rng.randrange(len(original))
        pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="
        changed[member] = original[:i] + rng.choice(pool.replace(original[i], "")) + original[i + 1:]
    elif how == "shorter":
        changed[member] = original[:-4]
    else:
        changed[member] = original + "AAAA"
    return changed


@CRYPTO
@given(data=st.data(), how=st.sampled_from(["type", "character", "shorter", "longer"]), seed=st.integers(0, 2 ** 32))
def test_no_tampered_envelope_opens(envelope, data, how, seed):
    member = data.draw(st.sampled_from(sorted(envelope)))
    changed = tamper(envelope, member, how, seed)
    assume(changed != envelope)
    reply = serve(json.dumps({"op": "native_decrypt", "password": PASSWORD, "envelope": changed}))
    assert reply == {"ok": False, "error": "Contraseña incorrecta, archivo alterado o cifrado no disponible."}


@CRYPTO
@given(request=st.one_of(
    st.dictionaries(st.sampled_from(["op", "password", "envelope", "document", "x"]), value, max_size=4)
    .map(json.dumps),
    st.builds(lambda op, rest: json.dumps(dict(rest, op=op)),
              st.sampled_from(["native_encrypt", "native_decrypt", "native_totp", ""]),
              st.dictionaries(st.sampled_from(["password", "envelope", "document"]), value, max_size=3)),
    st.text(max_size=200),
))
def test_any_request_gets_a_reply_and_never_opens(request):
    reply = serve(request)
    assert isinstance(reply, dict) and isinstance(reply.get("ok"), bool)
    # Nothing generated here carries a real envelope: nothing may open.
    assert "document" not in reply
    if reply["ok"]:
        assert set(reply) == {"ok", "envelope"}
