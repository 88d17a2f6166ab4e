"""Reads the exports of other password managers into credential records.

The format is recognised by the file's content, never by its name. The
export is only read; every failure is an "ok": false reply with a Spanish
message that the program shows as it is.
"""

from __future__ import annotations

import os
import stat

from refusal import Refusal

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import NoReturn

MAX_EXPORT_BYTES = 64 * 1024 * 1024
# Bounds that keep any file, however shaped, within seconds and a bounded
# amount of memory. No real export comes near them: the program itself takes
# at most 10000 records, and no password manager writes megabyte fields.
MAX_FIELD = 1024 * 1024  # characters in one field, also after references are resolved
MAX_ITEMS = 100000  # records and skipped items together
MAX_ROWS = 1000000  # CSV rows, blank ones included

NO_INPUT = "No se indicó el archivo de exportación."
UNREADABLE = "No se pudo leer el archivo de exportación."
TOO_BIG = "El archivo de exportación es demasiado grande (más de 64 MiB)."
EMPTY = "El archivo de exportación está vacío."
NOT_UTF8 = "Formato de exportación no reconocido: el archivo no es texto UTF-8."
KEEPASS_DATABASE = (
    "Es una base de datos de KeePass 1 (.kdb). Ábrela en KeePass y expórtala como "
    "«KeePass XML (2.x)» o en CSV para importarla."
)
UNKNOWN = (
    "Formato de exportación no reconocido. Usa una base de datos de KeePass (.kdbx) o una "
    "exportación de Chrome, Firefox, KeePass o Bitwarden en CSV, XML o JSON."
)
TOTP_KEPT = "Clave TOTP no importada:"
TOO_MANY = "La exportación tiene demasiados elementos (más de 100000); Zafrela importa como mucho 10000 credenciales."
TOO_COMPLEX = "La exportación es demasiado grande o compleja para importarla."

# The signature that opens every KeePass database file, and that of KeePass 2's.
_KDBX_MAGIC = bytes.fromhex("03d9a29a")
_KDBX_2 = bytes.fromhex("03d9a29a67fb4bb5")


PASSWORD_NEEDED = "Este archivo está protegido con contraseña: escribe la contraseña del archivo para importarlo."
WRONG_PASSWORD = "La contraseña del archivo (o su archivo de clave) no es correcta."


class PasswordNeeded(Refusal):
    """The file is encrypted: the reply asks for its password, or says that
    the one given (with its key file) does not open it."""

    def __init__(self, wrong: bool = False) -> None:
        super().__init__(WRONG_PASSWORD if wrong else PASSWORD_NEEDED)
        self.wrong = wrong

    def reply(self) -> dict:
        reply = super().reply()
        reply["passwordRequired"] = True
        if self.wrong:
            reply["wrongPassword"] = True
        return reply


def refuse(message: str) -> NoReturn:
    raise Refusal(message)


def _read(path):
    # O_NONBLOCK: opening a FIFO must not hang the engine.
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        before = os.stat(path)
        if not stat.S_ISREG(before.st_mode):
            refuse(UNREADABLE)
        if before.st_size > MAX_EXPORT_BYTES:
            refuse(TOO_BIG)
        descriptor = os.open(path, flags)
    except OSError:
        refuse(UNREADABLE)
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            refuse(UNREADABLE)
        if status.st_size > MAX_EXPORT_BYTES:
            refuse(TOO_BIG)
        chunks = []
        total = 0
        while True:
            chunk = os.read(descriptor, 1 << 20)
            if not chunk:
                break
            total += len(chunk)
            # The file may grow after the size check.
            if total > MAX_EXPORT_BYTES:
                refuse(TOO_BIG)
            chunks.append(chunk)
    except OSError:
        refuse(UNREADABLE)
    finally:
        os.close(descriptor)
    return b"".join(chunks)


def decode(data: bytes) -> str:
    """The export's text: UTF-8 with or without a byte-order mark, or UTF-16 with one."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    elif data.startswith((b"\xff\xfe", b"\xfe\xff")):
        try:
            return data.decode("utf-16")
        except UnicodeDecodeError:
            refuse(NOT_UTF8)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        refuse(NOT_UTF8)


# Shared record building -------------------------------------------------------


def text(value: object) -> str:
    """A member read leniently: strings as they are, numbers as digits, else empty."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool) or value is None:
        return ""
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return str(int(value)) if value.is_integer() else repr(value)
    return ""


def host(url: str) -> str:
    from urllib.parse import urlsplit

    url = url.strip()
    if not url:
        return ""
    try:
        name = urlsplit(url).hostname or urlsplit("//" + url).hostname or ""
    except ValueError:
        return ""
    return name.strip(".")


def join_notes(*blocks: str) -> str:
    kept = [block.replace("\r\n", "\n").strip("\n") for block in blocks if block and block.strip()]
    return "\n\n".join(kept)


def field_lines(fields: Iterable[tuple[str, str]]) -> str:
    return "\n".join(f"{name}: {value}" for name, value in fields if name or value)


class Result:
    def __init__(self, provider: str) -> None:
        self.provider = provider
        self.entries: list[dict[str, object]] = []
        self.skipped = 0
        self.attachments: int | None = None  # how many a KeePass database held, which the import leaves out

    def _count(self):
        if len(self.entries) + self.skipped >= MAX_ITEMS:
            refuse(TOO_MANY)

    def skip(self) -> None:
        self._count()
        self.skipped += 1

    def add(self, title: str, username: str = "", password: str = "", url: str = "", urls: Iterable[str] = (),
            notes: str = "", totp: tuple[str, str] | None = None, folder: str = "",
            hidden: Iterable[tuple[str, str]] = ()) -> None:
        """Appends one record, or counts it as skipped when it has no usable title.

        `totp` is the (secret, notes block) pair that one_time_code gives;
        `hidden` the (name, value) pairs of fields the export kept hidden,
        which become protected custom fields instead of lines of the notes.
        """
        self._count()
        url = url.strip()
        addresses = []
        for address in urls:
            address = address.strip()
            if address and address != url and address not in addresses:
                addresses.append(address)
        if not url and addresses:
            url = addresses.pop(0)
        title = title.strip()
        if not title:
            title = host(url)
        if not title:
            self.skipped += 1
            return
        secret, kept = ("", "")
        if totp:
            secret, kept = totp
        record: dict[str, object] = {
            "title": title,
            "username": username,
            "password": password,
            "url": url,
            "notes": join_notes(notes, kept),
            "totp": secret,
        }
        if addresses:
            record["urls"] = addresses
        fields = [{"name": name, "value": value, "protected": True} for name, value in hidden if name or value]
        if fields:
            record["fields"] = fields
        if folder:
            record["folder"] = folder
        self.entries.append(record)

    def reply(self) -> dict:
        reply = {"ok": True, "provider": self.provider, "entries": self.entries, "skipped": self.skipped}
        if self.attachments is not None:
            reply["attachments"] = self.attachments
        return reply


def one_time_code(candidate: str, original: str, label: str = "") -> tuple[str, str]:
    """(totp, notes block): the secret when the program accepts it, else kept in the notes.

    `original` is the text the export stored, shown as it was when refused.
    """
    import tools_totp

    candidate = candidate.strip()
    if not candidate:
        return "", ""
    error = tools_totp.validate(candidate)
    # Steam codes use their own alphabet: the program would show wrong codes.
    if not error and "encoder=steam" in candidate.lower():
        error = tools_totp.BAD_PARAMETERS
    if error:
        original = original.strip()
        return "", TOTP_KEPT + ("\n" if "\n" in original else " ") + original
    return candidate, ""


# Entry point -----------------------------------------------------------------------


def _recognise(content, password):
    if content.lstrip()[:1] in ("{", "["):
        import tools_import_bitwarden

        return tools_import_bitwarden.parse(content, password)
    import tools_import_csv

    return tools_import_csv.parse(content)


def _peek(data):
    """The first characters of the export, for telling XML from the rest."""
    head = data[:4096]
    if head.startswith((b"\xff\xfe", b"\xfe\xff")):
        return head.decode("utf-16", errors="ignore").lstrip()[:1]
    return head.removeprefix(b"\xef\xbb\xbf").decode("utf-8", errors="ignore").lstrip()[:1]


def run(request: dict) -> dict:
    path = request.get("input")
    if not isinstance(path, str) or not path or "\0" in path:
        return {"ok": False, "error": NO_INPUT}
    password = request.get("password")
    if not isinstance(password, str) or not password:
        password = None
    try:
        data = _read(path)
        if data.startswith(_KDBX_MAGIC):
            if not data.startswith(_KDBX_2):
                refuse(KEEPASS_DATABASE)
            import tools_import_kdbx

            return tools_import_kdbx.parse(data, password, request.get("keyFile")).reply()
        if _peek(data) == "<":
            # The XML parser reads the byte-order mark and encoding declaration itself.
            import tools_import_keepass

            return tools_import_keepass.parse(data).reply()
        content = decode(data)
        del data
        if not content.strip():
            refuse(EMPTY)
        return _recognise(content, password).reply()
    except Refusal as refusal:
        return refusal.reply()
    except (MemoryError, RecursionError):
        # The bridge caps the engine's address space: this is where a file
        # that would need more ends.
        return {"ok": False, "error": TOO_COMPLEX}
    except Exception:  # noqa: BLE001 - any other fault still answers in Spanish
        return {"ok": False, "error": UNREADABLE}
