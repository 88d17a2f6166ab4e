#!/usr/bin/python3
"""Checks the program's layers: every include between folders points downward
(the table below), an integration knows the editor only through its host, and
no file of the core library reaches Qt Gui or Widgets, directly or through a
header of the UI library.

layers.py SOURCE_DIR CORE_SOURCES UI_SOURCES QT_INCLUDE_DIR...
CORE_SOURCES and UI_SOURCES list one source path a line (CMake writes them);
the Qt include directories named QtGui and QtWidgets give the headers that
the core may not include. Prints each fault and exits 1 when there is one.
"""

import pathlib
import re
import sys

INTEGRATION = {"platform", "storage", "vault"}
# Folder -> the folders its files may include. app/ is the top.
ALLOWED = {
    "platform": {"storage"},
    "storage": set(),
    "vault": {"platform", "storage"},
    "browser": INTEGRATION,
    "desktop": INTEGRATION,
    "sync": INTEGRATION,
    "app": {"platform", "storage", "vault", "browser", "desktop", "sync"},
}
# An integration plugs into the editor through vault/vaulthost.h alone.
FORBIDDEN = {
    "browser": {"vault/vaulteditor.h"},
    "desktop": {"vault/vaulteditor.h"},
    "sync": {"vault/vaulteditor.h"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def read_list(path):
    return {pathlib.Path(line).resolve() for line in pathlib.Path(path).read_text().split() if line}


def gui_headers(include_dirs):
    names = set()
    for directory in include_dirs:
        folder = pathlib.Path(directory)
        if folder.name in ("QtGui", "QtWidgets") and folder.is_dir():
            names.add(folder.name)
            names.update(entry.name for entry in folder.iterdir() if entry.is_file() and "." not in entry.name)
    return names


def check(root, core, ui, gui):
    root = pathlib.Path(root).resolve()
    faults = []
    for folder in ALLOWED:
        for path in sorted((root / folder).glob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            name = path.relative_to(root)
            for kind, target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if kind == "<":
                    if path.resolve() in core and target.split("/")[0] in gui:
                        faults.append(f"{name}: the core library includes Qt's <{target}>")
                    continue
                # A bare name is a header of the same folder.
                resolved = root / target if "/" in target else path.parent / target
                parts = pathlib.Path(target).parts
                other = parts[0] if len(parts) > 1 else folder
                if other in ALLOWED and other != folder and other not in ALLOWED[folder]:
                    faults.append(f"{name}: {folder}/ includes {target}, a folder above it")
                if target in FORBIDDEN.get(folder, ()):
                    faults.append(f"{name}: {folder}/ includes {target}; an integration uses vault/vaulthost.h")
                if path.resolve() in core and resolved.resolve() in ui:
                    faults.append(f"{name}: the core library includes {target} of the UI library")
    return faults


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    faults = check(argv[1], read_list(argv[2]), read_list(argv[3]), gui_headers(argv[4:]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
