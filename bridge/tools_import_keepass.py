"""KeePass 2 XML exports (KeePass, and the programs that write its format).

The file is read by expat callbacks, so a large export never sits in memory
as a tree; document type declarations and entities are refused outright.
"""

from __future__ import annotations

import base64
import binascii
import re

from tools_import import (
    MAX_EXPORT_BYTES,
    MAX_FIELD,
    MAX_ITEMS,
    TOO_MANY,
    TOTP_KEPT,
    UNKNOWN,
    Result,
    field_lines,
    one_time_code,
    refuse,
)

DAMAGED = "La exportación XML está dañada o incompleta."
DECLARATIONS = "La exportación XML contiene declaraciones de tipo o de entidades, que Zafrela no admite."
PROTECTED = (
    "La exportación de KeePass contiene valores cifrados que Zafrela no puede leer. "
    "Expórtala de nuevo desde KeePass como «KeePass XML (2.x)»."
)

REFERENCES = (
    "Las referencias entre entradas de la exportación de KeePass ({REF:…}) crecen demasiado "
    "al resolverlas; Zafrela no puede importarla."
)
FIELD_TOO_BIG = "La exportación XML tiene un campo de más de 1 MiB."
TOO_MANY_ELEMENTS = "La exportación XML tiene demasiados elementos (más de 3000000)."
TOO_MANY_STRINGS = "La exportación XML tiene una entrada con demasiados campos (más de 10000)."
MAX_STRINGS = 10000
MAX_ELEMENTS = 3000000  # a 64 MiB export as KeePass writes it has about 1.6 million
_READ = frozenset(("Group", "Entry", "String", "UUID", "Key", "Value", "RecycleBinUUID", "Name"))

STANDARD = ("Title", "UserName", "Password", "URL", "Notes")
_NO_UUID = "AAAAAAAAAAAAAAAAAAAAAA=="
_EXTRA_URL = re.compile(r"KP2A_URL(_\d+)?")
_REFERENCE = re.compile(r"\{REF:([TUPAN])@I:([0-9A-Fa-f]{32})\}", re.I)
_REFERENCED = {"T": "Title", "U": "UserName", "P": "Password", "A": "URL", "N": "Notes"}
_ALGORITHMS = {"HMAC-SHA-1": "SHA1", "HMAC-SHA-256": "SHA256", "HMAC-SHA-512": "SHA512"}
_HASH_MODES = {"sha1": "SHA1", "sha256": "SHA256", "sha512": "SHA512"}


def _local(tag):
    return tag.rpartition("}")[2] if isinstance(tag, str) else ""


def _hex_uuid(value):
    try:
        return base64.b64decode(value.strip(), validate=True).hex().upper()
    except (binascii.Error, ValueError):
        return ""


class _Group:
    __slots__ = ("name", "excluded")

    def __init__(self, excluded):
        self.name = ""
        self.excluded = excluded


def _address(secret, algorithm, digits, period, label):
    """A bare key when every parameter is the default, else an otpauth address."""
    from urllib.parse import quote

    secret = secret.strip()
    if algorithm in ("", "SHA1") and digits in ("", "6") and period in ("", "30"):
        return secret
    query = ["secret=" + quote(secret, safe="")]
    for name, value in (("algorithm", algorithm), ("digits", digits), ("period", period)):
        if value:
            query.append(f"{name}={quote(value, safe='')}")
    return f"otpauth://totp/{quote(label, safe='')}?{'&'.join(query)}"


def _key_base32(fields):
    if fields.get("TimeOtp-Secret-Base32", "").strip():
        return fields["TimeOtp-Secret-Base32"]
    try:
        if fields.get("TimeOtp-Secret", ""):
            raw = fields["TimeOtp-Secret"].encode("utf-8")
        elif fields.get("TimeOtp-Secret-Hex", "").strip():
            raw = bytes.fromhex(re.sub(r"\s", "", fields["TimeOtp-Secret-Hex"]))
        elif fields.get("TimeOtp-Secret-Base64", "").strip():
            raw = base64.b64decode(fields["TimeOtp-Secret-Base64"].strip(), validate=True)
        else:
            return ""
    except (ValueError, binascii.Error):
        return "-"  # refused by the parser, so the fields end up in the notes
    return base64.b32encode(raw).decode("ascii").rstrip("=")


def _one_time_code(fields, title):
    """(totp, notes block, field names used) from the fields KeePass and its plug-ins write."""
    if fields.get("otp", "").strip():
        value = fields["otp"].strip()
        candidate = value
        if not value.lower().startswith("otpauth://") and "key=" in value:
            # key=...&step=30&size=6&otpHashMode=Sha256
            from urllib.parse import unquote

            options: dict[str, str] = {}
            for pair in value.split("&"):
                name, _, setting = pair.partition("=")
                options.setdefault(name.strip().lower(), unquote(setting.strip()))
            if options.get("type", "totp").lower() != "totp":
                candidate = "otpauth://hotp/"
            else:
                mode = options.get("otphashmode", "")
                candidate = _address(
                    options.get("key", ""),
                    _HASH_MODES.get(mode.lower(), mode.upper()),
                    options.get("size", ""),
                    options.get("step", ""),
                    title,
                )
        return (*one_time_code(candidate, value), {"otp"})
    timed = [key for key in fields if key.startswith("TimeOtp-")]
    if any(key.startswith("TimeOtp-Secret") and fields[key].strip() for key in timed):
        algorithm = fields.get("TimeOtp-Algorithm", "").strip()
        candidate = _address(
            _key_base32(fields),
            _ALGORITHMS.get(algorithm.upper(), algorithm),
            fields.get("TimeOtp-Length", "").strip(),
            fields.get("TimeOtp-Period", "").strip(),
            title,
        )
        original = field_lines((key, fields[key]) for key in timed)
        return (*one_time_code(candidate, original), set(timed))
    if fields.get("TOTP Seed", "").strip():
        # "30;6": period and digits; "30;S" marks Steam codes.
        period, _, rest = fields.get("TOTP Settings", "").partition(";")
        digits = rest.partition(";")[0].strip()
        candidate = _address(fields["TOTP Seed"], "", digits, period.strip(), title)
        used = {"TOTP Seed", "TOTP Settings"}
        original = field_lines((key, fields[key]) for key in ("TOTP Seed", "TOTP Settings") if key in fields)
        return (*one_time_code(candidate, original), used)
    return "", "", set()


class _References:
    """Field references to other entries ({REF:P@I:uuid}) replaced by the value
    they name, four levels deep at most. Every replacement is paid for from
    one budget for the whole file: a few kilobytes of references that name
    each other over and over would otherwise expand to gigabytes."""

    DEPTH = 4

    def __init__(self, entries):
        self.entries = entries
        self.budget = MAX_EXPORT_BYTES

    def field(self, value, depth=0):
        if "{" not in value:
            return value

        def replace(match):
            target = self.entries.get(match.group(2).upper())
            if target is None or depth >= self.DEPTH:
                return match.group(0)
            text = self.field(target.get(_REFERENCED[match.group(1).upper()], ""), depth + 1)
            self.budget -= len(text) + 1
            if self.budget < 0:
                refuse(REFERENCES)
            return text

        value = _REFERENCE.sub(replace, value)
        if len(value) > MAX_FIELD:
            refuse(REFERENCES)
        return value

    def resolve(self, fields):
        return {key: self.field(value) for key, value in fields.items()}


def _add(result, fields, folder, protected=frozenset()):
    """`protected`: the keys of the strings KeePass protects in memory, kept hidden."""
    title = fields.get("Title", "")
    totp, kept, used = _one_time_code(fields, title.strip())
    if not totp and kept and any(key in protected for key in used):
        # A refused code's protected secret is never written into the notes:
        # its fields stay fields, and the notes only name them.
        kept = TOTP_KEPT + " " + ", ".join(key for key in fields if key in used)
        used = set()
    urls, custom, hidden = [], [], []
    for key, value in fields.items():
        if key in STANDARD or key in used:
            continue
        if _EXTRA_URL.fullmatch(key):
            urls.append(value)
        elif key in protected:
            hidden.append((key, value))
        else:
            custom.append((key, value))
    result.add(
        title,
        username=fields.get("UserName", ""),
        password=fields.get("Password", ""),
        url=fields.get("URL", ""),
        urls=urls,
        notes="\n\n".join(block for block in (fields.get("Notes", ""), field_lines(custom)) if block.strip()),
        totp=(totp, kept),
        folder=folder,
        hidden=hidden,
    )


class _Reader:
    """Expat callbacks that keep only what the import needs: the text of the
    few elements it reads, one entry's fields at a time, and the open
    groups. Nothing else of the document is kept, so a large or oddly
    shaped file costs its parse time and little memory."""

    def __init__(self):
        self.tags = []  # local names of the open elements
        self.groups = []  # the open groups that hold entries (children of Root or of such a group)
        self.group_depths = []  # depth of each of them
        self.recycle_bin = ""
        self.entries = []
        self.elements = 0
        self.opened = 0  # groups that hold entries
        self.strings = 0  # fields of the open entry
        self.entry_depth = 0  # depth of the open entry, 0 when none
        self.uuid, self.fields, self.hidden = "", {}, set()
        self.key = self.value = ""
        self.protected = self.in_memory = False
        self.hide = False  # the open string's value is protected
        self.text_depth = 0  # depth of the element whose text is collected
        self.text, self.size = [], 0

    def start(self, name, attributes):
        self.elements += 1
        if self.elements > MAX_ELEMENTS:
            refuse(TOO_MANY_ELEMENTS)
        tag = name.rpartition("}")[2]
        tags = self.tags
        if not tags and tag != "KeePassFile":
            refuse(UNKNOWN)
        parent = tags[-1] if tags else ""
        # Text after an element's first child does not count (as in a tree's .text).
        self.text_depth = 0
        tags.append(tag)
        if tag not in _READ:
            return
        depth = len(tags)
        in_group = bool(self.group_depths) and self.group_depths[-1] == depth - 1
        collect = False
        if tag == "Group" and (parent == "Root" or (parent == "Group" and in_group)):
            self.opened += 1
            if self.opened > MAX_ITEMS:
                refuse(TOO_MANY)
            self.groups.append(_Group(self.groups[-1].excluded if self.groups else False))
            self.group_depths.append(depth)
        elif tag == "Entry" and in_group and not self.entry_depth:
            self.entry_depth = depth
            self.uuid, self.fields, self.hidden, self.strings = "", {}, set(), 0
        elif self.entry_depth and depth == self.entry_depth + 1:
            if tag == "String":
                self.key = self.value = ""
                self.hide = False
                self.strings += 1
                if self.strings > MAX_STRINGS:
                    refuse(TOO_MANY_STRINGS)
            collect = tag == "UUID"
        elif self.entry_depth and depth == self.entry_depth + 2 and parent == "String":
            if tag == "Value":
                self.protected = attributes.get("Protected", "").strip().lower() == "true"
                self.in_memory = attributes.get("ProtectInMemory", "").strip().lower() == "true"
            collect = tag in ("Key", "Value")
        elif parent == "Meta" and tag == "RecycleBinUUID":
            collect = True
        elif in_group and tag in ("UUID", "Name"):
            collect = True
        if collect:
            self.text_depth, self.text, self.size = depth, [], 0

    def characters(self, data):
        if self.text_depth and self.text_depth == len(self.tags):
            self.size += len(data)
            if self.size > MAX_FIELD:
                refuse(FIELD_TOO_BIG)
            self.text.append(data)

    def _collected(self):
        text = "".join(self.text)
        self.text = []
        return text

    def end(self, name):
        depth = len(self.tags)
        tag = self.tags.pop()
        if tag not in _READ:
            return
        parent = self.tags[-1] if self.tags else ""
        text = self._collected()
        self.text_depth = 0
        if self.group_depths and self.group_depths[-1] == depth:
            self.groups.pop()
            self.group_depths.pop()
        elif depth == self.entry_depth:
            self.entry_depth = 0
            if not self.groups[-1].excluded:
                if len(self.entries) >= MAX_ITEMS:
                    refuse(TOO_MANY)
                folder = "/".join(group.name for group in self.groups[1:] if group.name)
                self.entries.append((self.uuid, self.fields, folder, self.hidden))
        elif self.entry_depth and depth == self.entry_depth + 1:
            if tag == "UUID":
                self.uuid = _hex_uuid(text)
            elif tag == "String" and self.key and self.key not in self.fields:
                self.fields[self.key] = self.value
                if self.hide:
                    self.hidden.add(self.key)
        elif self.entry_depth and depth == self.entry_depth + 2 and parent == "String":
            if tag == "Key":
                self.key = text.strip()
            elif tag == "Value":
                # Protected="True" marks values still encrypted with the
                # database's stream key: unreadable without the database.
                if self.protected and text:
                    refuse(PROTECTED)
                self.value = text
                self.hide = self.protected or self.in_memory
        elif parent == "Meta" and tag == "RecycleBinUUID":
            self.recycle_bin = text.strip()
        elif self.group_depths and self.group_depths[-1] == depth - 1:
            if tag == "UUID":
                uuid = text.strip()
                if self.recycle_bin and self.recycle_bin != _NO_UUID and uuid == self.recycle_bin:
                    self.groups[-1].excluded = True
            elif tag == "Name":
                self.groups[-1].name = text.strip()


def _refuse_declarations(*_):
    raise _Declaration()


class _Declaration(Exception):
    pass


def parse(data: bytes) -> Result:
    from xml.parsers import expat

    reader = _Reader()
    parser = expat.ParserCreate(namespace_separator="}")
    parser.buffer_text = True
    parser.buffer_size = 1 << 16
    parser.StartElementHandler = reader.start
    parser.EndElementHandler = reader.end
    parser.CharacterDataHandler = reader.characters
    # Document types and entities are refused outright, as are external ones.
    parser.StartDoctypeDeclHandler = _refuse_declarations
    parser.EntityDeclHandler = _refuse_declarations
    parser.ExternalEntityRefHandler = _refuse_declarations
    parser.SetParamEntityParsing(expat.XML_PARAM_ENTITY_PARSING_NEVER)
    try:
        parser.Parse(data, True)
    except _Declaration:
        refuse(DECLARATIONS)
    except expat.ExpatError:
        refuse(DAMAGED)
    result = Result("KeePass")
    references = _References({uuid: fields for uuid, fields, _, _ in reader.entries if uuid})
    for _, fields, folder, hidden in reader.entries:
        _add(result, references.resolve(fields), folder, hidden)
    return result
