"""The envelope built and opened from its description in docs/envelope.md
alone, with libsodium's own calls through PyNaCl's low-level bindings and
the standard zlib: a second implementation to check the engine against.
Nothing here comes from the engine's code."""

import base64
import json
import os
import zlib

import nacl.bindings as sodium

FORMAT, KDF, CIPHER, COMPRESSION = "kovra-encrypted-1", "argon2id13", "xchacha20poly1305-ietf", "zlib-padme"


def bucket(size):
    """PADME with a 512-byte floor, from the formula: keep the top
    floor(log2(E)) + 1 bits of the size, E being floor(log2(size))."""
    size = max(size, 512)
    e = size.bit_length() - 1
    s = e.bit_length()  # floor(log2(e)) + 1
    step = 2 ** (e - s)
    return -(-size // step) * step


def key(password, salt, ops, mem):
    return sodium.crypto_pwhash_alg(32, password.encode("utf-8", "surrogatepass"), salt, ops, mem,
                                    sodium.crypto_pwhash_ALG_ARGON2ID13)


def associated_data(envelope):
    header = {name: value for name, value in envelope.items() if name != "ciphertext"}
    return json.dumps(header, sort_keys=True, separators=(",", ":")).encode("ascii")


def frame(document):
    stream = zlib.compress(document, 9)
    used = 4 + len(stream)
    return len(stream).to_bytes(4, "big") + stream + bytes(bucket(used) - used)


def seal(plaintext, password, ops, mem, compressed=True, salt=None, nonce=None):
    """`plaintext` is the sealed bytes themselves: the framed document for
    a compressed envelope (see frame), the document text for an old one."""
    salt, nonce = salt or os.urandom(16), nonce or os.urandom(24)
    envelope = {"format": FORMAT, "kdf": KDF, "cipher": CIPHER, "opsLimit": ops, "memLimit": mem,
                "salt": base64.b64encode(salt).decode(), "nonce": base64.b64encode(nonce).decode()}
    if compressed:
        envelope["compression"] = COMPRESSION
    sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
        plaintext, associated_data(envelope), nonce, key(password, salt, ops, mem))
    envelope["ciphertext"] = base64.b64encode(sealed).decode()
    return envelope


def sealed_plaintext(envelope, password):
    salt, nonce = base64.b64decode(envelope["salt"]), base64.b64decode(envelope["nonce"])
    return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
        base64.b64decode(envelope["ciphertext"]), associated_data(envelope), nonce,
        key(password, salt, envelope["opsLimit"], envelope["memLimit"]))


def open_document(envelope, password):
    """The document's JSON text (bytes)."""
    plaintext = sealed_plaintext(envelope, password)
    if "compression" not in envelope:
        return plaintext
    assert envelope["compression"] == COMPRESSION
    length = int.from_bytes(plaintext[:4], "big")
    assert 4 + length <= len(plaintext) and not any(plaintext[4 + length:])
    inflater = zlib.decompressobj()
    document = inflater.decompress(plaintext[4:4 + length])
    assert inflater.eof and not inflater.unused_data
    return document
