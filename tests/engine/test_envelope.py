"""The compressed envelope: what the engine seals opens with the independent
construction of envelope_reference (and the reverse), the padding buckets,
refusal of authentic but unsound frames and of inflate bombs, and the worked
vectors of docs/envelope.md."""

import base64
import json
import os
import pathlib
import random
import re
import subprocess
import sys
import zlib

import pytest

import crypto_engine  # noqa: E402  (from the engine folder, see conftest)
import envelope_reference as reference
from conftest import ENGINE_DIR, PASSWORD

FAILURE = json.loads(crypto_engine.FAILURE)
MiB = 1024 * 1024
DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs" / "envelope.md"


def records(count, seed=7):
    rng = random.Random(seed)
    alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#$%&*+-=?@^_"
    return {"model": "kovra-vault-1", "entries": [
        {"id": "%032x" % rng.getrandbits(128), "title": rng.choice(["correos", "renfe", "banco ñ"]),
         "username": "ana%d" % rng.randrange(100), "password": "".join(rng.choice(alphabet) for _ in range(16)),
         "url": "https://www.example.es/login", "notes": rng.choice(["", "línea 1\nlínea 2"]), "totp": ""}
        for _ in range(count)]}


def text_of(document):
    return json.dumps(document, ensure_ascii=False, separators=(",", ":")).encode()


def open_run(crypto, envelope, password=PASSWORD):
    return crypto({"op": "native_decrypt", "password": password, "envelope": envelope})


@pytest.mark.parametrize("count", [0, 1, 40, 2000])
def test_a_seal_opens_with_the_independent_construction(crypto, seal, count):
    document = records(count)
    sealed = crypto(b'{"op":"native_encrypt","password":%s,"document":%s}'
                    % (json.dumps(PASSWORD).encode(), text_of(document)))
    envelope = sealed.reply["envelope"]
    assert envelope.keys() == crypto_engine.ENVELOPE_MEMBERS and envelope["compression"] == "zlib-padme"
    assert reference.open_document(envelope, PASSWORD) == text_of(document)
    plaintext = reference.sealed_plaintext(envelope, PASSWORD)
    stream_end = 4 + int.from_bytes(plaintext[:4], "big")
    assert len(plaintext) == reference.bucket(stream_end)


@pytest.mark.parametrize("count", [0, 3, 500])
def test_an_independently_sealed_compressed_envelope_opens(crypto, count):
    document = text_of(records(count))
    envelope = reference.seal(reference.frame(document), PASSWORD, 1, 8 * MiB)
    assert open_run(crypto, envelope).stdout == b'{"ok":true,"document":' + document + b"}\n"


@pytest.mark.parametrize("size, bucket", [
    (1, 512), (511, 512), (512, 512), (513, 544), (1000, 1024), (1025, 1088), (4096, 4096),
    (4097, 4352), (65537, 67584), (1000000, 1015808), (MiB + 1, MiB + 32768),
])
def test_padding_buckets(size, bucket):
    assert crypto_engine.padded_size(size) == reference.bucket(size) == bucket


def test_padding_costs_less_than_a_sixteenth():
    rng = random.Random(5)
    for size in list(range(512, 70000)) + [rng.randrange(512, 2 ** 27) for _ in range(3000)]:
        assert 0 <= crypto_engine.padded_size(size) - size < size / 16


def test_documents_in_one_bucket_seal_to_one_size(seal):
    small = [seal(records(count)) for count in (0, 1, 2)]
    assert len({len(envelope["ciphertext"]) for envelope in small}) == 1


def _bomb_stream(inflated):
    """A zlib stream of `inflated` zero bytes (inside an object's braces),
    without ever holding them: full-flush blocks of 1 MiB repeated."""
    packer = zlib.compressobj(9)
    head = packer.compress(b'{"a":"') + packer.flush(zlib.Z_FULL_FLUSH)
    block = packer.compress(b"0" * MiB) + packer.flush(zlib.Z_FULL_FLUSH)
    return head + block * (inflated // MiB)


def _framed(stream, padding=0, length=None):
    return (len(stream) if length is None else length).to_bytes(4, "big") + stream + bytes(padding)


HOSTILE_FRAMES = {
    "shorter than the length field": b"\0\0\0",
    "length beyond the end": _framed(zlib.compress(b"{}"), length=100),
    "padding not zero": _framed(zlib.compress(b"{}")) + b"\0\1",
    "bytes after the stream": _framed(zlib.compress(b"{}") + b"\0"),
    "stream cut short": _framed(zlib.compress(b'{"a":"' + b"x" * 999 + b'"}')[:-6]),
    "not a zlib stream": _framed(b"{}" * 10),
    "raw deflate without the zlib header": _framed(zlib.compress(b"{}", wbits=-15)),
    "inflates to no object": _framed(zlib.compress(b'["a"]')),
    "inflates to nothing": _framed(zlib.compress(b"")),
    "inflates beyond the largest document": _framed(_bomb_stream(crypto_engine.MAX_DOCUMENT + MiB)),
}


@pytest.mark.parametrize("name", HOSTILE_FRAMES)
def test_authentic_but_unsound_frames_are_refused(crypto, name):
    envelope = reference.seal(HOSTILE_FRAMES[name], PASSWORD, 1, 8 * MiB)
    run = open_run(crypto, envelope)
    assert run.reply == FAILURE and run.stderr == b""


def test_an_inflate_bomb_never_makes_the_engine_allocate_gigabytes():
    """Four GiB of zeros in 4 MB of stream: refused, with the engine's peak
    memory in the tens of megabytes above what the request itself needs."""
    envelope = reference.seal(_framed(_bomb_stream(4096 * MiB)), PASSWORD, 1, 8 * MiB)
    data = json.dumps({"op": "native_decrypt", "password": PASSWORD, "envelope": envelope}).encode()
    engine = subprocess.Popen([sys.executable, str(ENGINE_DIR / "native_crypto.py")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # The engine reads all of its input before it writes: no deadlock.
    engine.stdin.write(data)
    engine.stdin.close()
    out = engine.stdout.read()
    _, _, usage = os.wait4(engine.pid, 0)  # this child's own peak, not the test run's
    engine.stdout.close()
    assert json.loads(out) == FAILURE
    assert usage.ru_maxrss * 1024 < 384 * MiB


def test_a_document_too_large_to_open_again_is_not_sealed(crypto):
    padding = "x" * (crypto_engine.MAX_DOCUMENT - len('{"a":""}') + 1)
    run = crypto(('{"op":"native_encrypt","password":%s,"document":{"a":"%s"}}'
                  % (json.dumps(PASSWORD), padding)).encode())
    assert run.reply == FAILURE


def documented_vectors():
    """The JSON blocks of docs/envelope.md that follow a "Vector" heading."""
    text = DOCS.read_text(encoding="utf-8")
    return {name: json.loads(body) for name, body in
            re.findall(r"^### Vector: (.+?)\n.*?```json\n(.*?)```", text, re.S | re.M)}


VECTORS = documented_vectors()


def test_the_page_has_vectors_of_both_kinds():
    assert {"compression" in vector["envelope"] for vector in VECTORS.values()} == {True, False}


@pytest.mark.parametrize("name", VECTORS)
def test_documented_vector_opens_independently_and_through_the_engine(crypto, name):
    vector = VECTORS[name]
    envelope, password = vector["envelope"], vector["password"]
    document = vector["document"].encode("utf-8")
    salt = base64.b64decode(envelope["salt"])
    assert reference.key(password, salt, envelope["opsLimit"], envelope["memLimit"]).hex() == vector["keyHex"]
    assert reference.associated_data(envelope).decode() == vector["associatedData"]
    assert reference.sealed_plaintext(envelope, password).hex() == vector["sealedPlaintextHex"]
    assert reference.open_document(envelope, password) == document
    assert open_run(crypto, envelope, password).stdout == b'{"ok":true,"document":' + document + b"}\n"


LARGE = records(2500)  # above the size where the engine compresses in a second thread
LARGE_TEXT = text_of(LARGE).decode()
LAYOUTS = {
    "as the program sends it": '{"op":"native_encrypt","password":%(p)s,"document":%(d)s}',
    "white space around the document": '{"op":"native_encrypt","password":%(p)s,"document": \n%(d)s\t\n} \n',
    "a member after the document": '{"op":"native_encrypt","password":%(p)s,"document":%(d)s,"x":{"document":{}}}',
    "an object member after the document": '{"op":"native_encrypt","password":%(p)s,"document":%(d)s,"x":%(d)s}',
    "document first": '{"document":%(d)s,"op":"native_encrypt","password":%(p)s}',
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_large_document_seals_to_its_exact_text_in_any_layout(crypto, layout):
    request = LAYOUTS[layout] % {"p": json.dumps(PASSWORD), "d": LARGE_TEXT}
    envelope = crypto(request.encode()).reply["envelope"]
    assert reference.open_document(envelope, PASSWORD) == LARGE_TEXT.encode()


HUGE_TEXT = text_of(records(50000))  # beyond the size compressed while the request arrives
HUGE_LAYOUTS = {
    "as the program sends it": b'{"op":"native_encrypt","password":%(p)s,"document":%(d)s}',
    "white space around the document": b'{"op":"native_encrypt","password":%(p)s,"document":\n %(d)s \r\n}\n',
    "more white space after it than is held back":
        b'{"op":"native_encrypt","password":%(p)s,"document":%(d)s' + b" " * (100 * 1024) + b"}",
    "a member after the document": b'{"op":"native_encrypt","password":%(p)s,"document":%(d)s,"x":{}}',
    "a key ending in document before it":
        b'{"op":"native_encrypt","password":%(p)s,"x\\"document":{"a":1},"document":%(d)s}',
}


def _sent_in_pieces(data, piece=48 * 1024):
    engine = subprocess.Popen([sys.executable, str(ENGINE_DIR / "native_crypto.py")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for at in range(0, len(data), piece):
        engine.stdin.write(data[at:at + piece])
        engine.stdin.flush()
    out, err = engine.communicate(timeout=120)
    assert err == b""
    return json.loads(out)


@pytest.mark.parametrize("layout", HUGE_LAYOUTS)
def test_a_document_compressed_as_it_arrives_seals_to_its_exact_text(layout):
    request = HUGE_LAYOUTS[layout] % {b"p": json.dumps(PASSWORD).encode(), b"d": HUGE_TEXT}
    envelope = _sent_in_pieces(request)["envelope"]
    assert reference.open_document(envelope, PASSWORD) == HUGE_TEXT
    if layout == "as the program sends it":  # one part for each mebibyte that arrived
        plaintext = reference.sealed_plaintext(envelope, PASSWORD)
        stream = plaintext[4:4 + int.from_bytes(plaintext[:4], "big")]
        assert stream.count(crypto_engine.SYNC_MARK) >= len(HUGE_TEXT) // MiB - 1
        opened = subprocess.run([sys.executable, str(ENGINE_DIR / "native_crypto.py")], capture_output=True,
                                input=json.dumps({"op": "native_decrypt", "password": PASSWORD,
                                                  "envelope": envelope}).encode(), timeout=120, check=True)
        assert opened.stdout == b'{"ok":true,"document":' + HUGE_TEXT + b"}\n"


@pytest.mark.skipif(crypto_engine.native_deflated([b"x"], True) is None, reason="no libzafrela-engine")
@pytest.mark.parametrize("text", [b"", b"x", text_of(records(3000)), os.urandom(3 * MiB)],
                         ids=["empty", "one byte", "records", "random"])
@pytest.mark.parametrize("cuts", [(), (1,), (7, 100, 5000)])
def test_a_native_part_reads_back_as_the_bytes_given(text, cuts):
    """In pieces cut anywhere, as the last part or not, incompressible or
    not: a part of its own that raw inflate reads back, one that is not last
    ended by a sync flush, one that is by the final block."""
    bounds = [0, *(cut for cut in cuts if cut < len(text)), len(text)]
    pieces = [memoryview(text)[a:b] for a, b in zip(bounds, bounds[1:])]
    for last in (False, True):
        part = crypto_engine.native_deflated(pieces, last)
        inflater = zlib.decompressobj(-15)
        assert inflater.decompress(part if last else part + crypto_engine.CLOSING_BLOCK) == text
        assert inflater.eof and not inflater.unused_data
        assert last or part.endswith(crypto_engine.SYNC_MARK)


@pytest.mark.parametrize("inside", [b'"\\ud800"', b"18446744073709551616", b"1e999", b"[" * 300 + b"]" * 300])
def test_a_document_the_native_check_is_not_sure_of_seals_to_its_exact_text(inside):
    """Values the JSON module reads and the C++ check leaves to it."""
    between = HUGE_TEXT.index(b"},{", len(HUGE_TEXT) // 2) + 1
    text = HUGE_TEXT[:between] + b',{"x":' + inside + b"}" + HUGE_TEXT[between:]
    request = HUGE_LAYOUTS["as the program sends it"] % {b"p": json.dumps(PASSWORD).encode(), b"d": text}
    assert reference.open_document(_sent_in_pieces(request)["envelope"], PASSWORD) == text


def _in_the_middle(old, new):
    at = HUGE_TEXT.index(old, len(HUGE_TEXT) // 2)
    return HUGE_TEXT[:at] + new + HUGE_TEXT[at + len(old):]


# The parts' checks take a "},{" for the end of a record in "entries".
SHAPES = {
    "records one level deeper": (b'{"v":' + HUGE_TEXT + b"}", True),
    "a \"},{\" in every record's strings": (HUGE_TEXT.replace(b'"totp":""', b'"totp":"},{"'), True),
    "records in a second array": (HUGE_TEXT[:-1] + b',"more":' + HUGE_TEXT[HUGE_TEXT.index(b"["):-1] + b"}", True),
    "an array closed early": (_in_the_middle(b"},{", b"}],{"), False),
    "a member where a record goes": (_in_the_middle(b"},{", b'},"k":{'), False),
    "an object closed early": (_in_the_middle(b"},{", b"}},{"), False),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_a_document_checked_in_parts_is_read_as_a_whole(shape):
    text, sound = SHAPES[shape]
    request = HUGE_LAYOUTS["as the program sends it"] % {b"p": json.dumps(PASSWORD).encode(), b"d": text}
    reply = _sent_in_pieces(request)
    assert reply == FAILURE if not sound else reference.open_document(reply["envelope"], PASSWORD) == text


@pytest.mark.parametrize("damage", ["cut", "a stray comma", "under another key"])
def test_a_damaged_document_compressed_as_it_arrives_is_refused(damage):
    between = HUGE_TEXT.index(b"},{", len(HUGE_TEXT) // 2) + 1  # two records, far beyond the first parts
    text = HUGE_TEXT[:-2] if damage == "cut" else HUGE_TEXT[:between] + b"," + HUGE_TEXT[between:]
    layout = HUGE_LAYOUTS["as the program sends it"]
    if damage == "under another key":  # which the stream's guess takes for the document
        text, layout = HUGE_TEXT, layout.replace(b',"document":', b',"x\\"document":')
    request = layout % {b"p": json.dumps(PASSWORD).encode(), b"d": text}
    assert _sent_in_pieces(request) == FAILURE


def _large_text(count=12000):
    return text_of(records(count))


@pytest.mark.parametrize("parts", [2, 3, 8])
def test_a_document_compressed_in_parts_is_one_zlib_stream(monkeypatch, parts):
    monkeypatch.setattr(crypto_engine, "_processors", lambda: parts)
    monkeypatch.setattr(crypto_engine, "PART_FROM", 16 * 1024)
    monkeypatch.setattr(crypto_engine, "STRONG_LEVEL_UP_TO", 64 * 1024)
    document = _large_text()
    framed = crypto_engine._framed(memoryview(document))
    stream = framed[4:4 + int.from_bytes(framed[:4], "big")]
    assert zlib.decompress(stream) == document
    assert stream.count(crypto_engine.SYNC_MARK) >= parts - 1
    assert len(framed) == reference.bucket(len(stream) + 4)
    assert len(crypto_engine._inflated_in_parts(stream)) == parts
    assert b"".join(crypto_engine._inflated(framed, len(framed))) == document


def _one_compressor_with_sync_flushes(document, pieces):
    """One stream whose later parts refer back across the sync marks."""
    packer = zlib.compressobj(6)
    step = len(document) // pieces
    out = [packer.compress(document[i * step:(i + 1) * step]) + packer.flush(zlib.Z_SYNC_FLUSH)
           for i in range(pieces - 1)]
    return b"".join(out) + packer.compress(document[(pieces - 1) * step:]) + packer.flush()


def _parts_with_a_wrong_checksum(document):
    stream = bytearray(_one_compressor_with_full_flushes(document, 3))
    stream[-1] ^= 1
    return bytes(stream)


def _one_compressor_with_full_flushes(document, pieces):
    packer = zlib.compressobj(6)
    step = len(document) // pieces
    out = [packer.compress(document[i * step:(i + 1) * step]) + packer.flush(zlib.Z_FULL_FLUSH)
           for i in range(pieces - 1)]
    return b"".join(out) + packer.compress(document[(pieces - 1) * step:]) + packer.flush()


@pytest.mark.parametrize("name, make, opens", [
    ("one stream", lambda text: zlib.compress(text, 9), True),
    ("back references across sync marks", lambda text: _one_compressor_with_sync_flushes(text, 4), True),
    ("full flushes", lambda text: _one_compressor_with_full_flushes(text, 4), True),
    ("a wrong checksum", _parts_with_a_wrong_checksum, False),
])
def test_a_stream_inflates_in_parts_only_as_it_would_as_one(monkeypatch, name, make, opens):
    monkeypatch.setattr(crypto_engine, "_processors", lambda: 4)
    monkeypatch.setattr(crypto_engine, "PART_FROM", 16 * 1024)
    document = _large_text()
    framed = _framed(make(document))
    texts = crypto_engine._inflated(framed, len(framed))
    assert (texts is not None and b"".join(texts) == document) == opens


def _ended_early(document):
    """A final block in the first of two parts."""
    first = zlib.compressobj(6, zlib.DEFLATED, -15)
    second = zlib.compressobj(6, zlib.DEFLATED, -15)
    half = len(document) // 2
    return (b"\x78\x9c" + first.compress(document[:half]) + first.flush() + second.compress(document[half:])
            + second.flush(zlib.Z_SYNC_FLUSH) + second.flush())


READERS = {"libdeflate": crypto_engine._libdeflate, "zlib": lambda: None}


@pytest.mark.skipif(crypto_engine._libdeflate() is None, reason="no libdeflate")
@pytest.mark.parametrize("make", [
    lambda text: _one_compressor_with_sync_flushes(text, 4), lambda text: _one_compressor_with_full_flushes(text, 4),
    lambda text: zlib.compress(text, 1), _ended_early,
    lambda text: crypto_engine._frame(crypto_engine._deflated_parts(text, 1, 5))[4:],
])
def test_libdeflate_reads_each_part_as_zlib_does(make):
    """Parts cut at every sync mark and at other places, as the last part or
    not, with room for all of a part's text or for less: the two readers
    agree on every one (a text and its checksum, or none)."""
    document = _large_text(3000)
    stream = make(document)
    if not stream.startswith(b"\x78"):
        stream = stream[stream.index(b"\x78"):]
    marks = [m.end() for m in re.finditer(re.escape(crypto_engine.SYNC_MARK), stream)]
    cuts = sorted({2, *marks, *range(3, len(stream), len(stream) // 7), len(stream)})
    view = memoryview(stream)
    for start, end in zip(cuts, cuts[1:]):
        for last in (False, True):
            for limit in (len(document) + 1, 3 * (end - start) + 1, 1):
                expected = crypto_engine._inflated_part(view, start, end, last, limit)
                got = crypto_engine._inflated_part_by_libdeflate(READERS["libdeflate"](), view, start, end, last, limit)
                assert (got is None) == (expected is None), (start, end, last, limit)
                if got is not None:
                    assert got[0].tobytes() == expected[0] and got[1] == expected[1]


@pytest.mark.parametrize("reader", READERS)
def test_a_large_stream_opens_in_parts_with_either_reader(monkeypatch, reader):
    monkeypatch.setattr(crypto_engine, "_libdeflate", READERS[reader])
    monkeypatch.setattr(crypto_engine, "_processors", lambda: 4)
    monkeypatch.setattr(crypto_engine, "PART_FROM", 16 * 1024)
    monkeypatch.setattr(crypto_engine, "STRONG_LEVEL_UP_TO", 64 * 1024)
    document = _large_text()
    framed = crypto_engine._framed(memoryview(document))
    texts = crypto_engine._inflated(framed, len(framed))
    assert len(texts) == 4 and b"".join(bytes(text) for text in texts) == document


def test_a_large_vault_sealed_in_parts_opens(crypto, seal):
    document = records(25000)
    envelope = seal(document)
    assert json.loads(reference.open_document(envelope, PASSWORD)) == document
    assert open_run(crypto, envelope).reply == {"ok": True, "document": document}
