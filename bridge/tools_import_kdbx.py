"""KeePass 2 databases (.kdbx 3.1 and 4), opened with their password and, if
used, a key file, through pykeepass. Entries are read the way the XML
export import reads them; the recycle bin and history are left out and
attachments are counted, never imported."""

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


def _aes_kdf(key, rounds, composite):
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
            step = min(left, 1 << 20)
            block = AES.new(key, AES.MODE_CBC, iv=block).encrypt(bytes(16 * step))[-16:]
            left -= step
        halves += block
    return hashlib.sha256(halves).digest()


def _open(data, password, key_file):
    try:
        from pykeepass import PyKeePass
        from pykeepass.exceptions import CredentialsError
        from pykeepass.kdbx_parsing import kdbx3, kdbx4
    except ImportError:
        refuse(MISSING)
    kdbx3.aes_kdf = kdbx4.aes_kdf = _aes_kdf
    if not password and key_file is None:
        raise PasswordNeeded()
    try:
        return PyKeePass(io.BytesIO(data), password=password or None, keyfile=key_file)
    except CredentialsError:
        raise PasswordNeeded(wrong=True) from None
    except (MemoryError, RecursionError):
        raise
    except IOError:
        refuse(KEY_FILE)
    except Exception:  # noqa: BLE001 - the parser's own errors: a damaged file
        refuse(DAMAGED)


def _fields(entry):
    """The entry's string fields in their order, as the XML export writes them."""
    fields = {}
    for string in entry._element.findall("String"):
        key = (string.findtext("Key") or "").strip()
        if key and key not in fields:
            fields[key] = string.findtext("Value") or ""
    return fields


def _uuid(entry):
    import tools_import_keepass

    return tools_import_keepass._hex_uuid(entry._element.findtext("UUID") or "")


def parse(data, password, key_file):
    import tools_import_keepass

    if not (password is None or isinstance(password, str)):
        raise PasswordNeeded()
    database = _open(data, password, _key_file(key_file))
    if database.version not in ((3, 1), (4, 0), (4, 1)):
        refuse(UNSUPPORTED)
    # As the XML import reads it: a database may have no recycle bin at all.
    recycle_bin = (database.tree.findtext("Meta/RecycleBinUUID") or "").strip()
    if recycle_bin == tools_import_keepass._NO_UUID:
        recycle_bin = ""
    entries, attachments = [], 0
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
        count = len(entry._element.findall("Binary"))
        attachments += count
        entries.append((_uuid(entry), _fields(entry), "/".join(name for name in reversed(path) if name), count))
    result = Result("KeePass")
    references = tools_import_keepass._References({uuid: fields for uuid, fields, _, _ in entries if uuid})
    for _, fields, folder, _ in entries:
        tools_import_keepass._add(result, references.resolve(fields), folder)
    result.attachments = attachments
    return result
