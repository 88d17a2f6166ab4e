"""KeePass 2 XML exports (KeePass, and the programs that write its format).

The file is read as a stream so a large export never sits in memory as one
tree; document type declarations and entities are refused outright.
"""

import base64
import binascii
import io
import re

from tools_import import UNKNOWN, Result, field_lines, one_time_code, refuse

DAMAGED = "La exportación XML está dañada o incompleta."
DECLARATIONS = "La exportación XML contiene declaraciones de tipo o de entidades, que Zafrela no admite."
PROTECTED = (
    "La exportación de KeePass contiene valores cifrados que Zafrela no puede leer. "
    "Expórtala de nuevo desde KeePass como «KeePass XML (2.x)»."
)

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


def _strings(entry):
    """The entry's string fields in their order, and its UUID."""
    fields = {}
    uuid = ""
    for child in entry:
        tag = _local(child.tag)
        if tag == "UUID":
            uuid = _hex_uuid(child.text or "")
        elif tag == "String":
            key, value = "", ""
            for part in child:
                if _local(part.tag) == "Key":
                    key = (part.text or "").strip()
                elif _local(part.tag) == "Value":
                    # Protected="True" marks values still encrypted with the
                    # database's stream key: unreadable without the database.
                    if part.get("Protected", "").strip().lower() == "true" and part.text:
                        refuse(PROTECTED)
                    value = part.text or ""
            if key and key not in fields:
                fields[key] = value
    return uuid, fields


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

            options = {}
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


def _resolve(fields, entries, depth=0):
    """Field references to other entries ({REF:P@I:uuid}) replaced by the value they name."""

    def replace(match):
        target = entries.get(match.group(2).upper())
        if target is None or depth >= 4:
            return match.group(0)
        value = target.get(_REFERENCED[match.group(1).upper()], "")
        return _resolve({"value": value}, entries, depth + 1)["value"]

    return {key: _REFERENCE.sub(replace, value) if "{" in value else value for key, value in fields.items()}


def _add(result, fields, folder):
    title = fields.get("Title", "")
    totp, kept, used = _one_time_code(fields, title.strip())
    urls, custom = [], []
    for key, value in fields.items():
        if key in STANDARD or key in used:
            continue
        if _EXTRA_URL.fullmatch(key):
            urls.append(value)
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
    )


def parse(data):
    from xml.etree.ElementTree import ParseError

    from defusedxml import DefusedXmlException
    from defusedxml.ElementTree import iterparse

    recycle_bin = ""
    stack, groups, entries = [], [], []
    try:
        events = iterparse(io.BytesIO(data), events=("start", "end"), forbid_dtd=True)
        for event, element in events:
            tag = _local(element.tag)
            parent = _local(stack[-1].tag) if stack else ""
            if event == "start":
                if not stack and tag != "KeePassFile":
                    refuse(UNKNOWN)
                if tag == "Group" and parent in ("Root", "Group"):
                    groups.append(_Group(groups[-1].excluded if groups else False))
                stack.append(element)
                continue
            stack.pop()
            parent = _local(stack[-1].tag) if stack else ""
            if parent == "Meta" and tag == "RecycleBinUUID":
                recycle_bin = (element.text or "").strip()
            elif parent == "Group" and tag == "UUID" and groups:
                uuid = (element.text or "").strip()
                if recycle_bin and recycle_bin != _NO_UUID and uuid == recycle_bin:
                    groups[-1].excluded = True
            elif parent == "Group" and tag == "Name" and groups:
                groups[-1].name = (element.text or "").strip()
            elif parent == "Group" and tag == "Entry":
                # Entries inside History are older versions and never reach here.
                if not groups[-1].excluded:
                    uuid, fields = _strings(element)
                    folder = "/".join(group.name for group in groups[1:] if group.name)
                    entries.append((uuid, fields, folder))
                stack[-1].remove(element)
            elif tag == "Group" and parent in ("Root", "Group"):
                groups.pop()
                stack[-1].remove(element)
            elif tag in ("History", "DeletedObjects", "Meta"):
                element.clear()
    except DefusedXmlException:
        refuse(DECLARATIONS)
    except ParseError:
        refuse(DAMAGED)
    result = Result("KeePass")
    by_uuid = {uuid: fields for uuid, fields, _ in entries if uuid}
    for _, fields, folder in entries:
        _add(result, _resolve(fields, by_uuid), folder)
    return result
