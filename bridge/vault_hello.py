"""Zafrela's quick-unlock helper for Linux desktops.

One JSON request on standard input ({"op": "create" | "sign", "key", "nonce"}),
one JSON reply on standard output ({"ok", "key"} or {"ok": false, "error"}).

Each key is a random 32-byte secret kept in the desktop's Secret Service (the
login keyring), never anywhere else. The answer for a nonce is
HMAC-SHA256(secret, nonce), so "sign" gives what "create" gave for the same
key and nonce. "sign" answers only after the person at the desk confirmed
with their own password through the desktop's polkit agent.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import json
import os
import re
import secrets
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # for the hints only
    from secretstorage import Collection, Item

# The program runs this file isolated (-I): its own folder is not on the path.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
from refusal import Refusal  # noqa: E402

ACTION = "com.brandolix.zafrela.quickunlock"
APPLICATION = "com.brandolix.zafrela"
KEY_NAME = re.compile(r"KovraVault-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
MAX_REQUEST = 65536

NO_SERVICE = ("No hay un llavero del escritorio (Secret Service) disponible; "
              "el desbloqueo rápido necesita el llavero de la sesión.")
KEYRING_LOCKED = "El llavero del escritorio sigue bloqueado; desbloquéalo e inténtalo de nuevo."
NO_AGENT = ("No hay un agente de autenticación del escritorio (polkit) para confirmar "
            "el desbloqueo rápido.")
NO_POLKIT = "No se pudo pedir la confirmación del desbloqueo rápido (polkit no disponible)."
DENIED = "Desbloqueo rápido cancelado o no autorizado."
MISSING_KEY = ("La clave del desbloqueo rápido no está en el llavero de este equipo; "
               "vuelve a activar el desbloqueo rápido.")
EXISTING_KEY = "Ya existe una clave de desbloqueo rápido con ese nombre."
BAD_REQUEST = "Solicitud de desbloqueo rápido no válida."


def read_request() -> tuple[str, str, bytes]:
    data = sys.stdin.buffer.read(MAX_REQUEST + 1)
    if len(data) > MAX_REQUEST:
        raise Refusal(BAD_REQUEST)
    try:
        request = json.loads(data)
    except ValueError:
        raise Refusal(BAD_REQUEST) from None
    if not isinstance(request, dict):
        raise Refusal(BAD_REQUEST)
    op, key, nonce = request.get("op"), request.get("key"), request.get("nonce")
    if op not in ("create", "sign") or not isinstance(key, str) or not KEY_NAME.match(key):
        raise Refusal(BAD_REQUEST)
    try:
        nonce = base64.b64decode(nonce if isinstance(nonce, str) else "", validate=True)
    except (binascii.Error, ValueError):
        raise Refusal(BAD_REQUEST) from None
    if not 16 <= len(nonce) <= 1024:
        raise Refusal(BAD_REQUEST)
    return op, key, nonce


def process_start_time(pid: int) -> int:
    # Field 22 of /proc/<pid>/stat, counted after the command name's parenthesis.
    with open(f"/proc/{pid}/stat", "rb") as stat:
        fields = stat.read().rsplit(b")", 1)[1].split()
    return int(fields[19])


def confirm() -> None:
    """Asks polkit, with the user's agent allowed to ask for the password."""
    try:
        import dbus
    except ImportError:
        raise Refusal(NO_POLKIT) from None
    try:
        bus = dbus.SystemBus()
        authority = bus.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority")
        pid = os.getpid()
        subject = ("unix-process", {"pid": dbus.UInt32(pid),
                                    "start-time": dbus.UInt64(process_start_time(pid)),
                                    "uid": dbus.Int32(os.getuid())})
        authorized, challenge, details = authority.CheckAuthorization(
            subject, ACTION, dbus.Dictionary({}, signature="ss"), dbus.UInt32(1), "",
            dbus_interface="org.freedesktop.PolicyKit1.Authority", timeout=115)
    except dbus.exceptions.DBusException:
        raise Refusal(NO_POLKIT) from None
    if authorized:
        return
    # A challenge left unanswered means nobody could be asked.
    if challenge and details.get("polkit.dismissed") != "true":
        raise Refusal(NO_AGENT)
    raise Refusal(DENIED)


def collection() -> Collection:
    try:
        import secretstorage
        from secretstorage.exceptions import SecretServiceNotAvailableException, LockedException
    except ImportError:
        raise Refusal(NO_SERVICE) from None
    try:
        connection = secretstorage.dbus_init()
        keyring = secretstorage.get_default_collection(connection)
        if keyring.is_locked() and keyring.unlock():
            raise Refusal(KEYRING_LOCKED)
        return keyring
    except (SecretServiceNotAvailableException, LockedException):
        raise Refusal(NO_SERVICE) from None
    except Refusal:
        raise
    except Exception:  # the bus or the service went away mid-way
        raise Refusal(NO_SERVICE) from None


def find(keyring: Collection, key: str) -> tuple[Item | None, dict[str, str]]:
    attributes = {"application": APPLICATION, "quick-unlock-key": key}
    return next(iter(keyring.search_items(attributes)), None), attributes


def run(op: str, key: str, nonce: bytes) -> str:
    if op == "sign":
        confirm()
    keyring = collection()
    item, attributes = find(keyring, key)
    if op == "create":
        # Never hand out an existing key's secret without the confirmation.
        if item is not None:
            raise Refusal(EXISTING_KEY)
        secret = secrets.token_bytes(32)
        keyring.create_item("Zafrela: desbloqueo rápido", attributes, secret,
                            content_type="application/octet-stream")
    else:
        if item is None:
            raise Refusal(MISSING_KEY)
        if item.is_locked() and item.unlock():
            raise Refusal(KEYRING_LOCKED)
        secret = item.get_secret()
        if not isinstance(secret, bytes) or len(secret) != 32:
            raise Refusal(MISSING_KEY)
    return base64.b64encode(hmac.new(secret, nonce, hashlib.sha256).digest()).decode("ascii")


def main() -> None:
    try:
        answer = {"ok": True, "key": run(*read_request())}
    except Refusal as refusal:
        answer = refusal.reply()
    except Exception:  # whatever the desktop's services did, the reply stays one clear line
        answer = {"ok": False, "error": NO_SERVICE}
    sys.stdout.write(json.dumps(answer, ensure_ascii=False))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
