"""Zafrela's local crypto engine: seals and opens vault documents.

One JSON request on standard input, one JSON reply on standard output (the
program runs native_crypto.py, which imports this module so that its
compiled form is cached). Key derivation is Argon2id (libsodium
crypto_pwhash), the cipher XChaCha20-Poly1305 (IETF). The document is
compressed with zlib and padded to a size bucket before it is sealed. The
envelope carries everything but the password and authenticates its own
header as associated data; docs/envelope.md describes it byte for byte.

Every seal pays this module's start-up and all its work beside the key
derivation, so it imports only what it needs (the raw libsodium binding and
the C half of the JSON module; the Python half pulls in the regular
expression machinery, and nacl.bindings every binding and the typing module,
some 10 ms more per run), derives the key in a second thread while it parses
and compresses, checks the document's syntax without keeping its objects,
and never writes the document again: the sealed plaintext is the document's
own JSON text.

Large vaults: a seal's document is compressed and checked in parts while the
request still arrives, by libzafrela-engine (simdjson and ISA-L, built beside
the engine's interpreter), and an open inflates in parts with Debian's
libdeflate; both through cffi's ABI mode, and where they are missing the
engine does the same with zlib and the JSON module. A large open's cipher
is undone on several threads by the same native library, and its reply is
written part by part while the rest still inflates.
"""

import _thread
import binascii
import os
import sys
import zlib

from nacl._sodium import ffi, lib

TYPE_CHECKING = False
if TYPE_CHECKING:  # for the hints only: a seal imports nothing more
    from collections.abc import Iterator
    from typing import Any

try:
    from _json import make_scanner as _make_scanner, scanstring as _scanstring
except ImportError:  # an interpreter without the C accelerator (the stubs lack these names)
    from json.decoder import scanstring as _scanstring  # type: ignore[attr-defined, no-redef]
    from json.scanner import py_make_scanner as _make_scanner  # type: ignore[import, no-redef]

FORMAT = "kovra-encrypted-1"
KDF = "argon2id13"
CIPHER = "xchacha20poly1305-ietf"

DEFAULT_OPS = 3
DEFAULT_MEM = 64 * 1024 * 1024
# Only for the test suite, and only when the variable says exactly "low".
TEST_OPS = 1
TEST_MEM = 8 * 1024 * 1024

# What an envelope may ask for on open: a hostile file must not make the
# engine allocate gigabytes or spin for long (at most 16 times the default).
MIN_OPS, MAX_OPS = 1, 8
MIN_MEM, MAX_MEM = 8 * 1024 * 1024, 256 * 1024 * 1024
MAX_WORK = 1024 * 1024 * 1024

SALT_BYTES = 16
NONCE_BYTES = 24
KEY_BYTES = 32
TAG_BYTES = 16

# Envelopes sealed before compression lack "compression"; they open as
# they always did. Any other member set is refused.
LEGACY_MEMBERS = frozenset(
    ("cipher", "ciphertext", "format", "kdf", "memLimit", "nonce", "opsLimit", "salt"))
ENVELOPE_MEMBERS = LEGACY_MEMBERS | {"compression"}
COMPRESSION = "zlib-padme"

# The reply to an open must fit under the bridge's output cap, so no larger
# document is sealed and no envelope may inflate beyond it.
REPLY_WRAPPING = len(b'{"ok":true,"document":}')
MAX_DOCUMENT = 100663296 - REPLY_WRAPPING
LENGTH_BYTES = 4
# Smaller documents are padded up to this: an empty vault and one with a
# few records look alike.
PAD_FLOOR = 512
# Level 6 costs about twice level 1's time for an eighth fewer bytes; above
# this size that time would outlast the key derivation.
STRONG_LEVEL_UP_TO = 4 * 1024 * 1024

FAILURE = (b'{"ok":false,"error":"Contrase\\u00f1a incorrecta, archivo alterado o cifrado '
           b'no disponible."}')


class Refused(Exception):
    """The request cannot be served; the reply is the one failure reply."""


class _Context:
    """The settings the C scanner reads (those of json.JSONDecoder)."""

    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    memo: dict = {}

    @staticmethod
    def parse_constant(name: str) -> object:
        raise Refused("not JSON: " + name)


# The stubs want a scanner as the context; the C code reads only the settings.
_scan = _make_scanner(_Context())  # type: ignore[arg-type]
_WHITESPACE = " \t\n\r"


def _skip(text, i):
    while i < len(text) and text[i] in _WHITESPACE:
        i += 1
    return i


class _Checked:
    """Stands for an object value whose syntax was checked and whose Python
    objects were never kept."""

    def __repr__(self):
        return "CHECKED"


CHECKED = _Checked()


def _element_end(text, i, levels):
    """The end of the JSON value at text[i]. Objects and arrays of the first
    `levels` levels are walked here and what lies below is read by the C
    scanner one value at a time and dropped at once, so the document's
    objects never exist all together."""
    first = text[i:i + 1]
    if levels and first == "{":
        i = _skip(text, i + 1)
        if text[i:i + 1] == "}":
            return i + 1
        while True:
            if text[i:i + 1] != '"':
                raise Refused("bad key")
            i = _skip(text, _scanstring(text, i + 1, True)[1])
            if text[i:i + 1] != ":":
                raise Refused("bad member")
            i = _skip(text, _element_end(text, _skip(text, i + 1), levels - 1))
            separator = text[i:i + 1]
            if separator == "}":
                return i + 1
            if separator != ",":
                raise Refused("bad object")
            i = _skip(text, i + 1)
    if levels == 1 and first == "[":
        return _scanned_array_end(text, i)
    if levels and first == "[":
        i = _skip(text, i + 1)
        if text[i:i + 1] == "]":
            return i + 1
        while True:
            i = _element_end(text, i, levels - 1)
            separator = text[i:i + 1]
            if separator not in ",]":
                i = _skip(text, i)
                separator = text[i:i + 1]
            if separator == "]":
                return i + 1
            if separator != ",":
                raise Refused("bad array")
            i += 1
            if text[i:i + 1] in _WHITESPACE:
                i = _skip(text, i)
    value, end = _scan(text, i)
    del value
    return end


def _scanned_array_end(text, i):
    """_element_end of an array whose elements the C scanner reads, in one
    loop: a vault's records are most of a seal's syntax check."""
    scan, whitespace = _scan, _WHITESPACE
    i = _skip(text, i + 1)
    if text[i:i + 1] == "]":
        return i + 1
    while True:
        value, i = scan(text, i)
        del value
        separator = text[i:i + 1]
        if separator == ",":
            i += 1
            if text[i:i + 1] in whitespace:
                i = _skip(text, i)
            continue
        if separator == "]":
            return i + 1
        i = _skip(text, i)
        separator = text[i:i + 1]
        if separator == "]":
            return i + 1
        if separator != ",":
            raise Refused("bad array")
        i = _skip(text, i + 1)


def checked_object(text: str, start: int = 0) -> int:
    """The end of the object at text[start] (after white space), checked as
    the JSON module would check it; refuses anything else."""
    i = _skip(text, start)
    if text[i:i + 1] != "{":
        raise Refused("not an object")
    return _element_end(text, i, 2)


def members(text: str, checked: tuple[str, ...] = ()) -> "Iterator[tuple[str, object, int, int]]":
    """The top-level object's members, one at a time, as (key, value, start,
    end): text[start:end] is the member's own JSON text. An object value of
    a key in `checked` is checked, not built: its value is CHECKED."""
    i = _skip(text, 0)
    if text[i:i + 1] != "{":
        raise Refused("not an object")
    i = _skip(text, i + 1)
    if text[i:i + 1] == "}":
        i += 1
    else:
        while True:
            if text[i:i + 1] != '"':
                raise Refused("bad key")
            key, i = _scanstring(text, i + 1, True)
            i = _skip(text, i)
            if text[i:i + 1] != ":":
                raise Refused("bad member")
            start = _skip(text, i + 1)
            if key in checked and text[start:start + 1] == "{":
                value, end = CHECKED, checked_object(text, start)
            else:
                value, end = _scan(text, start)
            yield key, value, start, end
            i = _skip(text, end)
            if text[i:i + 1] == ",":
                i = _skip(text, i + 1)
                continue
            if text[i:i + 1] == "}":
                i += 1
                break
            raise Refused("bad object")
    if _skip(text, i) != len(text):
        raise Refused("trailing data")


def _value(request, key, kind):
    value = request.get(key, (None,))[0]
    if not isinstance(value, kind):
        raise Refused("missing " + key)
    return value


def _b64(data):
    return binascii.b2a_base64(data, newline=False)


def _unb64(text, exact=None, minimum=0):
    """Strict, canonical Base64: one text for one byte string."""
    if not isinstance(text, str) or not text.isascii():
        raise Refused("not Base64")
    raw = binascii.a2b_base64(text, strict_mode=True)
    # strict_mode still lets stray bits through in the last group
    tail = (len(raw) - 1) // 3 * 3 if raw else 0
    if _b64(raw[tail:]) != text[tail // 3 * 4:].encode("ascii"):
        raise Refused("not canonical Base64")
    if (exact is not None and len(raw) != exact) or len(raw) < minimum:
        raise Refused("wrong length")
    return raw


def _header(ops, mem, salt64, nonce64, compression):
    """The envelope without its ciphertext, in one fixed text (compact JSON,
    keys in code point order): the associated data, so that no member can
    be changed, added or removed without failing the tag."""
    middle = '"compression":"%s",' % compression if compression else ""
    return ('"cipher":"%s",%s"format":"%s","kdf":"%s","memLimit":%d,"nonce":"%s",'
            '"opsLimit":%d,"salt":"%s"' % (CIPHER, middle, FORMAT, KDF, mem, nonce64, ops, salt64)
            ).encode("ascii")


def padded_size(size: int) -> int:
    """PADME: the size rounded up to a multiple of 2^(E - S), E being its
    binary logarithm and S the bit length of E: less than 1/16 more, less
    than 1/32 from 64 KiB on. Sizes below PAD_FLOOR become PAD_FLOOR."""
    size = max(size, PAD_FLOOR)
    exponent = size.bit_length() - 1
    low_bits = exponent - exponent.bit_length()
    mask = (1 << low_bits) - 1
    return (size + mask) & ~mask


# Larger documents are compressed in parts on several threads (zlib lets go
# of the interpreter lock) into one zlib stream, as parallel gzip tools do:
# each part a raw deflate stream of its own, all but the last ended by a sync
# flush, so no part refers back into another; the zlib header before them,
# the Adler-32 of the whole, combined from the parts', after them.
PART_FROM = 1024 * 1024
MOST_PARTS = 8
ADLER_BASE = 65521


def _processors():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _zlib_header(level):
    """The two bytes zlib itself writes before a stream of this level."""
    method = 0x78  # deflate, 32 KiB window
    flags = (0 if level < 2 else 1 if level < 6 else 2 if level == 6 else 3) << 6
    return bytes((method, flags + (31 - (method * 256 + flags) % 31) % 31))


def adler32_combine(first: int, second: int, second_length: int) -> int:
    """The Adler-32 of two texts one after the other, from theirs (as zlib's
    adler32_combine)."""
    rem = second_length % ADLER_BASE
    sum1 = first & 0xffff
    sum2 = (rem * sum1) % ADLER_BASE
    sum1 = (sum1 + (second & 0xffff) + ADLER_BASE - 1) % ADLER_BASE
    sum2 = (sum2 + (first >> 16) + (second >> 16) + ADLER_BASE - rem) % ADLER_BASE
    return sum1 | (sum2 << 16)


def _start(work, index):
    """work(index) on a thread of its own, or here when none can start."""
    try:
        _thread.start_new_thread(work, (index,))
    except RuntimeError:
        work(index)


def _each_on_threads(work, count):
    """work(i) for each i below `count`, all but the last on threads of
    their own; returns once all have ended. A work that raises leaves its
    result missing, which the caller finds."""
    def guarded(i):
        try:
            work(i)
        except BaseException:  # no result for this part
            pass

    left = [count - 1]
    guard = _thread.allocate_lock()
    pending = _thread.allocate_lock()
    if count > 1:
        pending.acquire()

    def worker(i):
        try:
            guarded(i)
        finally:
            with guard:
                left[0] -= 1
                if left[0] == 0:
                    pending.release()

    for i in range(count - 1):
        _start(worker, i)
    guarded(count - 1)
    if count > 1:
        pending.acquire()


def _deflated_parts(plain, level, count):
    """The zlib stream of `plain` as a list of byte strings, its parts
    compressed on `count` threads."""
    size = len(plain)
    bounds = [size * i // count for i in range(count + 1)]
    results: list = [None] * count

    def deflate(i):
        part = plain[bounds[i]:bounds[i + 1]]
        packer = zlib.compressobj(level, zlib.DEFLATED, -15)
        body = packer.compress(part)
        tail = packer.flush(zlib.Z_FINISH if i == count - 1 else zlib.Z_SYNC_FLUSH)
        results[i] = (body, tail, zlib.adler32(part))

    _each_on_threads(deflate, count)
    if any(result is None for result in results):
        raise Refused("compression failed")
    checksum = 1
    pieces = [_zlib_header(level)]
    for i, (body, tail, adler) in enumerate(results):
        checksum = adler32_combine(checksum, adler, bounds[i + 1] - bounds[i])
        pieces += (body, tail)
    pieces.append(checksum.to_bytes(4, "big"))
    return pieces


def _framed(plain):
    """The sealed plaintext of a compressed envelope: the zlib stream's
    length (4 bytes, big-endian), the stream, zero bytes up to the bucket."""
    # Where level 6 is used its time hides behind the key derivation's.
    strong = len(plain) <= STRONG_LEVEL_UP_TO
    level = 6 if strong else 1
    count = 1 if strong else max(1, min(MOST_PARTS, _processors(), len(plain) // PART_FROM))
    return _frame([zlib.compress(plain, level)] if count == 1 else _deflated_parts(plain, level, count))


def _frame(pieces):
    """_framed around a zlib stream given in pieces."""
    length = sum(len(piece) for piece in pieces)
    used = LENGTH_BYTES + length
    return b"".join([length.to_bytes(LENGTH_BYTES, "big"), *pieces, bytes(padded_size(used) - used)])


SYNC_MARK = b"\x00\x00\xff\xff"  # the empty stored block of a sync flush
# A final empty block (fixed codes): read where a block may begin, it ends the
# stream and adds nothing.
CLOSING_BLOCK = b"\x03\x00"
MOST_MARKS = 1024


def _inflated_part(stream, start, end, last, limit):
    """The text of stream[start:end] read as raw deflate on its own, with
    its Adler-32; None unless it ends exactly where a block may begin (the
    last part: at the end of the stream, followed by the 4-byte trailer) and
    inflates to less than `limit` bytes."""
    inflater = zlib.decompressobj(-15)
    text = b""
    try:
        text = inflater.decompress(stream[start:end], limit)
        if inflater.unconsumed_tail or len(text) >= limit:
            _wipe(text)
            return None
        if last:
            sound = inflater.eof and len(inflater.unused_data) == 4
        else:
            sound = not inflater.eof and not inflater.decompress(CLOSING_BLOCK, 1) and inflater.eof \
                and not inflater.unused_data
    except zlib.error:
        _wipe(text)
        return None
    if not sound:
        _wipe(text)
        return None
    return text, zlib.adler32(text)


_deflate: list = []  # libdeflate and its functions, once looked for


def _libdeflate():
    """Debian's libdeflate through cffi (its raw inflate is some three times
    zlib's), or None."""
    if not _deflate:
        _deflate.append(None)
        try:
            import _cffi_backend  # type: ignore[import]
            library = _cffi_backend.load_library("libdeflate.so.0")
            _deflate[:] = [library] + [library.load_function(ffi.typeof(kind), name) for kind, name in (
                ("void *(*)(void)", "libdeflate_alloc_decompressor"),
                ("void(*)(void *)", "libdeflate_free_decompressor"),
                ("int(*)(void *, void *, size_t, void *, size_t, size_t *, size_t *)",
                 "libdeflate_deflate_decompress_ex"),
                ("unsigned int(*)(unsigned int, void *, size_t)", "libdeflate_adler32"))]
        except (ImportError, OSError, AttributeError, ffi.error):
            pass
    return _deflate if _deflate[-1] is not None else None


_maps: list = []  # the parts' maps made while the key is derived


def _prepare_parts(size):
    """While the key is derived: for an envelope whose plaintext of `size`
    bytes will be inflated in parts, libdeflate loaded and the parts' maps
    made, the pages their texts will likely fill (four times the part's
    share of the stream) already touched."""
    length = size - LENGTH_BYTES
    count = min(MOST_PARTS, _processors(), length // PART_FROM)
    if count < 2 or _libdeflate() is None:
        return
    import mmap
    limit = MAX_DOCUMENT // count + 2
    likely = min(limit - 1, 4 * length // count)
    for _ in range(count):
        out = mmap.mmap(-1, limit)
        with ffi.from_buffer(out) as into:
            lib.sodium_memzero(into, likely)
        _maps.append(out)


def _libdeflate_read(alloc, free, inflate, source, out, room):
    """One of libdeflate's readers over source into out, making at most room
    bytes: (bytes read, bytes made), or None when it refuses."""
    used, made = ffi.new("size_t *"), ffi.new("size_t *")
    inflater = alloc()
    if inflater == ffi.NULL:
        return None
    try:
        with ffi.from_buffer(source) as given, ffi.from_buffer(out) as into:
            result = inflate(inflater, given, len(source), into, room, used, made)
    finally:
        free(inflater)
    return (used[0], made[0]) if result == 0 else None


def _inflated_part_by_libdeflate(functions, stream, start, end, last, limit):
    """_inflated_part by libdeflate, which reads only whole streams: a part
    but the last one gets the closing block, and what it read must end
    exactly where the part does (before the trailer of the last one). The
    text lies in an anonymous map, whose untouched pages cost nothing."""
    import mmap
    _, alloc, free, inflate, adler32 = functions
    source = stream[start:end] if last else b"".join((stream[start:end], CLOSING_BLOCK))
    try:
        out = _maps.pop()
    except IndexError:
        out = None
    if out is None or len(out) != limit:
        out = mmap.mmap(-1, limit)
    ran = _libdeflate_read(alloc, free, inflate, source, out, limit - 1)
    if ran is None or ran[0] != len(source) - (4 if last else 0):
        out.close()  # unmapped: nothing of it stays in the process
        return None
    text = memoryview(out)[:ran[1]]
    with ffi.from_buffer(text) as made_text:
        return text, adler32(1, made_text, len(text))


def _inflated_in_parts(stream, first=0, stop=None):
    """The text of the zlib stream in stream[first:stop] (all of it by
    default) made in parts (see _deflated_parts), each
    part inflated on a thread of its own; None when the stream was not made
    so or any part is not sound: then it is read as one. Parts are found at
    sync marks near equal shares of the stream; a part read alone must end
    where a block may begin and may not refer back before its start (zlib
    refuses a distance beyond what it has), and the whole must match the
    stream's own Adler-32, so what comes out is what reading it as one
    gives."""
    stop = len(stream) if stop is None else stop
    size = stop - first
    count = min(MOST_PARTS, _processors(), size // PART_FROM)
    if count < 2 or size < 6:
        return None
    head = stream[first] * 256 + stream[first + 1]
    if stream[first] != 0x78 or head % 31 or stream[first + 1] & 0x20:
        return None
    marks: list[int] = []
    at = stream.find(SYNC_MARK, first + 2, stop - 4)
    while at >= 0 and len(marks) < MOST_MARKS:
        marks.append(at + len(SYNC_MARK))
        at = stream.find(SYNC_MARK, at + 1, stop - 4)
    if not marks:
        return None
    # The mark nearest to each equal share: the parts as this engine makes
    # them, or fewer and longer ones of a stream made on more threads.
    cuts = {min(marks, key=lambda mark: abs(mark - first - size * i // count)) for i in range(1, count)}
    bounds = [first + 2, *sorted(cut for cut in cuts if cut < stop - 4), stop]
    count = len(bounds) - 1
    if count < 2:
        return None
    limit = MAX_DOCUMENT // count + 2
    view = memoryview(stream)  # parts read in place, never copied
    results: list = [None] * count

    functions = _libdeflate()

    def inflate(i):
        if functions is None:
            results[i] = _inflated_part(view, bounds[i], bounds[i + 1], i == count - 1, limit)
        else:
            results[i] = _inflated_part_by_libdeflate(functions, view, bounds[i], bounds[i + 1], i == count - 1, limit)

    _each_on_threads(inflate, count)  # a part without result: read as one
    texts = [result[0] for result in results if result is not None]
    checksum = 1
    for text, adler in (result for result in results if result is not None):
        checksum = adler32_combine(checksum, adler, len(text))
    if len(texts) != count or checksum != int.from_bytes(stream[stop - 4:stop], "big") \
            or sum(len(text) for text in texts) > MAX_DOCUMENT:
        for text in texts:
            _wipe(text)
        return None
    return texts


_whole_stream: list = []  # libdeflate's zlib reader, once looked for


def _zlib_reader():
    """libdeflate_zlib_decompress_ex, or None."""
    functions = _libdeflate()
    if not _whole_stream:
        _whole_stream.append(None)
        if functions is not None:
            try:
                _whole_stream[:] = [functions[0].load_function(
                    ffi.typeof("int(*)(void *, void *, size_t, void *, size_t, size_t *, size_t *)"),
                    "libdeflate_zlib_decompress_ex")]
            except (AttributeError, ffi.error):
                pass
    return (functions, _whole_stream[0]) if _whole_stream[0] is not None else None


def _inflated_as_one_by_libdeflate(reader, stream):
    """_inflated_as_one by libdeflate: the text in an anonymous map, whose
    untouched pages cost nothing; the whole stream must be read, trailer
    and checksum included."""
    import mmap
    (_, alloc, free, _, _), inflate = reader
    out = mmap.mmap(-1, MAX_DOCUMENT + 1)
    ran = _libdeflate_read(alloc, free, inflate, stream, out, MAX_DOCUMENT)
    if ran is None or ran[0] != len(stream):
        out.close()  # unmapped: nothing of it stays in the process
        return None
    return [memoryview(out)[:ran[1]]]


def _inflated_as_one(stream):
    """The text of a zlib stream read as one, or None."""
    reader = _zlib_reader()
    if reader is not None:
        return _inflated_as_one_by_libdeflate(reader, stream)
    inflater = zlib.decompressobj()
    try:
        document = inflater.decompress(stream, MAX_DOCUMENT + 1)
    except zlib.error:
        return None
    if len(document) > MAX_DOCUMENT or not inflater.eof or inflater.unused_data or inflater.unconsumed_tail:
        _wipe(document)
        return None
    return [document]


def _inflated(framed, size):
    """The document inside a compressed envelope's plaintext, never more
    than MAX_DOCUMENT bytes of it, as a list of byte strings; None when the
    frame is not sound."""
    if size < LENGTH_BYTES:
        return None
    whole = framed
    framed = memoryview(framed)
    length = int.from_bytes(framed[0:LENGTH_BYTES], "big")
    end = LENGTH_BYTES + length
    if end > size or framed[end:size] != bytes(size - end):
        return None
    if length < 2 * PART_FROM or _processors() < 2:
        return _inflated_as_one(framed[LENGTH_BYTES:end])
    if isinstance(whole, (bytes, bytearray)):  # searched for the parts' marks in place
        texts = _inflated_in_parts(whole, LENGTH_BYTES, end)
        return texts if texts is not None else _inflated_as_one(framed[LENGTH_BYTES:end])
    stream = framed[LENGTH_BYTES:end].tobytes()  # searched for the parts' marks
    try:
        texts = _inflated_in_parts(stream)
        return texts if texts is not None else _inflated_as_one(stream)
    finally:
        _wipe(stream)


def _wipe(data):
    """Zeros over a buffer the engine made: a libsodium one or the bytes
    that zlib returned (no one else holds those)."""
    if isinstance(data, ffi.CData):
        lib.sodium_memzero(data, ffi.sizeof(data))
    elif data:
        lib.sodium_memzero(ffi.from_buffer(data), len(data))


def _whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


def seal_cost() -> tuple[int, int]:
    if os.environ.get("ZAFRELA_TEST_KDF_COST") == "low":
        return TEST_OPS, TEST_MEM
    return DEFAULT_OPS, DEFAULT_MEM


class Derivation:
    """Argon2id in a second thread. The C call releases the interpreter lock,
    so the main thread parses and decodes the request meanwhile."""

    def __init__(self, password: bytes, salt: bytes, ops: int, mem: int) -> None:
        self.password, self.salt, self.ops, self.mem = password, salt, ops, mem
        self.key = ffi.new("unsigned char[]", KEY_BYTES)
        self._derived = False
        self._done = _thread.allocate_lock()
        self._done.acquire()
        # The new thread needs the interpreter lock once before the C call
        # lets go of it; without this wait the main thread's parsing keeps
        # it up to a switch interval (5 ms) or more.
        started = _thread.allocate_lock()
        started.acquire()
        _thread.start_new_thread(self._run, (password, started))
        started.acquire()

    def _run(self, password, started):
        try:
            started.release()
            self._derived = lib.crypto_pwhash(
                self.key, KEY_BYTES, password, len(password), self.salt, self.ops, self.mem,
                lib.crypto_pwhash_alg_argon2id13()) == 0
        finally:
            self._done.release()

    def wait(self) -> object:
        self._done.acquire()
        self._done.release()
        if not self._derived:
            raise Refused("key derivation failed")
        return self.key

    def wipe(self) -> None:
        self.wait()
        lib.sodium_memzero(self.key, KEY_BYTES)


def _password(request):
    return _value(request, "password", str).encode("utf-8", "surrogatepass")


def _start_seal(request):
    password = _password(request)
    if not password:
        raise Refused("empty password")
    ops, mem = seal_cost()
    return Derivation(password, _random(SALT_BYTES), ops, mem)


def _cost_and_salt(envelope, whole=True):
    """The envelope's header, checked: its key derivation parameters and salt.
    Unless `whole`, members besides the header may still be missing."""
    if whole and envelope.keys() not in (ENVELOPE_MEMBERS, LEGACY_MEMBERS):
        raise Refused("foreign envelope")
    if not envelope.keys() <= ENVELOPE_MEMBERS:
        raise Refused("foreign envelope")
    if (envelope.get("format"), envelope.get("kdf"), envelope.get("cipher")) != (FORMAT, KDF, CIPHER):
        raise Refused("foreign envelope")
    if envelope.get("compression", COMPRESSION) != COMPRESSION:
        raise Refused("foreign envelope")
    ops, mem = envelope.get("opsLimit"), envelope.get("memLimit")
    if not (_whole(ops) and _whole(mem) and MIN_OPS <= ops <= MAX_OPS
            and MIN_MEM <= mem <= MAX_MEM and mem % 1024 == 0 and ops * mem <= MAX_WORK):
        raise Refused("cost out of bounds")
    return ops, mem, _unb64(envelope.get("salt"), exact=SALT_BYTES)


def _start_open(request):
    envelope = _value(request, "envelope", dict)
    ops, mem, salt = _cost_and_salt(envelope)
    return Derivation(_password(request), salt, ops, mem)


def _random(size):
    buffer = ffi.new("unsigned char[]", size)
    lib.randombytes(buffer, size)
    return ffi.buffer(buffer)[:]


class _Compression:
    """The document compressed in a third thread while the main one checks
    its syntax (zlib lets go of the interpreter lock). It works on a guess
    of where the document lies, used only if the check finds it there."""

    SMALLEST = 256 * 1024  # below this a thread costs more than it saves

    def __init__(self, text, data, start, end):
        self.span, self.framed = (start, end), None
        self._done = _thread.allocate_lock()
        self._done.acquire()
        _thread.start_new_thread(self._run, (text, data))

    def _run(self, text, data):
        try:
            plain = _document_bytes(text, data, *self.span)
            if len(plain) <= MAX_DOCUMENT:
                self.framed = _framed(plain)
        except BaseException:  # the main thread compresses again and meets the error itself
            pass
        finally:
            self._done.release()

    def result(self, text, data, start, end):
        self._done.acquire()
        self._done.release()
        return self.framed if (start, end) == self.span else None

    @classmethod
    def guess(cls, text, data):
        """Starts on a large document when the request has the program's
        layout: a seal whose "document" member comes last."""
        if not text.startswith('{"op":"native_encrypt"'):
            return None
        at = text.find('"document":')
        if at < 0:
            return None
        start, end = _skip(text, at + len('"document":')), len(text)
        while end and text[end - 1] in _WHITESPACE:
            end -= 1
        end -= 1  # the request's own "}"
        while end > start and text[end - 1] in _WHITESPACE:
            end -= 1
        if end - start < cls.SMALLEST or text[start] != "{" or text[end - 1] != "}":
            return None
        return cls(text, data, start, end)


class _Stream:
    """A large document compressed in parts while the request still arrives
    (the program sends it last), each part on a worker thread as soon as its
    bytes are in: at the end of the read only the last part is left. As with
    _Compression, the span is a guess, used only where the document lies.

    Parts are cut before the "," of a "},{" where one comes soon, and each is
    then also checked by the native library as the JSON text it would be in
    its place: the first closed by "]}", the others opened by {"":[0 and all
    but the last closed by "]}" (as a vault's records in its "entries"). Each
    check begins where the one before ended, in the same state of the reader
    (an array's value ended, in an object's member), so all of them pass
    exactly when the whole document does; a cut in a string or elsewhere
    fails, and the whole document is checked at the end instead."""

    PART = 1 << 20
    # The request's last bytes close it rather than the document: they wait
    # for the end of the read.
    HOLD = 64 * 1024
    # As far as a part may grow to end before a "},{".
    REACH = 256 * 1024
    OPEN, CLOSE = b'{"":[0', b"]}"

    def __init__(self, start):
        self.start = self.sent = self.received = start
        self.end = None
        self.pending: list = []  # [chunk, first, end] of the bytes from `sent` on
        self.jobs: list = []
        self.queue = None  # a SimpleQueue once the first part is sent
        self.workers = 0
        self.cut_well = True  # every part so far cut before a "},{"

    @classmethod
    def begin(cls, head):
        """A stream when the request's first bytes have the program's layout
        of a seal and name the document; None otherwise."""
        if not head.startswith(b'{"op":"native_encrypt"'):
            return None
        at = head.find(b'"document":')
        if at < 0:
            return None
        start = at + len(b'"document":')
        while head[start:start + 1] in (b" ", b"\t", b"\n", b"\r"):
            start += 1
        if head[start:start + 1] != b"{":
            return None
        return cls(start)

    def feed(self, chunk, offset):
        """The request's bytes chunk, which begins at `offset`."""
        if self.received >= offset + len(chunk):
            return
        first = max(0, self.received - offset)
        self.pending.append([chunk, first, len(chunk)])
        self.received += len(chunk) - first
        if self.received - self.start > MAX_DOCUMENT + self.HOLD:
            return  # too large to be sealed: it is refused later
        if not self.jobs and self.received - self.start <= STRONG_LEVEL_UP_TO + self.HOLD:
            return
        while self.received - self.sent >= self.PART + self.HOLD:
            cut = self._cut()
            if cut is None:
                return  # more bytes may bring the "},{"
            first = self.sent == self.start
            self._send(self._take(cut - self.sent), False, first)

    def _cut(self):
        """Where the next part should end: before the "," of the first "},{"
        from PART bytes on, or at PART bytes when none comes within REACH;
        None while one may still come."""
        target, at = self.sent + self.PART, self.sent
        for chunk, first, end in self.pending:
            low = max(first, first + target - at)
            if low < end:
                found = chunk.find(b"},{", low, end)
                if found >= 0:
                    cut = at + found - first + 1
                    return cut if cut <= self.received - self.HOLD else None
            at += end - first
        if self.received - self.HOLD >= target + self.REACH:
            self.cut_well = False
            return target
        return None

    def _take(self, size):
        pieces, left = [], size
        while left:
            chunk, first, end = self.pending[0]
            if end - first <= left:
                pieces.append(memoryview(chunk)[first:end])
                self.pending.pop(0)
                left -= end - first
            else:
                pieces.append(memoryview(chunk)[first:first + left])
                self.pending[0][1] = first + left
                left = 0
        self.sent += size
        return pieces

    def _send(self, pieces, last, first):
        if self.queue is None:
            _native_functions()  # looked for once, here
            import _queue  # type: ignore[import]  # the C queue alone: threading is not needed
            self.queue = _queue.SimpleQueue()
            self.workers = max(1, min(MOST_PARTS, _processors()))
            for _ in range(self.workers):
                _thread.start_new_thread(self._work, (self.queue,))
        queue: "Any" = self.queue
        done = _thread.allocate_lock()
        done.acquire()
        job = [done, None]
        self.jobs.append(job)
        wrapping = None
        if self.cut_well:
            wrapping = (b"" if first else self.OPEN, b"" if last else self.CLOSE)
        queue.put((pieces, last, wrapping, job))

    @staticmethod
    def _work(queue):
        while True:
            item = queue.get()
            if item is None:
                return
            pieces, last, wrapping, job = item
            try:
                checked = wrapping is not None and native_object([wrapping[0], *pieces, wrapping[1]]) is True
                adler = 1
                for piece in pieces:
                    adler = zlib.adler32(piece, adler)
                native = native_deflated(pieces, last)
                if native is not None:
                    out = [native]
                else:
                    packer = zlib.compressobj(1, zlib.DEFLATED, -15)
                    out = [packer.compress(piece) for piece in pieces]
                    out.append(packer.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH))
                job[1] = (out, adler, sum(len(piece) for piece in pieces), checked)
            except BaseException:  # no result: the document is compressed again
                pass
            finally:
                job[0].release()

    def checked(self):
        """Whether every part passed its check (all are done then)."""
        for job in self.jobs:
            job[0].acquire()
            job[0].release()
        return self.cut_well and all(job[1] is not None and job[1][3] for job in self.jobs)

    def finish(self):
        """At the end of the read: the document's end as the program's layout
        has it (its "}", white space, the request's "}") and its last part
        sent; self.end stays None when the guess cannot hold."""
        queue: "Any" = self.queue
        if not self.jobs or queue is None:
            return
        try:
            tail = b"".join(memoryview(chunk)[first:end] for chunk, first, end in self.pending)
            end = len(tail)
            while end and tail[end - 1] in b" \t\n\r":
                end -= 1
            end -= 1  # the request's own "}"
            while end > 0 and tail[end - 1] in b" \t\n\r":
                end -= 1
            if end >= 1 and tail[end - 1] == 0x7d and self.sent + end - self.start <= MAX_DOCUMENT:
                self._send([memoryview(tail)[:end]], True, False)
                self.end = self.sent + end
        finally:
            for _ in range(self.workers):
                queue.put(None)

    def result(self, text, data, start, end):
        """The framed document if text[start:end] is the streamed span."""
        if _span_of(text, data, start, end) != (self.start, self.end):
            return None
        return self.framed()

    def framed(self):
        """The framed document once all parts are compressed, or None."""
        if self.end is None or self.end - self.start <= STRONG_LEVEL_UP_TO:
            return None
        checksum, pieces = 1, [_zlib_header(1)]
        for job in self.jobs:
            job[0].acquire()
            job[0].release()
            if job[1] is None:
                return None
            out, adler, size, _ = job[1]
            checksum = adler32_combine(checksum, adler, size)
            pieces += out
        pieces.append(checksum.to_bytes(4, "big"))
        return _frame(pieces)


def _span_of(text, data, start, end):
    """The bytes of the request that text[start:end] was decoded from."""
    if text.isascii():
        return start, end
    return len(text[:start].encode("utf-8")), len(data) - len(text[end:].encode("utf-8"))


def _document_bytes(text, data, start, end):
    """The request's own bytes of text[start:end], without a copy: UTF-8
    turns back into exactly the bytes it was decoded from."""
    if text.isascii():
        return memoryview(data)[start:end]
    head = len(text[:start].encode("utf-8"))
    return memoryview(data)[head:len(data) - len(text[end:].encode("utf-8"))]


def encrypt(text: str, data: bytes, request: dict, derivation: Derivation | None,
            compression: "_Compression | _Stream | _Framed | None" = None) -> tuple[list, None]:
    document, start, end = request.get("document", (None, 0, 0))
    if document is not CHECKED and not isinstance(document, dict):
        raise Refused("missing document")
    del document
    derivation = derivation or _start_seal(request)
    plain = compression.result(text, data, start, end) if compression else None
    if plain is None:
        plain = _document_bytes(text, data, start, end)
        if len(plain) > MAX_DOCUMENT:
            raise Refused("document too large to open again")
        plain = _framed(plain)
    nonce = _random(NONCE_BYTES)
    salt64, nonce64 = _b64(derivation.salt).decode("ascii"), _b64(nonce).decode("ascii")
    header = _header(derivation.ops, derivation.mem, salt64, nonce64, COMPRESSION)
    aad = b"{" + header + b"}"
    sealed = ffi.new("unsigned char[]", len(plain) + TAG_BYTES)
    try:
        if lib.crypto_aead_xchacha20poly1305_ietf_encrypt(
                sealed, ffi.NULL, plain, len(plain), aad, len(aad), ffi.NULL, nonce,
                derivation.wait()) != 0:
            raise Refused("cipher failed")
    finally:
        derivation.wipe()
    return [b'{"ok":true,"envelope":{"ciphertext":"', _b64(ffi.buffer(sealed)), b'",',
            header, b"}}"], None


def decrypt(request: dict, derivation: Derivation | None) -> tuple[list, object]:
    derivation = derivation or _start_open(request)
    envelope = _value(request, "envelope", dict)
    if _cost_and_salt(envelope) != (derivation.ops, derivation.mem, derivation.salt):
        raise Refused("request changed")
    nonce = _unb64(envelope["nonce"], exact=NONCE_BYTES)
    ciphertext = _unb64(envelope["ciphertext"], minimum=TAG_BYTES)
    compression = envelope.get("compression")
    aad = b"{" + _header(derivation.ops, derivation.mem, envelope["salt"], envelope["nonce"], compression) + b"}"
    size = len(ciphertext) - TAG_BYTES
    # A bytearray: its parts' marks are searched in place.
    plain = bytearray(max(size, 1))
    _wipe(plain)  # its pages touched while the key is derived
    _kept.append(ciphertext)
    _kept.append(plain)
    streaming = bool(compression) and _StreamedOpen.likely(size)
    if compression and size >= 2 * PART_FROM:
        _prepare_parts(size)
    try:
        with ffi.from_buffer(plain) as into:
            opened = _opened(into, ciphertext, aad, nonce, derivation.wait())
    finally:
        derivation.wipe()
    view = memoryview(plain)[:size]
    streamed = _StreamedOpen.begin(plain, size) if opened and streaming else None
    if streamed is not None:
        return streamed.reply(), streamed.secrets
    if opened and compression:
        texts = _inflated(plain if size == len(plain) else view, size)
        _wipe(plain)
        if texts is None:
            raise Refused("cannot open")
        texts = [text for text in texts if text]
    elif opened:
        texts = [view]
    else:
        texts = []
    # Authentic plaintext is the object text that was sealed: it goes out as
    # it stands, never parsed and written again.
    if not texts or texts[0][0:1] != b"{" or texts[-1][len(texts[-1]) - 1:] != b"}" \
            or sum(len(text) for text in texts) < 2:
        _wipe_all(texts if compression else [])
        _wipe(plain)
        raise Refused("cannot open")
    lines = [_one_line(text) for text in texts]
    if any(line is not None for line in lines):
        for i, line in enumerate(lines):
            if line is not None:
                _wipe(texts[i])
                texts[i] = line
        if not compression:
            _wipe(plain)
    secret = texts if compression or lines[0] is not None else plain
    return [b'{"ok":true,"document":', *texts, b"}"], secret


class _StreamedOpen:
    """A large open's reply written while its document is inflated: the
    stream cut at its sync marks into parts of about PART bytes, inflated in
    order on worker threads, each part's text written as soon as it and all
    before it are in. A part read alone that inflates where a block may
    begin, after a part that did, is exactly the text that reading the
    stream as one gives there (it cannot refer back before its start), so
    what is written is always the document's beginning. A part that fails
    hands the rest to a reading as one; where nothing was written yet, the
    open is done as without streaming. Only a stream that also fails as one,
    or whose checksum or last byte is wrong, once written in part (an
    authentic plaintext that its sealer made unsound), ends the reply with a
    byte that no JSON text holds, so that it is refused as a whole."""

    PART = 256 * 1024
    BROKEN = b"\x00"

    def __init__(self, plain, first, stop, bounds, functions):
        self.plain, self.first, self.stop, self.bounds = plain, first, stop, bounds
        self.functions = functions
        count = len(bounds) - 1
        self.results: list = [None] * count
        self.done = [_thread.allocate_lock() for _ in range(count)]
        for lock in self.done:
            lock.acquire()
        self.next, self.stopped, self.guard = 0, False, _thread.allocate_lock()
        self.secrets: list = [plain]  # wiped once the reply is written
        self.workers, self.wrote = 0, False
        self.left = _thread.allocate_lock()  # held while workers run
        # Each part may inflate to its share of the largest document.
        self.scale = MAX_DOCUMENT / (stop - first)

    @classmethod
    def likely(cls, size):
        return size >= 2 * PART_FROM and _processors() > 1 and _libdeflate() is not None

    @classmethod
    def begin(cls, plain, size):
        """The open under way when the frame is sound and its stream has
        sync marks to cut at; None otherwise (then the open is done as
        without streaming, which refuses what must be refused)."""
        functions = _libdeflate()
        if functions is None or size < LENGTH_BYTES:
            return None
        length = int.from_bytes(plain[0:LENGTH_BYTES], "big")
        first, stop = LENGTH_BYTES, LENGTH_BYTES + length
        if stop > size or length < 2 * PART_FROM:
            return None
        if memoryview(plain)[stop:size] != bytes(size - stop):
            return None
        head = plain[first] * 256 + plain[first + 1]
        if plain[first] != 0x78 or head % 31 or plain[first + 1] & 0x20:
            return None
        bounds = [first + 2]
        at = plain.find(SYNC_MARK, first + 2, stop - 4)
        while at >= 0:
            cut = at + len(SYNC_MARK)
            if cut - bounds[-1] >= cls.PART and stop - 4 - cut >= cls.PART // 2:
                bounds.append(cut)
            at = plain.find(SYNC_MARK, max(at + 1, bounds[-1] + cls.PART - len(SYNC_MARK)), stop - 4)
        if len(bounds) < 2:
            return None
        bounds.append(stop)
        opened = cls(plain, first, stop, bounds, functions)
        return opened if opened._start() else None

    def _start(self):
        count = min(MOST_PARTS, _processors(), len(self.bounds) - 1)
        self.left.acquire()
        self.workers = 1  # this thread's own while it starts them
        started = 0
        for _ in range(count):
            with self.guard:
                self.workers += 1
            try:
                _thread.start_new_thread(self._work, ())
            except RuntimeError:
                self._leave()
                break
            started += 1
        self._leave()
        return started > 0

    def _leave(self):
        with self.guard:
            self.workers -= 1
            if self.workers == 0:
                self.left.release()

    def _work(self):
        place: list = [None, 0]  # this worker's map and where its next text goes
        try:
            while True:
                with self.guard:
                    i = self.next
                    if self.stopped or i >= len(self.results):
                        return
                    self.next += 1
                try:
                    self.results[i] = self._part(i, place)
                except BaseException:  # no result: the part fails
                    pass
                finally:
                    self.done[i].release()
        finally:
            self._leave()

    def _part(self, i, place):
        """(text as written, its length, the Adler-32 of the text inflated)
        of part i, or None. Texts follow one another in the worker's map
        (one that _prepare_parts touched while the key was derived, where
        one is left): a part may take its share of the largest document."""
        import mmap
        _, alloc, free, inflate, adler32 = self.functions
        start, end = self.bounds[i], self.bounds[i + 1]
        last = i == len(self.results) - 1
        allowance = int((end - start) * self.scale) + 2
        out, at = place
        if out is None or len(out) - at < allowance:
            try:
                out = _maps.pop()
            except IndexError:
                out = None
            if out is None or len(out) < allowance:
                out = mmap.mmap(-1, max(allowance, MAX_DOCUMENT // MOST_PARTS))
            place[:] = [out, 0]
            at = 0
        view = memoryview(self.plain)
        source = view[start:end] if last else b"".join((view[start:end], CLOSING_BLOCK))
        used, made = ffi.new("size_t *"), ffi.new("size_t *")
        inflater = alloc()
        if inflater == ffi.NULL:
            return None
        try:
            with ffi.from_buffer(source) as given, ffi.from_buffer(out) as into:
                result = inflate(inflater, given, len(source), into + at, allowance - 1, used, made)
                sound = result == 0 and used[0] == len(source) - (4 if last else 0)
                if not sound:
                    lib.sodium_memzero(into + at, allowance - 1)
                    return None
                size = made[0]
                adler = adler32(1, into + at, size)
        finally:
            free(inflater)
            if not last:
                _wipe(source)
        place[1] = at + size
        text = memoryview(out)[at:at + size]
        if out.find(b"\n", at, at + size) < 0:
            return text, size, adler
        copy = text.tobytes()
        line = copy.replace(b"\n", b" ")
        _wipe(copy)
        _wipe(text)
        return line, size, adler

    def _halt(self):
        """Stops the workers and waits for them; their texts are wiped."""
        with self.guard:
            self.stopped = True
        self.left.acquire()
        self.left.release()
        for result in self.results:
            if result is not None:
                self.secrets.append(result[0])

    def reply(self):
        """The reply's pieces, each given once the one before was written."""
        try:
            yield from self._reply()
        except Exception:  # refused as a whole
            self._halt()
            yield self.BROKEN if self.wrote else FAILURE

    def _reply(self):
        written: list = []
        total, checksum, tail = 0, 1, b""
        for i in range(len(self.results)):
            self.done[i].acquire()
            result, self.results[i] = self.results[i], None
            if result is not None:
                self.secrets.append(result[0])
                total += result[1]
            if result is None or total > MAX_DOCUMENT:
                self._halt()
                if not written:
                    yield from self._unstreamed()
                else:
                    yield from self._rest_as_one(written)
                return
            text, _, adler = result
            checksum = adler32_combine(checksum, adler, result[1])
            if not text:
                continue
            if not written:
                if text[0:1] != b"{":
                    self._halt()
                    yield from self._unstreamed()
                    return
                self.wrote = True
                yield b'{"ok":true,"document":'
            written.append(text)
            tail = text[len(text) - 1:]
            yield text
        self._halt()
        if checksum != int.from_bytes(self.plain[self.stop - 4:self.stop], "big") or tail != b"}" or total < 2:
            yield from self._rest_as_one(written) if written else self._unstreamed()
            return
        yield b"}"

    def _unstreamed(self):
        """The open done as without streaming, nothing having been written."""
        texts = _inflated(self.plain, len(self.plain))
        if texts is not None:
            self.secrets.extend(texts)
            texts = [text for text in texts if text]
        if not texts or texts[0][0:1] != b"{" or texts[-1][len(texts[-1]) - 1:] != b"}" \
                or sum(len(text) for text in texts) < 2:
            yield FAILURE
            return
        lines = [_one_line(text) for text in texts]
        self.secrets.extend(line for line in lines if line is not None)
        self.wrote = True
        yield b'{"ok":true,"document":'
        yield from (text if line is None else line for text, line in zip(texts, lines))
        yield b"}"

    def _rest_as_one(self, written):
        """The document's rest after the texts written, from the stream read
        as one, which begins with exactly those texts."""
        texts = _inflated_as_one(memoryview(self.plain)[self.first:self.stop])
        if texts is None:
            yield self.BROKEN
            return
        document = texts[0]
        self.secrets.append(document)
        line = _one_line(document)
        if line is not None:
            self.secrets.append(line)
            document = line
        at, whole = 0, memoryview(document)
        for text in written:
            if whole[at:at + len(text)] != text:
                yield self.BROKEN
                return
            at += len(text)
        if whole[len(whole) - 1:] != b"}":
            yield self.BROKEN
            return
        yield whole[at:]
        yield b"}"


# From this size on the cipher is undone on several threads.
SPLIT_OPEN_FROM = 1024 * 1024


def _opened(plain, ciphertext, aad, nonce, key):
    """Whether the ciphertext's tag matches, its plaintext then in `plain`
    (nothing of it otherwise): libsodium's AEAD call, or for a large one the
    same construction by the native library on several threads."""
    functions = _native_functions() if len(ciphertext) >= SPLIT_OPEN_FROM else None
    if functions is not None and _processors() > 1:
        with ffi.from_buffer(ciphertext) as sealed, ffi.from_buffer(aad) as data, \
                ffi.from_buffer(nonce) as once:
            return functions[3](plain, sealed, len(ciphertext), data, len(aad), once, key, _processors()) == 0
    return lib.crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain, ffi.NULL, ffi.NULL, ciphertext, len(ciphertext), aad, len(aad), nonce, key) == 0


def _wipe_all(buffers):
    for buffer in buffers:
        _wipe(buffer)


def _one_line(view):
    """A document text with raw line feeds as one line, or None when it has
    none: the program takes a line feed for the end of the reply. They can
    only be white space between tokens (JSON escapes them in strings)."""
    if isinstance(view, memoryview):  # the start of a map: searched in place
        mapped: "Any" = view.obj
        if mapped.find(b"\n", 0, len(view)) < 0:
            return None
        return view.tobytes().replace(b"\n", b" ")
    whole = view if isinstance(view, bytes) else view[:]
    try:
        if whole.find(b"\n") < 0:
            return None
        return whole.replace(b"\n", b" ")
    finally:
        if whole is not view:
            _wipe(whole)


def _starter(request):
    """How to begin the key derivation for this request, once possible."""
    op = request.get("op", (None,))[0]
    if op == "native_encrypt":
        password = request.get("password", (None,))[0]
        if isinstance(password, str) and password:
            return _start_seal
    elif op == "native_decrypt" and "password" in request and "envelope" in request:
        return _start_open
    return None


def _next(text, i):
    """The index after the "," that follows a member; the end of the object
    or of the text stops the reading. A value must be followed by something:
    a number at the very end of the text may still grow."""
    i = _skip(text, i)
    if text[i:i + 1] != ",":
        raise Refused("no further member")
    return _skip(text, i + 1)


def _key(text, i):
    if text[i:i + 1] != '"':
        raise Refused("bad key")
    key, i = _scanstring(text, i + 1, True)
    i = _skip(text, i)
    if text[i:i + 1] != ":":
        raise Refused("bad member")
    return key, _skip(text, i + 1)


def _leading_members(text):
    """The members complete at the start of the request; of an object member
    whose end has not arrived, the members complete so far. A member counts
    once the "," after it has arrived."""
    request: dict = {}
    try:
        i = _skip(text, 0)
        if text[i:i + 1] != "{":
            return request
        i = _skip(text, i + 1)
        while True:
            key, start = _key(text, i)
            if key in request:
                return {}
            if text[start:start + 1] == "{":
                request[key] = inner = {}
                j = _skip(text, start + 1)
                while True:
                    inner_key, value_start = _key(text, j)
                    value, j = _scan(text, value_start)
                    j = _next(text, j)
                    inner[inner_key] = value
            value, end = _scan(text, start)
            i = _next(text, end)
            request[key] = value
    except Exception:  # the text ends anywhere
        return request


def _early_derivation(head):
    """Starts the key derivation from the first bytes of the request when
    they already hold what it needs: the program sends "op", the password and
    an envelope's small members ahead of the document or ciphertext. Only
    complete strings and numbers are used, and the whole request is checked
    against them later."""
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError as error:
        text = head[:error.start].decode("utf-8")
    request = _leading_members(text)
    op, password = request.get("op"), request.get("password")
    if not isinstance(password, str):
        return None
    try:
        if op == "native_encrypt" and password:
            ops, mem = seal_cost()
            return Derivation(password.encode("utf-8", "surrogatepass"), _random(SALT_BYTES), ops, mem)
        if op == "native_decrypt" and isinstance(request.get("envelope"), dict):
            ops, mem, salt = _cost_and_salt(request["envelope"], whole=False)
            return Derivation(password.encode("utf-8", "surrogatepass"), salt, ops, mem)
    except Refused:
        pass
    return None


def read_request() -> tuple[list, Derivation | None, _Stream | None]:
    """The whole request in chunks, the key derivation when it could begin
    before the rest arrived, and a large seal's document compressed as it
    arrived."""
    chunks: list[bytes] = []
    seen, derivation, stream = 0, None, None
    while True:
        chunk = os.read(0, 1 << 20)
        if not chunk:
            if stream is not None:
                stream.finish()
            return chunks, derivation, stream
        chunks.append(chunk)
        if stream is not None:
            stream.feed(chunk, seen)
        if seen < 65536 and (derivation is None or stream is None):
            head = b"".join(chunks)
            if derivation is None:
                derivation = _early_derivation(head)
            if stream is None:
                stream = _Stream.begin(head)
                offset = 0
                for earlier in chunks if stream is not None else ():
                    stream.feed(earlier, offset)
                    offset += len(earlier)
        seen += len(chunk)


def _request(text, derivation):
    """The request's members as key: (value, start, end), a document's object
    checked, not built; the key derivation, begun here once possible."""
    request: dict = {}
    for key, value, start, end in members(text, checked=("document",)):
        if key in request:
            raise Refused("duplicate member")
        request[key] = (value, start, end)
        if derivation is None:
            begin = _starter(request)
            if begin is not None:
                derivation = begin(request)
    if derivation is not None and derivation.password != _password(request):
        raise Refused("request changed")
    return request, derivation


_native: list = []  # the engine's native library and its functions, once looked for
# An open's large buffers, kept until the exit: freed before the reply is
# written, their pages would be given back on its way.
_kept: list = []


def _native_functions():
    """The check, the part compression and the split open of
    libzafrela-engine (beside the engine's interpreter), or None."""
    if not _native:
        _native.append(None)
        try:
            import _cffi_backend
            library = _cffi_backend.load_library(os.path.join(os.path.dirname(sys.prefix), "libzafrela-engine.so"))
            _native[:] = [library] + [library.load_function(ffi.typeof(kind), name) for kind, name in (
                ("int(*)(unsigned char **, size_t *, size_t)", "zafrela_json_object"),
                ("long(*)(unsigned char **, size_t *, size_t, unsigned char *, size_t, int)", "zafrela_deflate_part"),
                ("int(*)(unsigned char *, unsigned char *, size_t, unsigned char *, size_t, unsigned char *,"
                 " unsigned char *, size_t)", "zafrela_open"))]
        except (ImportError, OSError, AttributeError, ffi.error):
            pass
    return _native if _native[-1] is not None else None


def _pieces(pieces):
    """The C arrays of the buffers' addresses and sizes, and what keeps them."""
    keep = [ffi.from_buffer("unsigned char[]", piece) for piece in pieces]
    return keep, ffi.new("unsigned char *[]", keep), ffi.new("size_t[]", [len(piece) for piece in keep])


def native_object(pieces: list) -> bool | None:
    """Whether the bytes of these buffers, one after the other, are one JSON
    object by the native check: True only where the engine's own check would
    say so too; False where it is not one or the check is not sure; None
    without the library."""
    functions = _native_functions()
    if functions is None:
        return None
    keep, addresses, sizes = _pieces(pieces)
    return functions[1](addresses, sizes, len(keep)) == 1


def native_deflated(pieces: list, last: bool) -> bytes | None:
    """The buffers' bytes as one raw deflate part of their own by the native
    library (ISA-L), ended as _Stream's parts are; None without it or when it
    fails."""
    functions = _native_functions()
    if functions is None:
        return None
    keep, addresses, sizes = _pieces(pieces)
    size = sum(len(piece) for piece in keep)
    capacity = size + size // 8 + 4096  # beyond what stored blocks would take
    out = ffi.new("unsigned char[]", capacity)
    made = functions[2](addresses, sizes, len(keep), out, capacity, 1 if last else 0)
    return ffi.buffer(out, made)[:] if made >= 0 else None


class _Framed:
    def __init__(self, framed):
        self.framed = framed

    def result(self, text, data, start, end):
        return self.framed


def _served_checked_natively(chunks, derivation, stream):
    """serve() of a large seal in the program's layout whose document the
    native check finds one JSON object: then only the request around it is
    decoded and read, an empty object standing in for it. None when the check
    is absent or not sure, or the document does not lie where the stream
    found it: then serve() reads the whole request, as without the check."""
    start, end, offset = stream.start, stream.end, 0
    head, views, tail = [], [], []
    for chunk in chunks:
        size = len(chunk)
        if offset < start:
            head.append(chunk[:start - offset])
        if offset < end and offset + size > start:
            views.append(memoryview(chunk)[max(0, start - offset):min(size, end - offset)])
        if offset + size > end:
            tail.append(chunk[max(0, end - offset):])
        offset += size
    if not (stream.checked() or native_object(views)):
        return None
    try:
        before = b"".join(head).decode("utf-8")
        text = before + "{}" + b"".join(tail).decode("utf-8")
        request, derivation = _request(text, derivation)
    except Exception:  # the whole request is read again and meets the error itself
        return None
    if request.get("op", (None,))[0] != "native_encrypt" \
            or request.get("document", (None,))[1:] != (len(before), len(before) + 2):
        return None
    framed = stream.framed()
    if framed is None:
        return None
    return encrypt(text, b"", request, derivation, _Framed(framed))


def serve_request(chunks: list, derivation: Derivation | None, stream: _Stream | None) -> tuple[list, object]:
    """serve() of the request read in these chunks."""
    if stream is not None and stream.end is not None and derivation is not None:
        served = _served_checked_natively(chunks, derivation, stream)
        if served is not None:
            return served
    data = b"".join(chunks)
    del chunks[:]
    return serve(data, derivation, stream)


def serve(data: bytes, derivation: Derivation | None, stream: _Stream | None = None) -> tuple[list, object]:
    """The reply as a list of byte strings and buffers, and the buffer to
    wipe once it was written (or None)."""
    text = data.decode("utf-8")
    compression = stream if stream is not None and stream.jobs else _Compression.guess(text, data)
    request, derivation = _request(text, derivation)
    op = request.get("op", (None,))[0]
    if op == "native_encrypt":
        return encrypt(text, data, request, derivation, compression)
    if op == "native_decrypt":
        _kept.extend((data, text, request))
        return decrypt(request, derivation)
    raise Refused("unknown operation")


def _widen_pipes():
    """Larger pipes carry a whole vault in a few reads instead of dozens."""
    try:
        import fcntl
        for fd in (0, 1):
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
    except (ImportError, AttributeError, OSError):
        pass


def main() -> None:
    _widen_pipes()
    try:
        if lib.sodium_init() < 0:
            raise Refused("libsodium unavailable")
        reply, secret = serve_request(*read_request())
    except BaseException:  # a failure's details may quote the input: none go anywhere
        reply, secret = [FAILURE], None
    try:
        out = sys.stdout.buffer
        out.writelines(reply)
        out.write(b"\n")  # the end of the answer: the program need not wait for the exit
        out.flush()
    except BaseException:
        pass
    if isinstance(secret, list):
        _wipe_all(secret)
    elif secret is not None:
        _wipe(secret)
    # Nothing is left to tidy: skip freeing every parsed record one by one.
    os._exit(0)
