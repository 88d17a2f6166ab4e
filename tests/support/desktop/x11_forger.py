"""A second X client that takes the input focus and writes the root's
_NET_ACTIVE_WINDOW so that it names another client's window.

Usage: x11_forger.py WINDOW-ID. Prints "ready" once it holds the focus and
the property is written; when its standard input closes it removes the
property, prints as one JSON line the text that reached its window as key
presses, and exits.
"""
import json
import select
import sys

from Xlib import X, Xatom, display


def main():
    forged = int(sys.argv[1])
    d = display.Display()
    root = d.screen().root
    window = root.create_window(0, 0, 300, 120, 0, d.screen().root_depth,
                                event_mask=X.KeyPressMask | X.StructureNotifyMask)
    window.set_wm_name("Falsificador")
    window.map()
    while d.next_event().type != X.MapNotify:
        pass
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
    root.change_property(d.intern_atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW, 32, [forged])
    d.sync()
    print("ready", flush=True)

    typed = []

    def drain():
        while d.pending_events():
            event = d.next_event()
            if event.type == X.MappingNotify:
                d.refresh_keyboard_mapping(event)
            elif event.type == X.KeyPress:
                sym = d.keycode_to_keysym(event.detail, 1 if event.state & X.ShiftMask else 0)
                if 0xFFE1 <= sym <= 0xFFEE:  # modifiers
                    continue
                typed.append(chr(sym) if 0 < sym < 0x100 else chr(sym & 0xFFFFFF) if sym >> 24 == 1 else "?")

    while True:
        ready, _, _ = select.select([d.fileno(), sys.stdin], [], [])
        drain()
        if sys.stdin in ready and not sys.stdin.readline():
            break
    d.sync()
    drain()
    root.delete_property(d.intern_atom("_NET_ACTIVE_WINDOW"))
    d.sync()
    print(json.dumps("".join(typed)), flush=True)


if __name__ == "__main__":
    main()
