"""A large envelope's cipher undone on several threads by the engine's native
library: the same plaintext as libsodium's one-thread AEAD call for every
length and thread count, and a tag that does not match leaves nothing of
the plaintext behind."""

import os

import pytest

import crypto_engine  # noqa: E402  (from the engine folder, see conftest)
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
