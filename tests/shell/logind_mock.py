#!/usr/bin/python3
"""The login manager's sleep announcements on the system bus
(DBUS_SYSTEM_BUS_ADDRESS). Owns org.freedesktop.login1, prints "ready", then
for every line "true" or "false" on standard input emits PrepareForSleep with
that value and prints "sent" once the signal is on its way."""
import sys

import dbus
import dbus.lowlevel

bus = dbus.SystemBus()
if bus.request_name("org.freedesktop.login1") != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    print("name taken", flush=True)
    sys.exit(1)
print("ready", flush=True)
for line in sys.stdin:
    word = line.strip()
    if word not in ("true", "false"):
        continue
    msg = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep")
    msg.append(dbus.Boolean(word == "true"), signature="b")
    bus.send_message(msg)
    bus.flush()
    print("sent", flush=True)
