"""Public suffixes and registrable domains, from the Public Suffix List.

The list is read from a copy beside the engine when one ships there, else
from the system's publicsuffix data. Hosts and rules are compared label by
label; ASCII (punycode) labels of the host are also tried in their Unicode
form, because the list writes internationalised rules in Unicode.
"""

from __future__ import annotations

import os

_PLACES = (
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "public_suffix_list.dat"),
    "/usr/share/publicsuffix/public_suffix_list.dat",
)

_rules = None


class Unavailable(Exception):
    pass


def _load():
    global _rules
    if _rules is None:
        for place in _PLACES:
            try:
                with open(place, "rb") as handle:
                    text = handle.read().decode("utf-8")
            except (OSError, UnicodeError):
                continue
            rules = set()
            for line in text.splitlines():
                line = line.strip()
                if line and not line.startswith("//"):
                    rules.add(line.split()[0].lower())
            if rules:
                _rules = frozenset(rules)
                break
        else:
            raise Unavailable()
    return _rules


def _forms(labels):
    """The joined labels as written, and with punycode labels decoded."""
    ascii_form = ".".join(labels)
    forms = {ascii_form}
    if any(label.startswith("xn--") for label in labels):
        try:
            forms.add(".".join(label[4:].encode("ascii").decode("punycode") if label.startswith("xn--") else label
                               for label in labels))
        except (UnicodeError, ValueError):
            pass
    return forms


def public_suffix_length(host: str) -> int:
    """How many trailing labels of `host` (lower case, no trailing dot) form
    its public suffix: exception rules first, then the longest rule, else
    the implicit rule "*"."""
    rules = _load()
    labels = host.split(".")
    for start in range(len(labels)):
        if any("!" + form in rules for form in _forms(labels[start:])):
            return len(labels) - start - 1
    for start in range(len(labels)):
        if any(form in rules for form in _forms(labels[start:])):
            return len(labels) - start
        if start + 1 < len(labels) and any("*." + form in rules for form in _forms(labels[start + 1:])):
            return len(labels) - start
    return 1


def is_public_suffix(domain: str) -> bool:
    return public_suffix_length(domain) >= len(domain.split("."))


def is_registrable_suffix(suffix: str, host: str) -> bool:
    """True when `suffix` equals `host` or is a domain suffix of it that is
    not a public suffix and not inside the host's public suffix."""
    if suffix == host:
        return not is_public_suffix(host)
    if not host.endswith("." + suffix) or is_public_suffix(suffix):
        return False
    return len(suffix.split(".")) > public_suffix_length(host)
