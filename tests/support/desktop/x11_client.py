"""A plain X client of its own process, as a terminal's password prompt is
to the program: a window that takes the focus and records what is typed.

Usage: x11_client.py TITLE. Prints "ready WINDOW-ID" once its window is
mapped, then after each key press the text so far as one JSON line. A line
"touch" on its standard input stamps the window with the server's time as
its last user action (as a browser does on a click) and answers "touched";
it exits when its standard input closes.
"""
import json
import os
import select
import sys

from Xlib import X, Xatom, display


def main():
    d = display.Display()
    root = d.screen().root
    window = root.create_window(40, 40, 420, 160, 0, d.screen().root_depth,
                                background_pixel=d.screen().white_pixel,
                                event_mask=X.KeyPressMask | X.StructureNotifyMask | X.PropertyChangeMask)
    window.set_wm_name(sys.argv[1])
    window.set_wm_class("x11client", "X11Client")
    window.set_wm_hints(flags=1, input=1)  # InputHint: it takes the focus
    window.change_property(d.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [os.getpid()])
    window.map()
    while d.next_event().type != X.MapNotify:
        pass
    print("ready", window.id, flush=True)

    user_time = d.intern_atom("_NET_WM_USER_TIME")
    stamp = d.intern_atom("X11_CLIENT_STAMP")
    typed = []
    while True:
        ready, _, _ = select.select([d.fileno(), sys.stdin], [], [])
        while d.pending_events():
            event = d.next_event()
            if event.type == X.MappingNotify:
                d.refresh_keyboard_mapping(event)
            elif event.type == X.PropertyNotify and event.atom == stamp:
                window.change_property(user_time, Xatom.CARDINAL, 32, [event.time])
                d.sync()
                print("touched", flush=True)
            elif event.type == X.KeyPress:
                sym = d.keycode_to_keysym(event.detail, 1 if event.state & X.ShiftMask else 0)
                if 0xFFE1 <= sym <= 0xFFEE:  # modifiers, Caps Lock
                    continue
                typed.append(chr(sym) if 0 < sym < 0x100 else chr(sym & 0xFFFFFF) if sym >> 24 == 1 else "?")
                print(json.dumps("".join(typed)), flush=True)
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                break
            if line.strip() == "touch":
                # The change's event carries the server's time now.
                window.change_property(stamp, Xatom.CARDINAL, 32, [0])
                d.flush()


if __name__ == "__main__":
    main()
