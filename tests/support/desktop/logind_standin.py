"""A logind stand-in on a private bus: our session is c1, another one c2.

Usage: logind_standin.py ADDRESS [--by-user]. Prints "ready" once the name
is owned. With --by-user our process is in no session (as a program started
by the user's service manager is) and the user's display session is c1.
The test asks it, through org.zafrela.Test, to emit logind's signals.
"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
ROOT = "/org/freedesktop/login1"


class Session(dbus.service.Object):
    @dbus.service.signal(SESSION, signature="")
    def Lock(self):
        pass

    @dbus.service.signal("org.freedesktop.DBus.Properties", signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class User(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != "org.freedesktop.login1.User" or name != "Display":
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.Struct(("c1", dbus.ObjectPath(f"{ROOT}/session/c1")), signature="so", variant_level=1)


class Manager(dbus.service.Object):
    def __init__(self, bus, by_user):
        super().__init__(bus, ROOT)
        self.by_user = by_user
        self.sessions = {name: Session(bus, f"{ROOT}/session/{name}") for name in ("c1", "c2")}
        self.user = User(bus, f"{ROOT}/user/_{os.getuid()}")

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        if self.by_user:
            raise dbus.exceptions.DBusException("not in a session",
                                                name="org.freedesktop.login1.NoSessionForPID")
        return dbus.ObjectPath(f"{ROOT}/session/c1")

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetUser(self, uid):
        return dbus.ObjectPath(f"{ROOT}/user/_{uid}")

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForShutdown(self, start):
        pass

    @dbus.service.method("org.zafrela.Test", in_signature="s")
    def Lock(self, name):
        self.sessions[name].Lock()

    @dbus.service.method("org.zafrela.Test", in_signature="sb")
    def Active(self, name, active):
        self.sessions[name].PropertiesChanged(SESSION, {"Active": dbus.Boolean(active)}, [])

    @dbus.service.method("org.zafrela.Test", in_signature="b")
    def Shutdown(self, start):
        self.PrepareForShutdown(start)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    keep = dbus.service.BusName("org.freedesktop.login1", bus)
    manager = Manager(bus, "--by-user" in sys.argv[2:])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep, manager


if __name__ == "__main__":
    main()
