#!/usr/bin/python3
# The desktop's services the shell's sensors use, on a private bus:
#   upower       org.freedesktop.UPower's display device (system bus); stdin
#                lines "state N" change its State and signal the change
#   screensaver  org.freedesktop.ScreenSaver (session bus); every Inhibit and
#                UnInhibit is printed as "inhibit COOKIE" / "uninhibit COOKIE"
# Prints "ready" once the name is owned.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
loop = GLib.MainLoop()
kind = sys.argv[1]

DEVICE = "org.freedesktop.UPower.Device"
PROPS = "org.freedesktop.DBus.Properties"


class DisplayDevice(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, "/org/freedesktop/UPower/devices/DisplayDevice")
        self.state = state

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != DEVICE or name != "State":
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.UInt32(self.state)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"State": dbus.UInt32(self.state)}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def set_state(self, state):
        self.state = state
        self.PropertiesChanged(DEVICE, {"State": dbus.UInt32(state)}, [])


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.next = 1

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="ss", out_signature="u")
    def Inhibit(self, app, reason):
        cookie = self.next
        self.next += 1
        print("inhibit %d" % cookie, flush=True)
        return dbus.UInt32(cookie)

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        print("uninhibit %d" % cookie, flush=True)


def on_stdin(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if kind == "upower" and len(words) == 2 and words[0] == "state":
        device.set_state(int(words[1]))
        print("state %s" % words[1], flush=True)
    return True


if kind == "upower":
    bus = dbus.SystemBus()
    name = dbus.service.BusName("org.freedesktop.UPower", bus)
    device = DisplayDevice(bus, int(sys.argv[2]) if len(sys.argv) > 2 else 0)
else:
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.ScreenSaver", bus)
    saver = ScreenSaver(bus)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
print("ready", flush=True)
loop.run()
