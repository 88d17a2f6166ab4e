"""Native-messaging host of the browser extension.

The browser starts the application's own interpreter on this script (through
the launcher that browser_manifests.py writes) and speaks the native-messaging
protocol on standard input and output: a 32-bit length in native byte order,
then that many bytes of UTF-8 JSON. Every message becomes one request line on
the program's local channel "BrandolixZafrelaBrowser-v1", and the reply line
goes back as one message. The program checks that this process is its
interpreter started by a browser, so nothing here may run through a shell.
"""

from __future__ import annotations

import json
import os
import socket
import stat
import struct
import sys

from refusal import Refusal

TYPE_CHECKING = False
if TYPE_CHECKING:  # for the hints only
    from collections.abc import Mapping
    from typing import BinaryIO

CHANNEL = "BrandolixZafrelaBrowser-v1"

# Chromium and Firefox refuse a message of more than 1 MB from the host and
# send at most 64 MiB to it.
TO_BROWSER_MAX = 1024 * 1024
FROM_BROWSER_MAX = 64 * 1024 * 1024
# The program aborts a connection after more than 65536 bytes.
REQUEST_LINE_MAX = 65536
CONNECT_SECONDS = 5.0
# The program closes every connection after 90 s; a little more here so its
# own reply (or its abort) always comes first.
REPLY_SECONDS = 100.0

NOT_RUNNING = "Zafrela no está abierta."
NOT_OURS = "El canal local de Zafrela no pertenece a este usuario."
NO_PLACE = "No se encuentra la carpeta privada de los canales locales."
TOO_LARGE = "El mensaje del navegador es demasiado grande."
REQUEST_TOO_LARGE = "La solicitud es demasiado grande para Zafrela."
REPLY_TOO_LARGE = "La respuesta de Zafrela es demasiado grande para el navegador."
NO_REPLY = "Zafrela cerró la conexión sin responder: puede que no admita este navegador."
BROKEN = "El mensaje del navegador está incompleto."


def _private_directory(path: str, follow: bool) -> bool:
    try:
        info = os.stat(path) if follow else os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid() and info.st_mode & 0o077 == 0


def channel_address(environ: Mapping[str, str] = os.environ) -> str:
    """Where the program listens: the same rule as the program's own, but
    without creating anything (no directory means no program)."""
    runtime = environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/") and _private_directory(runtime, True):
        base = runtime
    else:
        temp = environ.get("TMPDIR", "")
        temp = temp if temp.startswith("/") else "/tmp"
        temp = temp.rstrip("/") or "/"
        base = os.path.join(temp, "zafrela-%d" % os.geteuid())
        if not os.path.lexists(base):
            raise Refusal(NOT_RUNNING)
        if not _private_directory(base, False):
            raise Refusal(NO_PLACE)
    return os.path.join(base, CHANNEL)


def _peer_uid(sock: socket.socket) -> int:
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


def connect(address: str) -> socket.socket:
    """A connection to the program, refused when the socket is another user's."""
    try:
        info = os.lstat(address)
    except OSError:
        raise Refusal(NOT_RUNNING) from None
    if not stat.S_ISSOCK(info.st_mode):
        raise Refusal(NOT_RUNNING)
    if info.st_uid != os.geteuid():
        raise Refusal(NOT_OURS)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    sock.settimeout(CONNECT_SECONDS)
    try:
        sock.connect(address)
    except OSError:
        # A socket left by a crashed run refuses; a hung one times out.
        sock.close()
        raise Refusal(NOT_RUNNING) from None
    # The file could have been swapped between the check and the connect:
    # the listening process itself must be ours.
    if _peer_uid(sock) != os.geteuid():
        sock.close()
        raise Refusal(NOT_OURS)
    return sock


def _wipe(buffer: bytearray) -> None:
    buffer[:] = bytes(len(buffer))


def exchange(message: bytes | bytearray, environ: Mapping[str, str] = os.environ) -> tuple[bytearray, int]:
    """Sends one request (the JSON bytes of a browser message) and returns
    (buffer, length): the reply line without its line feed is buffer[:length].
    The caller wipes the buffer."""
    line = bytearray(len(message) + 1)
    line[:-1] = message
    # A line break in JSON is whitespace outside strings (inside them it is
    # always escaped), so a space in its place keeps the request one line.
    for brk in b"\n\r":
        at = line.find(brk)
        while at >= 0:
            line[at] = 0x20
            at = line.find(brk, at + 1)
    line[-1] = 0x0A
    try:
        if len(line) > REQUEST_LINE_MAX:
            raise Refusal(REQUEST_TOO_LARGE)
        sock = connect(channel_address(environ))
        with sock:
            sock.settimeout(REPLY_SECONDS)
            # One buffer for the whole reply, so the only copy of a password
            # is one that gets wiped.
            reply = bytearray(TO_BROWSER_MAX + 1)
            view = memoryview(reply)
            got = 0
            try:
                sock.sendall(line)
                while got < len(reply):
                    count = sock.recv_into(view[got:])
                    if count == 0:
                        break
                    end = reply.find(b"\n", got, got + count)
                    got += count
                    if end >= 0:
                        return reply, end
            except OSError:
                _wipe(reply)
                raise Refusal(NO_REPLY) from None
            finally:
                view.release()
            _wipe(reply)
            # Closed without a reply: the program refused this connection.
            raise Refusal(REPLY_TOO_LARGE if got == len(reply) else NO_REPLY)
    finally:
        _wipe(line)


def error_reply(text: str) -> bytes:
    return json.dumps({"ok": False, "error": text}, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def read_exactly(stream: BinaryIO, count: int) -> bytearray | None:
    """count bytes from the stream, or None when it ends before."""
    data = bytearray(count)
    got = 0
    with memoryview(data) as view:
        while got < count:
            chunk = stream.readinto(view[got:])  # type: ignore[attr-defined]  # the stubs' BinaryIO lacks it
            if not chunk:
                break
            got += chunk
    if got < count:
        _wipe(data)
        return None
    return data


def write_message(stream: BinaryIO, payload: bytes | memoryview) -> None:
    if len(payload) > TO_BROWSER_MAX:
        payload = error_reply(REPLY_TOO_LARGE)
    stream.write(struct.pack("=I", len(payload)))
    stream.write(payload)
    stream.flush()


def serve(stdin: BinaryIO, stdout: BinaryIO, environ: Mapping[str, str] = os.environ) -> int:
    """Answers messages until the browser closes standard input. Returns the
    exit status."""
    while True:
        header = read_exactly(stdin, 4)
        if header is None:
            return 0
        (length,) = struct.unpack("=I", header)
        if length >= REQUEST_LINE_MAX:
            # Refused before its body is read (it could be 64 MiB): the rest
            # of the stream is then out of step, so answer and stop.
            write_message(stdout, error_reply(TOO_LARGE if length > FROM_BROWSER_MAX else REQUEST_TOO_LARGE))
            return 1
        message = read_exactly(stdin, length)
        if message is None:
            write_message(stdout, error_reply(BROKEN))
            return 1
        try:
            reply, length = exchange(message, environ)
        except Refusal as refusal:
            reply = bytearray(error_reply(refusal.message))
            length = len(reply)
        finally:
            _wipe(message)
        try:
            with memoryview(reply) as view:
                write_message(stdout, view[:length])
        finally:
            _wipe(reply)


def main() -> int:
    try:
        return serve(sys.stdin.buffer, sys.stdout.buffer)
    except BrokenPipeError:
        return 0
    except KeyboardInterrupt:
        return 1


if __name__ == "__main__":
    sys.exit(main())
