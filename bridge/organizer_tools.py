"""Zafrela's local tools engine: imports, one-time codes and passkeys.

Reads exactly one JSON object from standard input and writes exactly one
JSON object to standard output, whatever happens: {"ok": true, ...} or
{"ok": false, "error": "..."} with a message for the user. Each command's
module is imported only when that command runs.
"""

from __future__ import annotations

import io
import json
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # for the hints only
    from types import ModuleType

MODULES = {
    "vault_import": "tools_import",
    "vault_export": "tools_export",
    "vault_totp": "tools_totp",
    "vault_totp_validate": "tools_totp",
    "vault_passkey_validate": "tools_passkey",
    "vault_passkey_create": "tools_passkey",
    "vault_passkey_get": "tools_passkey",
}

BAD_REQUEST = "Solicitud no válida para el motor local."
UNKNOWN = "Operación no disponible en el motor local."
MISSING = "Esta función del motor local no está instalada."
FAILED = "El motor local no pudo completar la operación."


def failure(message: str) -> dict:
    return {"ok": False, "error": message}


class _Sink(io.StringIO):
    """Stands in for stdout and stderr while a command runs: a stray print
    must neither break the one reply nor put data in a log. Nothing
    written is kept."""

    def write(self, text: str) -> int:
        return len(text)


def _load(name: str) -> ModuleType | None:
    try:
        return __import__(name)
    except ModuleNotFoundError as error:
        if error.name == name:
            return None
        raise


def answer(data: bytes) -> dict:
    """The reply object for one request, given as raw bytes."""
    try:
        request = json.loads(data.decode("utf-8"))
    except Exception:
        return failure(BAD_REQUEST)
    if not isinstance(request, dict) or not isinstance(request.get("op"), str):
        return failure(BAD_REQUEST)
    name = MODULES.get(request["op"])
    if name is None:
        return failure(UNKNOWN)
    module = _load(name)
    if module is None or not callable(getattr(module, "run", None)):
        return failure(MISSING)
    reply = module.run(request)
    if not isinstance(reply, dict) or not isinstance(reply.get("ok"), bool):
        return failure(FAILED)
    return reply


def encode(reply: dict) -> bytes:
    try:
        return json.dumps(reply, separators=(",", ":"), allow_nan=False).encode("ascii")
    except Exception:
        return json.dumps(failure(FAILED)).encode("ascii")


def main() -> int:
    out = sys.stdout.buffer
    sys.stdout = sys.stderr = _Sink()
    try:
        reply = answer(sys.stdin.buffer.read())
    except BaseException:  # a traceback may quote the input: it goes nowhere
        reply = failure(FAILED)
    try:
        out.write(encode(reply))
        out.flush()
    except BaseException:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
