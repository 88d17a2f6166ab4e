"""CSV exports: Chrome / Edge, Bitwarden and the KeePass family.

Columns are found by their header names (case-insensitive, trimmed), so
reordered, missing or extra columns do not matter.
"""

from __future__ import annotations

import csv
import io
import re

from tools_import import MAX_FIELD, MAX_ROWS, UNKNOWN, Result, host, one_time_code, refuse

DAMAGED = "La exportación CSV está dañada (comillas sin cerrar o mal colocadas)."
FIELD_TOO_BIG = "La exportación CSV tiene un campo de más de 1 MiB o unas comillas sin cerrar."
TOO_MANY_ROWS = "La exportación CSV tiene demasiadas filas (más de 1000000)."


def _reader(content):
    # An unclosed quote makes the rest of the file one field: the limit ends it.
    csv.field_size_limit(MAX_FIELD)
    return csv.reader(io.StringIO(content, newline=""), strict=True)


def _bounded(rows):
    for count, row in enumerate(rows):
        if count >= MAX_ROWS:
            refuse(TOO_MANY_ROWS)
        yield row


# KeePass 1.x CSV escapes quotes and backslashes with a backslash; doubled
# quotes are accepted too, so hand-edited files still read. The quantifiers
# are possessive: an unclosed quote must fail in one pass, not backtrack
# through every character with a stack entry each.
_BACKSLASH_FIELD = re.compile(r'"((?:[^"\\]++|\\.|"")*+)"|([^,"\r\n]*+)', re.S)
_BACKSLASH_ESCAPE = re.compile(r'\\(["\\])|""')


def _backslash_rows(content):
    rows, row, position, end = [], [], 0, len(content)
    while True:
        match = _BACKSLASH_FIELD.match(content, position)
        assert match is not None  # the unquoted form matches the empty text
        quoted, plain = match.group(1), match.group(2)
        if len(match.group(0)) > MAX_FIELD:
            refuse(FIELD_TOO_BIG)
        if quoted is not None:
            row.append(_BACKSLASH_ESCAPE.sub(lambda m: m.group(1) or '"', quoted))
        else:
            row.append(plain)
        position = match.end()
        if position >= end:
            rows.append(row)
            return rows
        separator = content[position]
        if separator == ",":
            position += 1
            continue
        if separator not in "\r\n":
            refuse(DAMAGED)
        position += 2 if content.startswith("\r\n", position) else 1
        rows.append(row)
        if len(rows) >= MAX_ROWS:
            refuse(TOO_MANY_ROWS)
        row = []
        if position >= end:
            return rows


class _Columns:
    """Header names to column indexes; missing columns read as empty."""

    def __init__(self, header):
        self.index: dict[str, int] = {}
        for position, name in enumerate(header):
            self.index.setdefault(name.strip().lower(), position)

    def has(self, *names):
        return all(name in self.index for name in names)

    def any(self, *names):
        return any(name in self.index for name in names)

    def reader(self, row):
        def get(*names):
            for name in names:
                position = self.index.get(name)
                if position is not None and position < len(row):
                    return row[position]
            return ""

        return get


def _blank(row):
    return not any(field.strip() for field in row)


def _chrome(rows, columns):
    result = Result("Chrome")
    for row in _bounded(rows):
        if _blank(row):
            continue
        get = columns.reader(row)
        result.add(
            get("name"),
            username=get("username"),
            password=get("password"),
            url=get("url"),
            notes=get("note", "notes"),
        )
    return result


def _firefox(rows, columns):
    # Firefox names no login: the title is the site's host.
    result = Result("Firefox")
    for row in _bounded(rows):
        if _blank(row):
            continue
        get = columns.reader(row)
        url = get("url")
        result.add(host(url), username=get("username"), password=get("password"), url=url)
    return result


def _split_uris(value):
    # Bitwarden writes a login's addresses as one comma-separated field.
    return [uri.strip() for uri in next(csv.reader([value.replace("\n", ",")]), []) if uri.strip()]


def _bitwarden(rows, columns):
    result = Result("Bitwarden")
    for row in _bounded(rows):
        if _blank(row):
            continue
        get = columns.reader(row)
        kind = get("type").strip().lower()
        if kind not in ("login", "note", ""):
            result.skip()
            continue
        uris = _split_uris(get("login_uri"))
        totp = get("login_totp")
        result.add(
            get("name"),
            username=get("login_username"),
            password=get("login_password"),
            url=uris[0] if uris else "",
            urls=uris[1:],
            notes=get("notes") + ("\n\n" + get("fields") if get("fields").strip() else ""),
            totp=one_time_code(totp, totp),
            folder=get("folder", "collections").strip(),
        )
    return result


def _group_path(value):
    # KeePass names the database's root group first; the vault has no root.
    parts = [part for part in value.replace("\\", "/").split("/") if part.strip()]
    return "/".join(parts[1:])


def _keepass(rows, columns):
    result = Result("KeePass")
    for row in _bounded(rows):
        if _blank(row):
            continue
        get = columns.reader(row)
        totp = get("totp", "otp")
        result.add(
            get("title", "account"),
            username=get("username", "user name", "login name", "login"),
            password=get("password"),
            url=get("url", "web site", "website"),
            notes=get("notes", "comments"),
            totp=one_time_code(totp, totp),
            folder=_group_path(get("group")),
        )
    return result


def parse(content: str) -> Result:
    reader = _reader(content)
    try:
        columns = _Columns(next(reader, []))
    except csv.Error as error:
        refuse(FIELD_TOO_BIG if "field limit" in str(error) else UNKNOWN)
    try:
        if columns.has("account", "login name"):
            rows = _backslash_rows(content)
            return _keepass(rows[1:], _Columns(rows[0]))
        if columns.has("name") and columns.any("login_uri", "login_username", "login_password"):
            return _bitwarden(reader, columns)
        if columns.has("title", "password") and columns.any("username", "user name", "login name", "url"):
            return _keepass(reader, columns)
        if columns.has("name", "url", "username", "password"):
            return _chrome(reader, columns)
        if columns.has("url", "username", "password") and columns.any("httprealm", "formactionorigin", "guid"):
            return _firefox(reader, columns)
    except csv.Error as error:
        refuse(FIELD_TOO_BIG if "field limit" in str(error) else DAMAGED)
    refuse(UNKNOWN)
