"""A large open: the envelope's cipher undone on several threads by the
engine's native library (the same plaintext as libsodium's one-thread AEAD
call for every length and thread count, and a tag that does not match
leaves nothing of the plaintext behind), and the reply written while the
document is inflated."""

import json
import os
import random
import subprocess
import sys
import zlib

import pytest

import crypto_engine  # noqa: E402  (from the engine folder, see conftest)
import envelope_reference as reference
from conftest import ENGINE_DIR, PASSWORD
from nacl._sodium import ffi, lib

FUNCTIONS = crypto_engine._native_functions()
pytestmark = pytest.mark.skipif(FUNCTIONS is None, reason="no native library")

KEY, NONCE, AAD = os.urandom(32), os.urandom(24), b'{"cipher":"xchacha20poly1305-ietf","format":"x"}'


def sealed(plain, aad=AAD):
    out = ffi.new("unsigned char[]", len(plain) + 16)
    assert lib.crypto_aead_xchacha20poly1305_ietf_encrypt(
        out, ffi.NULL, plain, len(plain), aad, len(aad), ffi.NULL, NONCE, KEY) == 0
    return bytes(ffi.buffer(out))


def split_open(ciphertext, threads, aad=AAD, nonce=NONCE):
    """The native call's result and what its output buffer holds after it
    (the buffer filled with a marker first)."""
    plain = bytearray(b"\xaa" * max(len(ciphertext) - 16, 1))
    with ffi.from_buffer(plain) as into:
        result = FUNCTIONS[3](into, ciphertext, len(ciphertext), aad, len(aad), nonce, KEY, threads)
    return result, bytes(plain[:len(ciphertext) - 16])


@pytest.mark.parametrize("size", [0, 1, 63, 64, 65, 64 * 7 + 5, (1 << 20) + 17, 3 << 20])
@pytest.mark.parametrize("threads", [1, 2, 3, 8, 64])
def test_the_split_open_gives_the_aead_plaintext(size, threads):
    plain = os.urandom(size)
    assert split_open(sealed(plain), threads) == (0, plain)


def _flipped(data, at):
    data = bytearray(data)
    data[at] ^= 0x01
    return bytes(data)


@pytest.mark.parametrize("damage", [
    "first byte", "a middle byte", "last byte before the tag", "the tag", "the associated data", "the nonce",
    "cut short"])
@pytest.mark.parametrize("threads", [1, 3])
def test_a_tag_that_does_not_match_leaves_no_plaintext(damage, threads):
    plain = os.urandom((2 << 20) + 99)
    ciphertext, aad, nonce = sealed(plain), AAD, NONCE
    size = len(ciphertext)
    if damage == "first byte":
        ciphertext = _flipped(ciphertext, 0)
    elif damage == "a middle byte":
        ciphertext = _flipped(ciphertext, size // 2)
    elif damage == "last byte before the tag":
        ciphertext = _flipped(ciphertext, size - 17)
    elif damage == "the tag":
        ciphertext = _flipped(ciphertext, size - 1)
    elif damage == "the associated data":
        aad = _flipped(aad, 3)
    elif damage == "the nonce":
        nonce = _flipped(nonce, 23)
    else:
        ciphertext = ciphertext[:-1]
    result, left = split_open(ciphertext, threads, aad, nonce)
    assert result == -1 and left == bytes(len(left))


def test_the_engine_opens_a_large_envelope_by_the_split_call(monkeypatch):
    """_opened takes the native path from its threshold on and agrees with
    libsodium there and below it."""
    calls = []
    monkeypatch.setattr(crypto_engine, "_processors", lambda: 3)
    monkeypatch.setattr(crypto_engine, "_native_functions",
                        lambda: [*FUNCTIONS[:3], lambda *args: calls.append(args[-1]) or FUNCTIONS[3](*args)])
    for size in (crypto_engine.SPLIT_OPEN_FROM - 17, crypto_engine.SPLIT_OPEN_FROM + 1000):
        plain = os.urandom(size)
        out = bytearray(size)
        with ffi.from_buffer(out) as into:
            assert crypto_engine._opened(into, sealed(plain), AAD, NONCE, KEY)
        assert bytes(out) == plain
    assert calls == [3]


MiB = 1 << 20


def _records_text(count, indent=None):
    rng = random.Random(11)
    entries = [{"id": "%032x" % rng.getrandbits(128), "password": "%024x" % rng.getrandbits(96),
                "title": rng.choice(["correos", "banco ñ", "renfe"]), "notes": "línea 1\nlínea 2"}
               for _ in range(count)]
    return json.dumps({"model": "kovra-vault-1", "entries": entries}, ensure_ascii=False,
                      indent=indent, separators=None if indent else (",", ":")).encode()


def _flushed(document, pieces, flush):
    """One compressor's stream with a flush every len/pieces bytes."""
    packer = zlib.compressobj(6)
    step = len(document) // pieces
    out = [packer.compress(document[i * step:(i + 1) * step]) + packer.flush(flush) for i in range(pieces - 1)]
    return b"".join(out) + packer.compress(document[(pieces - 1) * step:]) + packer.flush()


def _in_parts(document, pieces=12):
    """The stream as this engine makes it: parts that refer to nothing
    before them, one zlib stream in all."""
    return _flushed(document, pieces, zlib.Z_FULL_FLUSH)


def _wrong_checksum(document):
    stream = bytearray(_in_parts(document))
    stream[-1] ^= 1
    return bytes(stream)


def _framed(stream):
    used = 4 + len(stream)
    return len(stream).to_bytes(4, "big") + stream + bytes(crypto_engine.padded_size(used) - used)


TEXT = _records_text(60000)
INDENTED = _records_text(70000, indent=1)
# name: (document, the stream made of it, the reply the engine must give;
# None: one that the program refuses as a whole)
STREAMS = {
    "parts": (TEXT, _in_parts, True),
    "parts with raw line feeds": (INDENTED, _in_parts, True),
    "one stream": (TEXT, lambda text: zlib.compress(text, 6), True),
    "back references across sync marks": (TEXT, lambda text: _flushed(text, 12, zlib.Z_SYNC_FLUSH), True),
    "a wrong checksum": (TEXT, _wrong_checksum, None),
    "no object first": (b" " + TEXT, _in_parts, False),
    "no object last": (TEXT + b" ", _in_parts, None),
}


@pytest.mark.parametrize("name", STREAMS)
def test_a_large_open_replies_as_reading_the_stream_as_one_does(name):
    """The reply written while the parts inflate is byte for byte the one
    a reading as one gives; where that refuses after part of the document
    went out, the reply as a whole is no JSON text at all."""
    document, make, opens = STREAMS[name]
    stream = make(document)
    assert len(stream) >= 2 * MiB
    request = {"op": "native_decrypt", "password": PASSWORD,
               "envelope": reference.seal(_framed(stream), PASSWORD, 1, 8 * MiB)}
    run = subprocess.run([sys.executable, str(ENGINE_DIR / "native_crypto.py")], input=json.dumps(request).encode(),
                         capture_output=True, timeout=120, check=False)
    assert run.stderr == b""
    if opens:
        assert run.stdout == b'{"ok":true,"document":' + document.replace(b"\n", b" ") + b"}\n"
    elif opens is False:
        assert run.stdout == crypto_engine.FAILURE + b"\n"
    else:
        assert run.stdout.endswith(b"\x00\n")
        with pytest.raises(ValueError):
            json.loads(run.stdout)


def _header(stream, first, second=None):
    return bytes((first, stream[1] if second is None else second)) + stream[2:]


SMALL = _records_text(200)
WHOLE_STREAMS = {
    "level 9": zlib.compress(SMALL, 9),
    "empty": zlib.compress(b""),
    "trailing byte": zlib.compress(SMALL) + b"\0",
    "cut in the checksum": zlib.compress(SMALL)[:-1],
    "cut in the data": zlib.compress(SMALL)[:len(zlib.compress(SMALL)) // 2],
    "wrong checksum": zlib.compress(SMALL)[:-1] + bytes((zlib.compress(SMALL)[-1] ^ 1,)),
    "raw deflate": zlib.compress(SMALL, wbits=-15),
    "gzip": zlib.compress(SMALL, wbits=31),
    "preset dictionary flag": _header(zlib.compress(SMALL), 0x78, 0xbb),
    "window beyond 32 KiB": _header(zlib.compress(SMALL), 0x88, 0x1c),
    "small window declared": _header(zlib.compress(SMALL), 0x08, 0x1d),
    "stored blocks": zlib.compress(SMALL, 0),
    "full flushes": _in_parts(SMALL, 5),
    "beyond the largest document": b"".join(
        (lambda packer: [packer.compress(b"0" * MiB) + packer.flush(zlib.Z_FULL_FLUSH) for _ in range(100)]
         + [packer.flush()])(zlib.compressobj(9))),
}


@pytest.mark.skipif(crypto_engine._zlib_reader() is None, reason="no libdeflate")
@pytest.mark.parametrize("name", WHOLE_STREAMS)
def test_libdeflate_reads_a_whole_stream_as_zlib_does(monkeypatch, name):
    stream = WHOLE_STREAMS[name]
    by_libdeflate = crypto_engine._inflated_as_one(stream)
    monkeypatch.setattr(crypto_engine, "_zlib_reader", lambda: None)
    by_zlib = crypto_engine._inflated_as_one(stream)
    assert (by_libdeflate is None) == (by_zlib is None)
    if by_zlib is not None:
        assert bytes(by_libdeflate[0]) == by_zlib[0]
