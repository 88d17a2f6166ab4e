"""The entries of a KeePass database as two independent readers see them.

  kdbx_reader.py pykeepass FILE   password on standard input, read with pykeepass
  kdbx_reader.py xml              keepassxc-cli's XML export on standard input

Prints a JSON array, one object per entry:
{"group": "a/b", "fields": {key: value}} with every string field; the group
path leaves out the database's top group. The two readers list entries in
different orders.
"""

import json
import sys


def from_pykeepass(path, password):
    from pykeepass import PyKeePass

    database = PyKeePass(path, password=password)
    entries = []
    for entry in database.entries:
        names, group = [], entry.group
        while group is not None and not group.is_root_group:
            names.append(group.name)
            group = group.parentgroup
        fields = {
            "Title": entry.title or "",
            "UserName": entry.username or "",
            "Password": entry.password or "",
            "URL": entry.url or "",
            "Notes": entry.notes or "",
        }
        fields.update({key: value or "" for key, value in entry.custom_properties.items()})
        if entry.otp:  # pykeepass keeps this one out of the custom properties
            fields["otp"] = entry.otp
        entries.append({"group": "/".join(reversed(names)), "fields": fields})
    return entries


def from_xml(text):
    import xml.etree.ElementTree as etree

    entries = []

    def walk(group, names):
        for entry in group.findall("Entry"):
            fields = {string.findtext("Key"): string.findtext("Value") or "" for string in entry.findall("String")}
            entries.append({"group": "/".join(names), "fields": fields})
        for child in group.findall("Group"):
            walk(child, names + [child.findtext("Name")])

    for top in etree.fromstring(text).find("Root").findall("Group"):
        walk(top, [])
    return entries


if __name__ == "__main__":
    if sys.argv[1] == "pykeepass":
        result = from_pykeepass(sys.argv[2], sys.stdin.readline().rstrip("\n"))
    else:
        result = from_xml(sys.stdin.buffer.read())
    json.dump(result, sys.stdout, ensure_ascii=False)
