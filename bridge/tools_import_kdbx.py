"""KeePass 2 databases (.kdbx 3.1 and 4), opened with their password and, if
used, a key file, through pykeepass. Entries are read the way the XML
export import reads them; the recycle bin and history are left out and
attachments are counted, never imported."""

from __future__ import annotations

import io
import os
import stat

from tools_import import MAX_ITEMS, PasswordNeeded, Result, TOO_MANY, refuse

DAMAGED = "La base de datos de KeePass está dañada o incompleta."
UNSUPPORTED = "Esta versión de base de datos de KeePass no es compatible; ábrela en KeePass y guárdala de nuevo."
KEY_FILE = "No se pudo leer el archivo de clave."
MISSING = "Falta el componente del motor local que abre bases de datos de KeePass."
ATTACHMENTS = "Adjuntos no importados: {}"
MAX_KEY_FILE = 1024 * 1024
COST = "La base de datos de KeePass pide un coste de derivación de clave mayor del que Zafrela admite."

# What the key derivation named in a header may ask for. The engine is
# killed after 60 s of CPU; a derivation may take about 8 s on a recent
# machine (AES-KDF: 0.11 to 0.14 us a round; Argon2: 1 to 1.6 s of CPU a GiB
# a pass, each lane of each pass a thread costing about as much as 1 MiB
# more), so that one four times slower still ends well within the limit
# (bench_kdbxcost). KeePass's and KeePassXC's defaults, and their "one
# second" settings, stay far below.
MAX_AES_ROUNDS = 60000000
MAX_ARGON2_MEMORY = 1024 * 1024 * 1024  # within the engine's 2 GiB address space
MAX_ARGON2_WORK = 6 * 1024 * 1024 * 1024  # bytes swept: memory times passes, plus LANE_PASS a lane a pass
ARGON2_LANE_PASS = 1024 * 1024
MAX_ARGON2_PARALLELISM = 64


def _kdf_parameters(data):
    """The key derivation's parameters as the header names them, read before
    anything is derived: {"R": rounds} or {"M": bytes, "I": passes, "P": lanes}."""
    import struct

    try:
        major = struct.unpack_from("<H", data, 10)[0]
        position = 12
        parameters: dict[str, int] = {}
        while True:
            if major >= 4:
                kind, size = struct.unpack_from("<BI", data, position)
                position += 5
            else:
                kind, size = struct.unpack_from("<BH", data, position)
                position += 3
            value = data[position:position + size]
            position += size
            if len(value) != size or kind == 0:
                return parameters
            if major < 4 and kind == 6 and size == 8:
                parameters["R"] = struct.unpack("<Q", value)[0]
            elif major >= 4 and kind == 11:
                parameters.update(_variants(value))
    except struct.error:
        refuse(DAMAGED)


def _variants(blob):
    """The integer entries of a KDBX 4 variant dictionary."""
    import struct

    entries, position = {}, 2
    while position < len(blob):
        kind = blob[position]
        if kind == 0:
            break
        size = struct.unpack_from("<I", blob, position + 1)[0]
        name = blob[position + 5:position + 5 + size].decode("utf-8", "replace")
        position += 5 + size
        length = struct.unpack_from("<I", blob, position)[0]
        value = blob[position + 4:position + 4 + length]
        position += 4 + length
        if kind in (0x04, 0x05) and len(value) in (4, 8):  # UInt32, UInt64
            entries[name] = int.from_bytes(value, "little")
    return entries


def _check_cost(data):
    parameters = _kdf_parameters(data)
    rounds = parameters.get("R", 0)
    memory, passes, lanes = parameters.get("M", 0), parameters.get("I", 0), parameters.get("P", 0)
    if rounds > MAX_AES_ROUNDS or memory > MAX_ARGON2_MEMORY or lanes > MAX_ARGON2_PARALLELISM:
        refuse(COST)
    if (memory + lanes * ARGON2_LANE_PASS) * passes > MAX_ARGON2_WORK:
        refuse(COST)


def _key_file(path):
    if path is None:
        return None
    if not isinstance(path, str) or not path or "\0" in path:
        refuse(KEY_FILE)
    try:
        status = os.stat(path)
    except OSError:
        refuse(KEY_FILE)
    if not stat.S_ISREG(status.st_mode) or status.st_size > MAX_KEY_FILE:
        refuse(KEY_FILE)
    return path


def _aes_kdf(key, rounds, composite, chunk=1 << 20):
    """AES-KDF: each half of the composite key encrypted `rounds` times with
    AES-256-ECB, then hashed. Encrypting zero blocks in CBC mode from the
    half as IV gives that chain inside the cipher's own loop, so the millions
    of rounds a KeePassXC database asks for take a fraction of a second
    instead of a Python loop's minute."""
    import hashlib

    from Cryptodome.Cipher import AES

    halves = b""
    for block in (composite[:16], composite[16:32]):
        left = rounds
        while left > 0:
            step = min(left, chunk)
            block = AES.new(key, AES.MODE_CBC, iv=block).encrypt(bytes(16 * step))[-16:]
            left -= step
        halves += block
    return hashlib.sha256(halves).digest()


class _Parsers:
    """The XML library as pykeepass sees it, with every parser it makes (for
    the database's content and for XML key files) refusing entities,
    document types and the network: the same rules as the XML import."""

    def __init__(self, etree):
        self._etree = etree

    def XMLParser(self, **options):  # noqa: N802 - the name pykeepass calls
        options.update(resolve_entities=False, no_network=True, load_dtd=False, huge_tree=False)
        return self._etree.XMLParser(**options)

    def parse(self, source, parser=None):
        return self._etree.parse(source, parser or self.XMLParser())

    def __getattr__(self, name):
        return getattr(self._etree, name)


def _open(data, password, key_file):
    try:
        from pykeepass import PyKeePass
        from pykeepass.exceptions import CredentialsError
        from pykeepass.kdbx_parsing import common, kdbx3, kdbx4
    except ImportError:
        refuse(MISSING)
    kdbx3.aes_kdf = kdbx4.aes_kdf = _aes_kdf
    if not isinstance(common.etree, _Parsers):
        common.etree = _Parsers(common.etree)
    # Without a password or key file the database may still open: one made
    # with neither. Refused then, it asks for its password.
    given = bool(password) or key_file is not None
    try:
        return PyKeePass(io.BytesIO(data), password=password or None, keyfile=key_file)
    except CredentialsError:
        raise PasswordNeeded(wrong=given) from None
    except (MemoryError, RecursionError):
        raise
    except IOError:
        refuse(KEY_FILE)
    except Exception:  # noqa: BLE001 - the parser's own errors: a damaged file
        refuse(DAMAGED)


def _fields(entry):
    """The entry's string fields in their order, as the XML export writes
    them, and the keys of the protected ones (their values are decrypted
    by now; the mark stays)."""
    fields, protected = {}, set()
    for string in entry._element.findall("String"):
        key = (string.findtext("Key") or "").strip()
        if key and key not in fields:
            value = string.find("Value")
            fields[key] = (value.text if value is not None else None) or ""
            if value is not None and (value.get("Protected") or "").strip().lower() == "true":
                protected.add(key)
    return fields, protected


def _uuid(entry):
    import tools_import_keepass

    return tools_import_keepass._hex_uuid(entry._element.findtext("UUID") or "")


def parse(data: bytes, password: str | None, key_file: object) -> Result:
    import tools_import_keepass

    if not (password is None or isinstance(password, str)):
        raise PasswordNeeded()
    _check_cost(data)
    database = _open(data, password, _key_file(key_file))
    if database.version not in ((3, 1), (4, 0), (4, 1)):
        refuse(UNSUPPORTED)
    # As the XML import reads it: a database may have no recycle bin at all.
    recycle_bin = (database.tree.findtext("Meta/RecycleBinUUID") or "").strip()
    if recycle_bin == tools_import_keepass._NO_UUID:
        recycle_bin = ""
    entries: list[tuple] = []
    attachments = 0
    for entry in database.entries:  # history versions are not among them
        group, path = entry.group, []
        excluded = False
        while group is not None and not group.is_root_group:
            if recycle_bin and (group._element.findtext("UUID") or "").strip() == recycle_bin:
                excluded = True
                break
            path.append((group.name or "").strip())
            group = group.parentgroup
        if excluded:
            continue
        if len(entries) >= MAX_ITEMS:
            refuse(TOO_MANY)
        attachments += len(entry._element.findall("Binary"))
        fields, protected = _fields(entry)
        entries.append((_uuid(entry), fields, "/".join(name for name in reversed(path) if name), protected))
    result = Result("KeePass")
    references = tools_import_keepass._References({uuid: fields for uuid, fields, _, _ in entries if uuid})
    for _, fields, folder, protected in entries:
        tools_import_keepass._add(result, references.resolve(fields), folder, protected)
    result.attachments = attachments
    return result
