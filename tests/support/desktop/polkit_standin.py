"""A polkit authority stand-in on a private "system" bus.

Usage: polkit_standin.py ADDRESS. Prints "ready" once it serves. The answer
("allow", "deny", "dismiss", "no-agent") and the installed actions are set
through org.zafrela.Test, which also tells what the last CheckAuthorization
asked.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

AUTHORITY = "org.freedesktop.PolicyKit1.Authority"


class Authority(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/PolicyKit1/Authority")
        self.answer = "allow"
        self.actions = ["org.freedesktop.policykit.exec", "com.brandolix.zafrela.quickunlock"]
        self.last = ("", 0, 0, 0, 0)

    @dbus.service.method(AUTHORITY, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})")
    def CheckAuthorization(self, subject, action, details, flags, cancellation):
        kind, values = subject
        self.last = (str(action), int(flags), int(values.get("pid", 0)), int(values.get("start-time", 0)),
                     int(values.get("uid", -1)) if kind == "unix-process" else -1)
        if self.answer == "allow":
            return (True, False, {})
        if self.answer == "no-agent":
            return (False, True, {})
        if self.answer == "dismiss":
            return (False, False, {"polkit.dismissed": "true"})
        return (False, False, {})

    @dbus.service.method(AUTHORITY, in_signature="s", out_signature="a(ssssssuuua{ss})")
    def EnumerateActions(self, locale):
        return [(action, "", "", "", "", "", 2, 2, 2, {}) for action in self.actions]

    @dbus.service.method("org.zafrela.Test", in_signature="as")
    def SetActions(self, actions):
        self.actions = [str(action) for action in actions]

    @dbus.service.method("org.zafrela.Test", in_signature="s")
    def SetAnswer(self, answer):
        self.answer = str(answer)

    @dbus.service.method("org.zafrela.Test", out_signature="suttx")
    def LastCall(self):
        return self.last


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    keep = dbus.service.BusName("org.freedesktop.PolicyKit1", bus)
    authority = Authority(bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep, authority


if __name__ == "__main__":
    main()
