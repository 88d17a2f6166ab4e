"""Bitwarden's unencrypted JSON export (personal and organisation vaults)."""

import json

from tools_import import UNKNOWN, Result, field_lines, one_time_code, refuse, text

DAMAGED = "La exportación JSON está dañada o incompleta."
ENCRYPTED = (
    "La exportación de Bitwarden está cifrada y Zafrela no puede leerla. "
    "Exporta de nuevo en formato .json sin cifrar."
)

LOGIN, SECURE_NOTE = 1, 2


def _names(document, key):
    names = {}
    listing = document.get(key)
    if isinstance(listing, list):
        for item in listing:
            if isinstance(item, dict) and isinstance(item.get("id"), str):
                names[item["id"]] = text(item.get("name"))
    return names


def _fields(item):
    fields = item.get("fields")
    pairs = []
    if isinstance(fields, list):
        for field in fields:
            if isinstance(field, dict):
                # Linked fields only point at another member; they hold no value.
                if field.get("linkedId") is not None and field.get("value") is None:
                    continue
                value = field.get("value")
                if isinstance(value, bool):
                    value = "true" if value else "false"
                pairs.append((text(field.get("name")), text(value)))
    return field_lines(pairs)


def _folder(item, folders, collections):
    folder = folders.get(item.get("folderId"), "") if isinstance(item.get("folderId"), str) else ""
    if not folder and isinstance(item.get("collectionIds"), list):
        for identifier in item["collectionIds"]:
            if isinstance(identifier, str) and collections.get(identifier):
                return collections[identifier]
    return folder


def parse(content):
    try:
        document = json.loads(content)
    except ValueError:
        refuse(DAMAGED)
    if not isinstance(document, dict):
        refuse(UNKNOWN)
    if document.get("encrypted") is True:
        refuse(ENCRYPTED)
    items = document.get("items")
    if not isinstance(items, list):
        refuse(UNKNOWN)
    folders = _names(document, "folders")
    collections = _names(document, "collections")
    result = Result("Bitwarden")
    for item in items:
        if not isinstance(item, dict):
            result.skip()
            continue
        kind = item.get("type")
        if isinstance(kind, bool) or kind not in (LOGIN, SECURE_NOTE):
            result.skip()
            continue
        login = item.get("login") if kind == LOGIN else None
        if not isinstance(login, dict):
            login = {}
        uris = login.get("uris")
        addresses = []
        if isinstance(uris, list):
            for uri in uris:
                address = text(uri.get("uri")) if isinstance(uri, dict) else text(uri)
                if address.strip():
                    addresses.append(address.strip())
        totp = text(login.get("totp"))
        result.add(
            text(item.get("name")),
            username=text(login.get("username")),
            password=text(login.get("password")),
            url=addresses[0] if addresses else "",
            urls=addresses[1:],
            notes="\n\n".join(block for block in (text(item.get("notes")), _fields(item)) if block),
            totp=one_time_code(totp, totp),
            folder=_folder(item, folders, collections).strip(),
        )
    return result
