"""One-time codes (RFC 6238 over RFC 4226) with the program's own parsing rules.

The program parses and computes codes itself; these commands and the import
use the same rules, so a secret this module accepts is one the program shows.
"""

from __future__ import annotations

import re
import time as _time

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
ADDRESS_PREFIX = "otpauth://"

TOTP_ONLY = "Solo se admite TOTP."
BAD_ALGORITHM = "Algoritmo TOTP no admitido."
BAD_PARAMETERS = "Clave o parámetros TOTP inválidos."
BAD_BASE32 = "Clave Base32 inválida."
BAD_TIME = "Hora inválida para el código TOTP."

# The program's regular expressions are not Unicode-aware: \s is ASCII white
# space only, so Python's Unicode \s would accept more than the program does.
_SEPARATORS = re.compile(r"[ \t\n\v\f\r-]")
_KEY = re.compile(r"[A-Z2-7]{16,1024}")
_DECIMAL = re.compile(r"[ \t\n\v\f\r]*[+-]?[0-9]+[ \t\n\v\f\r]*")
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1


class Config:
    __slots__ = ("key", "algorithm", "digits", "period")

    def __init__(self) -> None:
        self.key = b""
        self.algorithm = "sha1"
        self.digits = 6
        self.period = 30


def _to_int(text):
    """A decimal integer as the program reads it: 0 when invalid or too big."""
    # The program's conversion reads its digits as a C string: a NUL ends them.
    text = text.partition("\0")[0]
    if not _DECIMAL.fullmatch(text):
        return 0
    value = int(text.strip(" \t\n\v\f\r"))
    return value if _INT_MIN <= value <= _INT_MAX else 0


def _percent_decode(text):
    from urllib.parse import unquote

    # '+' stays a plus sign: query items of an address are not form data.
    return unquote(text, errors="replace")


# The URL splitter silently drops tabs and line breaks anywhere in an address;
# the program's URL parser keeps them as data (so "SHA\t256" or a tab in the
# host is refused there). Percent-encoded, they survive the split as data too.
_KEPT_CONTROLS = str.maketrans({"\t": "%09", "\n": "%0A", "\r": "%0D"})


def _query_items(address):
    from urllib.parse import urlsplit

    parts = urlsplit(address.translate(_KEPT_CONTROLS))
    items = []
    if parts.query:
        for pair in parts.query.split("&"):
            key, _, value = pair.partition("=")
            items.append((_percent_decode(key), _percent_decode(value)))
    return parts.hostname or "", items


def _first(items, name):
    for key, value in items:
        if key == name:
            return value
    return None


def parse(text: object) -> tuple[Config | None, str]:
    """Returns (Config, "") or (None, the program's message)."""
    if not isinstance(text, str):
        text = ""
    config = Config()
    secret = text
    if text.startswith(ADDRESS_PREFIX):
        try:
            host, items = _query_items(text)
        except ValueError:
            host, items = "", []
        if host != "totp":
            return None, TOTP_ONLY
        secret = _first(items, "secret") or ""
        algorithm = (_first(items, "algorithm") or "").upper()
        if algorithm and algorithm not in ("SHA1", "SHA256", "SHA512"):
            return None, BAD_ALGORITHM
        config.algorithm = {"SHA256": "sha256", "SHA512": "sha512"}.get(algorithm, "sha1")
        digits = _first(items, "digits")
        if digits is not None:
            config.digits = _to_int(digits)
        period = _first(items, "period")
        if period is not None:
            config.period = _to_int(period)
    secret = _SEPARATORS.sub("", secret).upper().rstrip("=")
    if not _KEY.fullmatch(secret) or config.digits not in (6, 8) or not 15 <= config.period <= 120:
        return None, BAD_PARAMETERS
    key = bytearray()
    buffer = bits = 0
    for char in secret:
        buffer = (buffer << 5) | ALPHABET.index(char)
        bits += 5
        if bits >= 8:
            bits -= 8
            key.append((buffer >> bits) & 0xFF)
            buffer &= (1 << bits) - 1
    if buffer:
        return None, BAD_BASE32
    config.key = bytes(key)
    return config, ""


def validate(text: object) -> str:
    """The program's message for a secret it would refuse, or "" when accepted."""
    return parse(text)[1]


def code(config: Config, moment: int) -> str:
    """The code for `moment` (seconds since the epoch), "" for negative times or no key."""
    import hashlib
    import hmac

    if moment < 0 or not config.key:
        return ""
    counter = (moment // config.period).to_bytes(8, "big")
    mac = hmac.new(config.key, counter, getattr(hashlib, config.algorithm)).digest()
    offset = mac[-1] & 0x0F
    value = int.from_bytes(mac[offset:offset + 4], "big") & 0x7FFFFFFF
    return str(value % (10**config.digits)).zfill(config.digits)


def _moment(request):
    if "time" not in request:
        return int(_time.time())
    value = request["time"]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if isinstance(value, float) and not value.is_integer():
        return None
    value = int(value)
    return value if value >= 0 else None


def run(request: dict) -> dict:
    secret = request.get("secret")
    config, error = parse(secret if isinstance(secret, str) else "")
    if config is None:
        return {"ok": False, "error": error}
    if request.get("op") == "vault_totp_validate":
        return {"ok": True}
    moment = _moment(request)
    if moment is None:
        return {"ok": False, "error": BAD_TIME}
    return {
        "ok": True,
        "code": code(config, moment),
        "remaining": config.period - moment % config.period,
        "period": config.period,
        "digits": config.digits,
    }
