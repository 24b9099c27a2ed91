#!/usr/bin/env python3
"""Chooses an item of a tray menu the way a panel does: over the application indicator's
dbusmenu on the session bus.

    tray_menu.py BUS_ADDRESS PID LABEL

Finds the menu exported by the process PID, looks the item up by its label and sends it
the "clicked" event. Exits 0 once sent, 1 when no such menu or item exists.
"""
import sys
import time

import dbus

MENU_IFACE = "com.canonical.dbusmenu"


def menu_paths(bus, name):
    """Object paths under / of `name` that carry the dbusmenu interface."""
    found = []
    pending = ["/"]
    while pending:
        path = pending.pop()
        try:
            xml = dbus.Interface(bus.get_object(name, path, introspect=False),
                                 "org.freedesktop.DBus.Introspectable").Introspect()
        except dbus.DBusException:
            continue
        if MENU_IFACE in xml:
            found.append(path)
        for part in xml.split("<node name=\"")[1:]:
            child = part.split("\"", 1)[0]
            pending.append(path.rstrip("/") + "/" + child)
    return found


def items(layout):
    ident, props, children = layout
    yield int(ident), dict(props)
    for child in children:
        yield from items(child)


def main():
    address, pid, label = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    bus = dbus.bus.BusConnection(address)
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                            "org.freedesktop.DBus")
    for name in daemon.ListNames():
        if not name.startswith(":"):
            continue
        try:
            if int(daemon.GetConnectionUnixProcessID(name)) != pid:
                continue
        except dbus.DBusException:
            continue
        for path in menu_paths(bus, name):
            menu = dbus.Interface(bus.get_object(name, path, introspect=False), MENU_IFACE)
            _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
            for ident, props in items(layout):
                if props.get("label") == label:
                    menu.Event(ident, "clicked", dbus.String("", variant_level=1),
                               dbus.UInt32(int(time.time())))
                    return 0
    print(f"tray_menu: no item {label!r} in a menu of process {pid}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
