"""Zafrela's application-fill helper for X11 desktops.

One JSON request on standard input, one JSON reply on standard output:
- {"op": "capture"}: the focused window, its program ("path", from
  _NET_WM_PID and /proc/<pid>/exe) and its "title";
- {"op": "fill", "target": <the capture reply>, "password": ...}: types the
  password (never the user name) into that same window with XTEST, only
  while the focused window is still the captured one (the program hands
  the focus back to it first).
"""

from __future__ import annotations

import json
import os
import sys
import time

TYPE_CHECKING = False
if TYPE_CHECKING:  # for the hints only
    from typing import Any

    from Xlib.display import Display
    from Xlib.xobject.drawable import Window

# The program runs this file isolated (-I): its own folder is not on the path.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
from refusal import Refusal  # noqa: E402

MAX_REQUEST = 65536
NO_X11 = ("El relleno en aplicaciones necesita una sesión X11; "
          "en Wayland sin X11 no está disponible.")
NO_WINDOW = "No hay ninguna ventana de aplicación activa."
NO_PROGRAM = "No se pudo identificar el programa de la ventana activa."
MOVED = "La ventana activa ya no es la capturada; no se rellenó nada."
BAD_REQUEST = "Solicitud del asistente de aplicaciones no válida."
NO_XTEST = "El servidor X no permite escribir en otras aplicaciones (XTEST)."
UNTYPABLE = "La contraseña tiene caracteres que el teclado no puede escribir."


def connect() -> Display:
    if not os.environ.get("DISPLAY"):
        raise Refusal(NO_X11)
    try:
        from Xlib import display
        return display.Display()
    except Exception:  # no server, refused authorisation, no python3-xlib
        raise Refusal(NO_X11) from None


def atom(d: Display, name: str) -> int:
    return d.intern_atom(name)


def prop(d: Display, window: Window, name: str, kind: int = 0) -> Any:
    try:
        value = window.get_full_property(atom(d, name), kind)
    except Exception:
        return None
    return value.value if value is not None else None


def focused(d: Display) -> Window | None:
    """The focused top-level window: the one that carries _NET_WM_PID."""
    from Xlib import X
    root = d.screen().root
    active = prop(d, root, "_NET_ACTIVE_WINDOW")
    window = None
    if active is not None and len(active) and active[0]:
        window = d.create_resource_object("window", int(active[0]))
    else:
        focus = d.get_input_focus().focus
        if isinstance(focus, int) or focus in (X.NONE, X.PointerRoot):
            return None
        window = focus
    # The focus may sit on a child of the client's window.
    try:
        while window is not None and window.id != root.id:
            if prop(d, window, "_NET_WM_PID") is not None:
                return window
            tree = window.query_tree()
            window = tree.parent if tree.parent and tree.parent.id != root.id else None
    except Exception:  # the window went away
        return None
    return None


def within(d: Display, window: Window | None, ancestor: int) -> bool:
    """Whether window is the window numbered ancestor or one of its children."""
    root = d.screen().root.id
    while window is not None and window.id != root:
        if window.id == ancestor:
            return True
        parent = window.query_tree().parent
        window = parent if parent else None
    return False


def receiver(d: Display) -> Window | None:
    """The window that a key pressed now reaches: the one under the pointer
    when it lies inside the input focus (or the focus is the root),
    otherwise the focus itself; None when keys go nowhere."""
    from Xlib import X
    root = d.screen().root
    focus = d.get_input_focus().focus
    if focus == X.PointerRoot:
        focus = root
    elif isinstance(focus, int):
        return None
    pointer = root
    while True:
        child = pointer.query_pointer().child
        if isinstance(child, int):
            break
        pointer = child
    return pointer if focus.id == root.id or within(d, pointer, focus.id) else focus


def title(d: Display, window: Window) -> str:
    name = prop(d, window, "_NET_WM_NAME", atom(d, "UTF8_STRING"))
    if name is None:
        name = prop(d, window, "WM_NAME")
    if isinstance(name, bytes):
        name = name.decode("utf-8", "replace")
    return name or ""


def describe(d: Display, window: Window) -> dict:
    pid = prop(d, window, "_NET_WM_PID")
    if pid is None or not len(pid):
        raise Refusal(NO_PROGRAM)
    pid = int(pid[0])
    try:
        path = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        raise Refusal(NO_PROGRAM) from None
    if path.endswith(" (deleted)"):
        raise Refusal(NO_PROGRAM)
    return {"window": int(window.id), "pid": pid, "path": path}


def capture() -> dict:
    d = connect()
    try:
        window = focused(d)
        if window is None:
            raise Refusal(NO_WINDOW)
        reply = {"ok": True, **describe(d, window), "title": title(d, window)}
        return reply
    finally:
        d.close()


def same_window(d: Display, target: dict) -> bool:
    """The captured window is the active one and keys reach it. Any client
    may write the root's _NET_ACTIVE_WINDOW; the input focus is the
    server's own."""
    window = focused(d)
    if window is None:
        return False
    try:
        now = describe(d, window)
        if not all(now[name] == target.get(name) for name in ("window", "pid", "path")):
            return False
        return within(d, receiver(d), now["window"])
    except Exception:  # no program known, or a window went away meanwhile
        return False


class Keyboard:
    """Types characters with XTEST; a character the keyboard map lacks is
    put on a spare key for the moment, and the map restored after."""

    def __init__(self, d: Display) -> None:
        from Xlib import XK
        from Xlib.ext import xtest
        if not d.has_extension("XTEST"):
            raise Refusal(NO_XTEST)
        self.d, self.xtest, self.XK = d, xtest, XK
        self.shift = d.keysym_to_keycode(XK.XK_Shift_L)
        first = d.display.info.min_keycode
        count = d.display.info.max_keycode - first + 1
        mapping = d.get_keyboard_mapping(first, count)
        self.spares = [first + offset for offset, syms in enumerate(mapping) if not any(syms)]
        self.spare_width = len(mapping[0]) if mapping else 2
        self.borrowed: dict[int, int] = {}

    @staticmethod
    def keysym(char: str) -> int:
        code = ord(char)
        if 0x20 <= code <= 0x7e or 0xa0 <= code <= 0xff:
            return code
        return 0x01000000 + code

    def tap(self, keycode: int, shifted: bool) -> None:
        from Xlib import X
        fake = self.xtest.fake_input
        if shifted:
            fake(self.d, X.KeyPress, self.shift)
        fake(self.d, X.KeyPress, keycode)
        fake(self.d, X.KeyRelease, keycode)
        if shifted:
            fake(self.d, X.KeyRelease, self.shift)
        self.d.sync()

    def type(self, char: str) -> None:
        sym = self.keysym(char)
        for keycode, index in self.d.keysym_to_keycodes(sym):
            if index in (0, 1) and (index == 0 or self.shift):
                self.tap(keycode, index == 1)
                return
        # One spare key per character: the application reads a key with
        # the map it knows when it gets there, which may lag behind ours.
        keycode = self.borrowed.get(sym)
        if keycode is None:
            if not self.spares:
                raise Refusal(UNTYPABLE)
            keycode = self.spares.pop()
            self.d.change_keyboard_mapping(keycode, [(sym,) * self.spare_width])
            self.d.sync()
            time.sleep(0.05)
            self.borrowed[sym] = keycode
        self.tap(keycode, False)

    def restore(self) -> None:
        if not self.borrowed:
            return
        # Give the application time to read the borrowed keys first.
        time.sleep(0.3)
        for keycode in self.borrowed.values():
            self.d.change_keyboard_mapping(keycode, [(0,) * self.spare_width])
        self.d.sync()


def caps_lock_on(d: Display) -> bool:
    return bool(d.get_keyboard_control().led_mask & 1)


def fill(target: object, password: object) -> dict:
    if not isinstance(target, dict) or not isinstance(password, str) or not password:
        raise Refusal(BAD_REQUEST)
    d = connect()
    keyboard = None
    try:
        if not same_window(d, target):
            raise Refusal(MOVED)
        keyboard = Keyboard(d)
        # With Caps Lock on, letters would come out in the other case.
        caps = keyboard.d.keysym_to_keycode(keyboard.XK.XK_Caps_Lock)
        caps_on = caps and caps_lock_on(d)
        if caps_on:
            keyboard.tap(caps, False)
        try:
            for char in password:
                # Each key goes only where the password was meant to go.
                if not same_window(d, target):
                    raise Refusal(MOVED)
                keyboard.type(char)
        finally:
            if caps_on:
                keyboard.tap(caps, False)
        return {"ok": True}
    finally:
        if keyboard is not None:
            keyboard.restore()
        d.close()


def main() -> None:
    try:
        data = sys.stdin.buffer.read(MAX_REQUEST + 1)
        request = json.loads(data) if len(data) <= MAX_REQUEST else None
        if not isinstance(request, dict):
            raise Refusal(BAD_REQUEST)
        op = request.get("op")
        if op == "capture":
            answer = capture()
        elif op == "fill":
            answer = fill(request.get("target"), request.get("password"))
        else:
            raise Refusal(BAD_REQUEST)
    except Refusal as refusal:
        answer = refusal.reply()
    except ValueError:
        answer = {"ok": False, "error": BAD_REQUEST}
    sys.stdout.write(json.dumps(answer, ensure_ascii=False))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
