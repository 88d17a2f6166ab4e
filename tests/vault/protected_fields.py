"""KeePass databases with protected custom strings, through pykeepass.

  protected_fields.py make FILE   password on standard input: one entry,
                                  "Caja", with the protected string "PIN"
                                  (value: the second line of standard input)
                                  and the plain string "Sucursal" = "Centro"
  protected_fields.py read FILE   password on standard input; prints a JSON
                                  array, per entry {"title", "strings":
                                  {key: [value, protected]}} with every
                                  string but the five standard ones
"""

import json
import sys

STANDARD = ("Title", "UserName", "Password", "URL", "Notes")


def make(path, password, pin):
    from pykeepass import create_database

    database = create_database(path, password=password)
    entry = database.add_entry(database.root_group, "Caja", "ana", "clave-de-la-caja", url="https://caja.es")
    entry.set_custom_property("PIN", pin)
    entry.set_custom_property("Sucursal", "Centro")
    # Protected: encrypted with the database's inner stream when saved.
    entry._element.xpath('String/Key[text()="PIN"]/../Value')[0].set("Protected", "True")
    database.save()


def read(path, password):
    from pykeepass import PyKeePass

    entries = []
    for entry in PyKeePass(path, password=password).entries:
        strings = {}
        for string in entry._element.findall("String"):
            key, value = string.findtext("Key"), string.find("Value")
            if key not in STANDARD:
                strings[key] = [value.text or "", value.get("Protected") == "True"]
        entries.append({"title": entry.title or "", "strings": strings})
    return entries


if __name__ == "__main__":
    lines = sys.stdin.read().split("\n")
    if sys.argv[1] == "make":
        make(sys.argv[2], lines[0], lines[1])
    else:
        json.dump(read(sys.argv[2], lines[0]), sys.stdout, ensure_ascii=False)
