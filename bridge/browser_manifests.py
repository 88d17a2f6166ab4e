"""Registers the native-messaging host with the browsers.

The browsers exec the manifest's "path" directly, with no shell. That path is
a small launcher whose first line names the application's own interpreter,
so the kernel starts python/bin/python3 itself as the browser's child, which
is what the program's peer check admits. The launcher is written per
application directory (build folder or installation), because the first line
must hold an absolute path.

  browser_manifests.py launcher APPDIR           write APPDIR/bridge/zafrela-browser-host
  browser_manifests.py install APPDIR OUTDIR     launcher and manifests for an installation in APPDIR,
                                                 written under OUTDIR for cmake --install to place
  browser_manifests.py user [--remove]           this folder's host for the current user's browsers
"""

from __future__ import annotations

import json
import os
import sys
import tempfile

from refusal import Refusal

TYPE_CHECKING = False
if TYPE_CHECKING:  # for the hints only
    from collections.abc import Mapping

HOST_NAME = "com.brandolix.zafrela"
LAUNCHER = "zafrela-browser-host"
# Fixed by the public key in browser-extension/manifest.json.
CHROMIUM_EXTENSION_ID = "klfpkhhiekphikfdhljohoghjnajfgic"
FIREFOX_EXTENSION_ID = "zafrela@brandolix.es"

CHROMIUM_BROWSERS = ("chromium", "chrome", "edge")
SYSTEM_FOLDERS = {
    "chromium": "/etc/chromium/native-messaging-hosts",
    "chrome": "/etc/opt/chrome/native-messaging-hosts",
    "edge": "/etc/opt/edge/native-messaging-hosts",
    "firefox": "/usr/lib/mozilla/native-messaging-hosts",
}
# Linux reads at most this many bytes of a "#!" line (BINPRM_BUF_SIZE).
SHEBANG_MAX = 255

LAUNCHER_BODY = """import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import browser_host

sys.exit(browser_host.main())
"""


def interpreter_of(appdir: str) -> str:
    return os.path.join(appdir, "python", "bin", "python3")


def launcher_of(appdir: str) -> str:
    return os.path.join(appdir, "bridge", LAUNCHER)


def shebang(interpreter: str) -> str:
    """The first line that makes the kernel exec `interpreter` (isolated mode)
    on the launcher. A path with blanks goes through env -S, which execs in
    place, so the process is still the interpreter and still the browser's
    child."""
    if not os.path.isabs(interpreter) or any(c in interpreter for c in "\n\r\0"):
        raise Refusal("Ruta del intérprete no válida: %r" % interpreter)
    if any(c.isspace() for c in interpreter):
        quoted = "'" + interpreter.replace("\\", "\\\\").replace("'", "\\'") + "'"
        line = "#!/usr/bin/env -S %s -I" % quoted
    else:
        line = "#!%s -I" % interpreter
    if len(line.encode("utf-8")) > SHEBANG_MAX:
        raise Refusal("La carpeta de Zafrela tiene una ruta demasiado larga para el conector del navegador.")
    return line + "\n"


def manifest(browser: str, host_path: str) -> dict:
    text: dict[str, object] = {
        "name": HOST_NAME,
        "description": "Zafrela",
        "path": host_path,
        "type": "stdio",
    }
    if browser == "firefox":
        text["allowed_extensions"] = [FIREFOX_EXTENSION_ID]
    else:
        text["allowed_origins"] = ["chrome-extension://%s/" % CHROMIUM_EXTENSION_ID]
    return text


def _write(path: str, data: str, mode: int) -> None:
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    handle, temp = tempfile.mkstemp(dir=folder, prefix=".zafrela-")
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write(data)
        os.chmod(temp, mode)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def write_launcher(path: str, interpreter: str) -> None:
    _write(path, shebang(interpreter) + LAUNCHER_BODY, 0o755)


def write_manifest(folder: str, browser: str, host_path: str) -> str:
    path = os.path.join(folder, HOST_NAME + ".json")
    _write(path, json.dumps(manifest(browser, host_path), indent=2) + "\n", 0o644)
    return path


def user_folders(environ: Mapping[str, str] = os.environ) -> dict[str, str]:
    home = environ.get("HOME") or os.path.expanduser("~")
    config = environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
    if not os.path.isabs(config):
        config = os.path.join(home, ".config")
    return {
        "chromium": os.path.join(config, "chromium", "NativeMessagingHosts"),
        "chrome": os.path.join(config, "google-chrome", "NativeMessagingHosts"),
        "edge": os.path.join(config, "microsoft-edge", "NativeMessagingHosts"),
        "firefox": os.path.join(home, ".mozilla", "native-messaging-hosts"),
    }


def register_user(appdir: str, environ: Mapping[str, str] = os.environ) -> list[str]:
    interpreter = interpreter_of(appdir)
    if not os.access(interpreter, os.X_OK):
        raise Refusal("Falta el intérprete de Zafrela: %s" % interpreter)
    host = launcher_of(appdir)
    write_launcher(host, interpreter)
    return [write_manifest(folder, browser, host) for browser, folder in user_folders(environ).items()]


def unregister_user(environ: Mapping[str, str] = os.environ) -> list[str]:
    removed = []
    for folder in user_folders(environ).values():
        path = os.path.join(folder, HOST_NAME + ".json")
        if os.path.exists(path):
            os.unlink(path)
            removed.append(path)
    return removed


def main(argv: list[str]) -> int:
    try:
        if len(argv) == 2 and argv[0] == "launcher":
            appdir = os.path.abspath(argv[1])
            write_launcher(launcher_of(appdir), interpreter_of(appdir))
        elif len(argv) == 3 and argv[0] == "install":
            appdir, outdir = argv[1], argv[2]
            if not os.path.isabs(appdir):
                raise Refusal("La carpeta de instalación debe ser absoluta: %s" % appdir)
            write_launcher(os.path.join(outdir, LAUNCHER), interpreter_of(appdir))
            for browser in SYSTEM_FOLDERS:
                write_manifest(os.path.join(outdir, browser), browser, launcher_of(appdir))
        elif argv[:1] == ["user"] and argv[1:] in ([], ["--remove"]):
            if argv[1:]:
                for path in unregister_user():
                    print("Eliminado: " + path)
            else:
                appdir = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
                for path in register_user(appdir):
                    print("Registrado: " + path)
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    except Refusal as error:
        print(str(error), file=sys.stderr)
        return 1
    except OSError as error:
        print("No se pudo registrar el conector del navegador: %s (%s)" % (error.filename, error.strerror),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
