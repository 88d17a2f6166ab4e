"""The crypto engine: sealing and opening, old envelopes built independently
with PyNaCl, parameter bounds, bad requests (the compressed envelope against
its independent construction: test_envelope)."""

import base64
import json
import os

import nacl.bindings as sodium
import pytest

from conftest import ENGINE_DIR, PASSWORD

import crypto_engine  # noqa: E402  (from the engine folder, see conftest)

FAILURE = json.loads(crypto_engine.FAILURE)
MiB = 1024 * 1024

DOCUMENTS = {
    "empty vault": {"model": "kovra-vault-1", "entries": []},
    "records": {
        "model": "kovra-vault-1",
        "entries": [
            {"id": "5b0f3d9c-8d0e-4a55-9a41-2f7c2b1e0c11", "title": "Banco ñandú", "username": "ana",
             "password": "p\"a\\s\ts\u0001 \U0001F511", "urls": ["https://a.example", "https://b.example"],
             "notes": "línea 1\nlínea 2", "totp": "", "extra": {"n": [1, 2.5, -3e-7, None, True]}},
            {"title": 7},
            "not a record",
        ],
    },
    "unlock document": {"model": "kovra-hello-1", "password": "x" * 40},
}


def header_text(envelope):
    """The associated data as the format defines it: the envelope without its
    ciphertext, keys sorted, compact."""
    header = {key: value for key, value in envelope.items() if key != "ciphertext"}
    return json.dumps(header, sort_keys=True, separators=(",", ":")).encode()


def forge(plaintext, ops, mem, password=PASSWORD):
    """An envelope built from the format description alone, with PyNaCl."""
    salt, nonce = os.urandom(16), os.urandom(24)
    envelope = {"format": "kovra-encrypted-1", "kdf": "argon2id13", "cipher": "xchacha20poly1305-ietf",
                "opsLimit": ops, "memLimit": mem, "salt": base64.b64encode(salt).decode(),
                "nonce": base64.b64encode(nonce).decode()}
    key = sodium.crypto_pwhash_alg(32, password.encode(), salt, ops, mem, sodium.crypto_pwhash_ALG_ARGON2ID13)
    sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, header_text(envelope), nonce, key)
    envelope["ciphertext"] = base64.b64encode(sealed).decode()
    return envelope


def assert_failure(run):
    assert run.returncode == 0
    assert run.reply == FAILURE
    assert run.stderr == b""


@pytest.mark.parametrize("name", DOCUMENTS)
def test_round_trip_gives_back_the_document_text(crypto, name):
    text = json.dumps(DOCUMENTS[name], ensure_ascii=False, separators=(",", ":"))
    request = '{"op":"native_encrypt","password":%s,"document":%s}' % (json.dumps(PASSWORD), text)
    sealed = crypto(request.encode())
    assert sealed.reply["ok"] is True and sealed.stderr == b""
    opened = crypto({"op": "native_decrypt", "password": PASSWORD, "envelope": sealed.reply["envelope"]})
    assert opened.stdout == b'{"ok":true,"document":' + text.encode() + b"}\n"
    assert opened.reply["document"] == DOCUMENTS[name]


@pytest.mark.parametrize("layout", ["document first", "password first", "spaced out"])
def test_member_order_and_white_space_do_not_matter(crypto, open_envelope, layout):
    document = DOCUMENTS["records"]
    if layout == "document first":
        request = {"document": document, "op": "native_encrypt", "password": PASSWORD}
        data = json.dumps(request, separators=(",", ":")).encode()
    elif layout == "password first":
        data = json.dumps({"op": "native_encrypt", "password": PASSWORD, "document": document}).encode()
    else:
        data = b"\n " + json.dumps({"password": PASSWORD, "document": document, "op": "native_encrypt"},
                                   indent=3).encode() + b"\r\n\t"
    sealed = crypto(data)
    assert sealed.reply["ok"] is True
    assert open_envelope(sealed.reply["envelope"]).reply["document"] == document


@pytest.mark.parametrize("password", ["ñ" * 12, "contraseña \U0001F600 larga", "\ud800 sola"])
def test_any_password_text_round_trips(seal, open_envelope, password):
    envelope = seal(DOCUMENTS["empty vault"], password=password)
    assert open_envelope(envelope, password).reply["document"] == DOCUMENTS["empty vault"]
    assert_failure(open_envelope(envelope, password + " "))


def test_wrong_password_fails(seal, open_envelope):
    envelope = seal(DOCUMENTS["records"])
    assert_failure(open_envelope(envelope, PASSWORD[:-1]))
    assert_failure(open_envelope(envelope, PASSWORD.upper()))


def test_an_independently_built_envelope_opens(open_envelope):
    """An envelope of the kind sealed before compression: it opens as it did."""
    text = json.dumps(DOCUMENTS["records"]).encode()
    run = open_envelope(forge(text, 2, 16 * MiB))
    assert run.reply == {"ok": True, "document": DOCUMENTS["records"]}


@pytest.mark.parametrize("sealed_by", ["the engine", "an old engine"])
def test_an_opened_document_is_one_line(crypto, open_envelope, sealed_by):
    """The program takes the line feed for the end of the reply: line feeds
    between a document's tokens leave as spaces."""
    text = json.dumps(DOCUMENTS["records"], indent=2).encode()
    if sealed_by == "the engine":
        request = b'{"op":"native_encrypt","password":%s,"document":%s}' % (json.dumps(PASSWORD).encode(), text)
        envelope = crypto(request).reply["envelope"]
    else:
        envelope = forge(text, 1, 8 * MiB)
    run = open_envelope(envelope)
    assert run.stdout.count(b"\n") == 1 and run.stdout.endswith(b"}\n")
    assert run.reply == {"ok": True, "document": DOCUMENTS["records"]}


def test_an_old_envelope_given_a_compression_member_fails(open_envelope):
    old = forge(json.dumps(DOCUMENTS["records"]).encode(), 1, 8 * MiB)
    assert_failure(open_envelope({**old, "compression": "zlib-padme"}))


def test_two_seals_of_one_document_differ(seal):
    first, second = seal(DOCUMENTS["records"]), seal(DOCUMENTS["records"])
    for member in ("salt", "nonce", "ciphertext"):
        assert first[member] != second[member]


B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def _flip(text, index=0):
    index %= len(text)
    return text[:index] + B64[(B64.index(text[index]) + 1) % 64] + text[index + 1:]


def _stray_bits(text):
    """The same bytes in a non-canonical spelling: a bit set in the unused
    low bits of the last group."""
    index = text.rindex("=", 0, len(text) - 1) - 1 if text.endswith("==") else len(text) - 2
    return text[:index] + B64[B64.index(text[index]) | 1] + text[index + 1:]


ALTERATIONS = {
    "format": lambda e: {**e, "format": "kovra-encrypted-2"},
    "kdf": lambda e: {**e, "kdf": "argon2i13"},
    "cipher": lambda e: {**e, "cipher": "aes256gcm"},
    "compression": lambda e: {**e, "compression": "zlib"},
    "compression not text": lambda e: {**e, "compression": 1},
    "opsLimit": lambda e: {**e, "opsLimit": e["opsLimit"] + 1},
    "memLimit": lambda e: {**e, "memLimit": e["memLimit"] * 2},
    "salt": lambda e: {**e, "salt": _flip(e["salt"])},
    "nonce": lambda e: {**e, "nonce": _flip(e["nonce"], 5)},
    "ciphertext start": lambda e: {**e, "ciphertext": _flip(e["ciphertext"])},
    "ciphertext tag": lambda e: {**e, "ciphertext": _flip(e["ciphertext"], len(e["ciphertext"]) - 6)},
    "ciphertext cut": lambda e: {**e, "ciphertext": e["ciphertext"][:-8]},
    "ciphertext tag only": lambda e: {**e, "ciphertext": base64.b64encode(bytes(16)).decode()},
    "salt of another length": lambda e: {**e, "salt": base64.b64encode(os.urandom(17)).decode()},
    "salt with stray bits": lambda e: {**e, "salt": _stray_bits(e["salt"])},
    "extra member": lambda e: {**e, "comment": "x"},
    "not an object": lambda e: [e],
    **{"without " + m: (lambda m: lambda e: {k: v for k, v in e.items() if k != m})(m)
       for m in crypto_engine.ENVELOPE_MEMBERS},
}


@pytest.mark.parametrize("alteration", ALTERATIONS)
def test_every_altered_envelope_fails(seal, open_envelope, alteration):
    envelope = seal(DOCUMENTS["records"])
    assert_failure(open_envelope(ALTERATIONS[alteration](envelope)))


def test_swapped_header_of_another_seal_fails(seal, open_envelope):
    first, second = seal(DOCUMENTS["records"]), seal(DOCUMENTS["records"])
    assert_failure(open_envelope({**first, "nonce": second["nonce"]}))
    assert_failure(open_envelope({**first, "salt": second["salt"]}))


@pytest.mark.parametrize("ops, mem", [
    (9, 8 * MiB),                # more passes than allowed
    (1, 8 * MiB - 1024),         # less memory than the test cost
    (1, 8 * MiB + 512),          # not whole KiB
    (1, 256 * MiB + 1024),       # more memory than allowed
])
def test_cost_outside_the_bounds_is_refused_even_with_a_valid_tag(open_envelope, ops, mem):
    assert_failure(open_envelope(forge(b'{"model":"kovra-vault-1","entries":[]}', ops, mem)))


@pytest.mark.parametrize("ops, mem", [
    (8, 256 * MiB),              # each in bounds, together 32 times the default work
    (2**31, 8 * MiB),
    (1, 2**40),
    ("3", 64 * MiB),
    (3.0, 64 * MiB),
    (True, 64 * MiB),
    (3, None),
])
def test_hostile_cost_is_refused_before_any_work(seal, open_envelope, ops, mem):
    envelope = seal(DOCUMENTS["empty vault"])
    assert_failure(open_envelope({**envelope, "opsLimit": ops, "memLimit": mem}))


def _without_test_cost(value=None):
    env = dict(os.environ)
    env.pop("ZAFRELA_TEST_KDF_COST", None)
    if value is not None:
        env["ZAFRELA_TEST_KDF_COST"] = value
    return env


@pytest.mark.parametrize("setting", [None, "", "LOW", "low ", "1", "high"])
def test_every_seal_outside_the_tests_uses_the_default_cost(seal, open_envelope, setting):
    envelope = seal(DOCUMENTS["records"], env=_without_test_cost(setting))
    assert (envelope["opsLimit"], envelope["memLimit"]) == (3, 64 * MiB)
    assert open_envelope(envelope).reply["document"] == DOCUMENTS["records"]


def test_the_test_setting_lowers_the_cost(seal):
    envelope = seal(DOCUMENTS["records"], env=_without_test_cost("low"))
    assert (envelope["opsLimit"], envelope["memLimit"]) == (1, 8 * MiB)


def test_an_old_envelope_is_resealed_at_the_current_cost(seal, open_envelope):
    old = forge(json.dumps(DOCUMENTS["records"]).encode(), 2, 16 * MiB)
    document = open_envelope(old).reply["document"]
    fresh = seal(document, env=_without_test_cost())
    assert (fresh["opsLimit"], fresh["memLimit"]) == (3, 64 * MiB)


ENCRYPT = '{"op":"native_encrypt","password":"%s","document":%s}'
MALFORMED = {
    "nothing": b"",
    "white space": b"  \n",
    "not JSON": b"hola",
    "array": b'[{"op":"native_encrypt"}]',
    "string": b'"native_encrypt"',
    "truncated": (ENCRYPT % (PASSWORD, '{"model":"kovra-vault-1","entries":[')).encode(),
    "trailing data": (ENCRYPT % (PASSWORD, "{}")).encode() + b"{}",
    "duplicate member": (ENCRYPT % (PASSWORD, "{}")).encode()[:-1] + b',"op":"native_decrypt"}',
    "invalid UTF-8": (ENCRYPT % ("\xff", "{}")).encode("latin-1"),
    "NaN in document": (ENCRYPT % (PASSWORD, '{"n":NaN}')).encode(),
    "deep nesting": (ENCRYPT % (PASSWORD, '{"a":' * 100000 + "1" + "}" * 100000)).encode(),
    "no op": json.dumps({"password": PASSWORD, "document": {}}).encode(),
    "unknown op": json.dumps({"op": "native_sign", "password": PASSWORD, "document": {}}).encode(),
    "op in capitals": json.dumps({"op": "NATIVE_ENCRYPT", "password": PASSWORD, "document": {}}).encode(),
    "op not text": json.dumps({"op": ["native_encrypt"], "password": PASSWORD, "document": {}}).encode(),
    "no password": json.dumps({"op": "native_encrypt", "document": {}}).encode(),
    "empty password": json.dumps({"op": "native_encrypt", "password": "", "document": {}}).encode(),
    "password not text": json.dumps({"op": "native_encrypt", "password": 123456789012, "document": {}}).encode(),
    "no document": json.dumps({"op": "native_encrypt", "password": PASSWORD}).encode(),
    "document an array": json.dumps({"op": "native_encrypt", "password": PASSWORD, "document": []}).encode(),
    "document a string": json.dumps({"op": "native_encrypt", "password": PASSWORD, "document": "{}"}).encode(),
    "no envelope": json.dumps({"op": "native_decrypt", "password": PASSWORD}).encode(),
    "empty envelope": json.dumps({"op": "native_decrypt", "password": PASSWORD, "envelope": {}}).encode(),
    "envelope a string": json.dumps({"op": "native_decrypt", "password": PASSWORD, "envelope": "{}"}).encode(),
}


@pytest.mark.parametrize("name", MALFORMED)
def test_malformed_requests_get_one_failure_reply(crypto, name):
    assert_failure(crypto(MALFORMED[name]))


def test_decrypt_without_password_fails(seal, crypto):
    envelope = seal(DOCUMENTS["records"])
    assert_failure(crypto({"op": "native_decrypt", "envelope": envelope}))
    assert_failure(crypto({"op": "native_decrypt", "password": None, "envelope": envelope}))


def _as_the_program_sends(op, envelope=None, document=None):
    """The program's layout: "op" and the password first, an envelope's small
    members ahead of its ciphertext, the document last."""
    head = '{"op":%s,"password":%s' % (json.dumps(op), json.dumps(PASSWORD))
    if envelope is not None:
        small = ",".join("%s:%s" % (json.dumps(k), json.dumps(v)) for k, v in sorted(envelope.items())
                         if k != "ciphertext")
        return head + ',"envelope":{%s,"ciphertext":%s}}' % (small, json.dumps(envelope["ciphertext"]))
    return head + ',"document":%s}' % json.dumps(document, separators=(",", ":"))


def _in_two_pieces(data, at):
    import subprocess
    import sys
    import time
    engine = subprocess.Popen([sys.executable, str(ENGINE_DIR / "native_crypto.py")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    engine.stdin.write(data[:at])
    engine.stdin.flush()
    time.sleep(0.05)
    out, err = engine.communicate(data[at:], timeout=60)
    assert err == b""
    return json.loads(out)


@pytest.mark.parametrize("where", ["inside the password", "after the password", "inside memLimit",
                                   "after memLimit", "inside opsLimit", "after the salt", "inside the ciphertext",
                                   "at the end"])
def test_an_open_request_arriving_in_pieces(seal, where):
    document = DOCUMENTS["records"]
    envelope = seal(document)
    text = _as_the_program_sends("native_decrypt", envelope=envelope).encode()
    marks = {
        "inside the password": text.index(b"correcto"),
        "after the password": text.index(b',"envelope"') + 1,
        "inside memLimit": text.index(b'"memLimit":') + len('"memLimit":') + 4,
        "after memLimit": text.index(b'"memLimit":') + len('"memLimit":8388608,'),
        "inside opsLimit": text.index(b'"opsLimit":') + len('"opsLimit":1'),
        "after the salt": text.index(b',"ciphertext"') + 1,
        "inside the ciphertext": text.index(b',"ciphertext"') + 40,
        "at the end": len(text) - 1,
    }
    assert _in_two_pieces(text, marks[where]) == {"ok": True, "document": document}


@pytest.mark.parametrize("where", ["inside the password", "after the password", "inside the document"])
def test_a_seal_request_arriving_in_pieces(open_envelope, where):
    document = DOCUMENTS["records"]
    text = _as_the_program_sends("native_encrypt", document=document).encode()
    marks = {
        "inside the password": text.index(b"correcto"),
        "after the password": text.index(b',"document"') + 1,
        "inside the document": text.index(b"Banco"),
    }
    reply = _in_two_pieces(text, marks[where])
    assert open_envelope(reply["envelope"]).reply["document"] == document


def test_a_duplicated_envelope_member_never_opens_with_the_wrong_cost(seal):
    envelope = seal(DOCUMENTS["records"])
    text = _as_the_program_sends("native_decrypt", envelope=envelope)
    doubled = text.replace('"memLimit":8388608,', '"memLimit":8388608,"memLimit":16777216,').encode()
    assert _in_two_pieces(doubled, doubled.index(b',"ciphertext"')) == FAILURE


def test_a_cost_cut_where_its_prefix_is_a_valid_cost_waits_for_the_rest():
    """100 MiB cut after eight digits reads as 10 MiB, itself a sound cost;
    here the cost comes last of the small members."""
    document = DOCUMENTS["records"]
    envelope = forge(json.dumps(document).encode(), 1, 100 * MiB)
    small = ",".join('"%s":%s' % (k, json.dumps(envelope[k]))
                     for k in ("cipher", "format", "kdf", "nonce", "opsLimit", "salt", "memLimit"))
    text = ('{"op":"native_decrypt","password":%s,"envelope":{%s,"ciphertext":"%s"}}'
            % (json.dumps(PASSWORD), small, envelope["ciphertext"])).encode()
    at = text.index(b'"memLimit":104857600') + len('"memLimit":10485760')
    assert _in_two_pieces(text, at) == {"ok": True, "document": document}
