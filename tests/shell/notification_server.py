#!/usr/bin/python3
# A recording desktop notification server for the shell's tests: owns
# org.freedesktop.Notifications on the session bus of DBUS_SESSION_BUS_ADDRESS,
# prints every call it gets as one JSON line on stdout, and emits signals on
# the test's orders (JSON lines on stdin):
#   {"cmd": "invoke", "id": N, "action": "accept"}    ActionInvoked
#   {"cmd": "reply", "id": N, "text": "..."}          NotificationReplied
#   {"cmd": "close", "id": N, "reason": 2}            NotificationClosed
# "fake": true sends the same signal from a second connection that does not
# own the name. --inline-reply offers inline replies.
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INLINE = "--inline-reply" in sys.argv


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Signals(dbus.service.Object):
    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, id, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, id, reason):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def NotificationReplied(self, id, text):
        pass


class Server(Signals):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.next = 1
        self.open = set()

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions", "sound"] + (["inline-reply"] if INLINE else [])

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "ordalis-tests", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        id = int(replaces) if replaces and int(replaces) in self.open else self.next
        if id == self.next:
            self.next += 1
        self.open.add(id)
        emit({"event": "notify", "id": id, "replaces": int(replaces), "app": str(app),
              "title": str(summary), "body": str(body),
              "actions": "|".join(str(a) for a in actions),
              "hints": ";".join("%s=%s" % (k, hints[k]) for k in sorted(hints))})
        return id

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, id):
        emit({"event": "close", "id": int(id)})
        if int(id) in self.open:
            self.open.discard(int(id))
            self.NotificationClosed(id, 3)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)
    name = dbus.service.BusName(IFACE, bus)
    other = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    fake = Signals(other, PATH)

    pending = [b""]

    def order(line):
        order = json.loads(line)
        target = fake if order.get("fake") else server
        id = dbus.UInt32(order["id"])
        if order["cmd"] == "invoke":
            target.ActionInvoked(id, order["action"])
        elif order["cmd"] == "reply":
            target.NotificationReplied(id, order["text"])
        elif order["cmd"] == "close":
            if target is server:
                server.open.discard(int(id))
            target.NotificationClosed(id, dbus.UInt32(order.get("reason", 2)))
        # Sent once the signal is on its way: the test knows it may look.
        other.flush()
        bus.flush()
        emit({"event": "sent", "cmd": order["cmd"], "fake": bool(order.get("fake"))})

    def command(source, condition):
        # Raw reads: several orders may come in one chunk.
        data = os.read(0, 65536)
        if not data:
            loop.quit()
            return False
        pending[0] += data
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            order(line.decode("utf-8"))
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    emit({"event": "ready", "name": str(bus.get_unique_name()), "fake": str(other.get_unique_name())})
    loop.run()
    del name


if __name__ == "__main__":
    main()
