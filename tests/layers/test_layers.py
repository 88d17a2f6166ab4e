"""The layer check finds an upward include, an integration that reaches past
the host, and a core file that reaches Qt Gui, directly or through a header
of the UI library; a clean tree passes."""

import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "layers.py"
spec = importlib.util.spec_from_file_location("layers", SCRIPT)
layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(layers)

CLEAN = {
    "storage/vaultsecret.h": "#include <QString>\n",
    "platform/localsocket.cpp": '#include "localsocket.h"\n#include "storage/vaultsecret.h"\n',
    "platform/localsocket.h": "#include <QLocalSocket>\n",
    "vault/vaulthost.h": '#include "vault/editor.h"\n',
    "vault/editor.h": "#include <QWidget>\n",
    "vault/vaulteditor.h": '#include "vault/vaulthost.h"\n',
    "vault/vaultkeeper.cpp": '#include "storage/vaultsecret.h"\n#include <QJsonObject>\n',
    "browser/vaultbrowser.cpp": '#include "vault/vaulthost.h"\n#include "platform/localsocket.h"\n',
    "app/zafrelawindow.cpp": '#include "vault/vaulteditor.h"\n#include "browser/vaultbrowser.h"\n',
}
CORE = ["storage/vaultsecret.h", "platform/localsocket.cpp", "platform/localsocket.h", "vault/vaultkeeper.cpp"]
UI = ["vault/vaulthost.h", "vault/editor.h", "vault/vaulteditor.h", "browser/vaultbrowser.cpp", "app/zafrelawindow.cpp"]


def run(tmp_path, changes):
    files = dict(CLEAN, **changes)
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    qt = tmp_path / "qt"
    for module, header in (("QtGui", "QImage"), ("QtWidgets", "QWidget"), ("QtCore", "QString")):
        (qt / module).mkdir(parents=True, exist_ok=True)
        (qt / module / header).write_text("")
    resolved = lambda names: {(tmp_path / name).resolve() for name in names}
    gui = layers.gui_headers([qt / "QtGui", qt / "QtWidgets", qt / "QtCore"])
    return layers.check(tmp_path, resolved(CORE), resolved(UI), gui)


def test_clean_tree_passes(tmp_path):
    assert run(tmp_path, {}) == []


@pytest.mark.parametrize(
    "name, text, fault",
    [
        ("vault/vaultkeeper.cpp", '#include "browser/vaultbrowser.h"\n', "a folder above it"),
        ("storage/vaultsecret.h", '#include "platform/localsocket.h"\n', "a folder above it"),
        ("vault/vaulteditor.h", '#include "app/zafrelawindow.h"\n', "a folder above it"),
        ("browser/vaultbrowser.cpp", '#include "vault/vaulteditor.h"\n', "vault/vaulthost.h"),
        ("browser/vaultbrowser.cpp", '#include "desktop/vaulthello.h"\n', "a folder above it"),
        ("vault/vaultkeeper.cpp", "#include <QImage>\n", "Qt's <QImage>"),
        ("platform/localsocket.h", "#include <QtWidgets/QWidget>\n", "Qt's <QtWidgets/QWidget>"),
        ("vault/vaultkeeper.cpp", '#include "vault/editor.h"\n', "of the UI library"),
    ],
)
def test_fault_is_found(tmp_path, name, text, fault):
    faults = run(tmp_path, {name: text})
    assert len(faults) == 1 and name in faults[0] and fault in faults[0], faults
