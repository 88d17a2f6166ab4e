"""A second, independent three-way merge of entry lists, for the tests.

Reads {"cases": [[base, local, remote], ...]} on standard input and writes
{"results": [merged, ...]} on standard output.
"""
import hashlib
import json
import sys


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def equal(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if is_number(a) or is_number(b):
        return is_number(a) and is_number(b) and a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(equal(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def code_units(text):
    return text.encode("utf-16-be", "surrogatepass")


def compact(value):
    """JSON text as the program's JSON library writes it in compact form."""
    if isinstance(value, dict):
        keys = sorted(value, key=code_units)
        return "{" + ",".join(compact(k) + ":" + compact(value[k]) for k in keys) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return json.dumps(value, ensure_ascii=False)


def key(entry):
    ident = entry.get("id")
    return ident if isinstance(ident, str) else ""


def index(entries):
    table = {}
    for element in entries:
        entry = element if isinstance(element, dict) else {}
        table[key(entry)] = entry
    return table


def merge(base, local, remote):
    b, l, r = index(base), index(local), index(remote)
    out, copies = {}, {}
    for ident in set(b) | set(l) | set(r):
        bi, li, ri = b.get(ident, {}), l.get(ident, {}), r.get(ident, {})
        if equal(li, ri):
            result = li
        elif equal(li, bi):
            result = ri
        elif equal(ri, bi):
            result = li
        else:
            result = ri if ri else li
            if li and ri:
                digest = hashlib.sha256(ident.encode() + compact(li).encode()).hexdigest()
                copy = dict(li)
                title = li.get("title")
                copy["id"] = "conflict-" + digest[:32]
                copy["title"] = (title if isinstance(title, str) else "") + " (conflicto)"
                copies[copy["id"]] = copy
        if result:
            out[ident] = result
    # A merged entry whose id a new conflict copy would take stays as it is.
    out = {**copies, **out}
    return [out[k] for k in sorted(out, key=code_units)]


def main():
    cases = json.load(sys.stdin)["cases"]
    json.dump({"results": [merge(*case) for case in cases]}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
