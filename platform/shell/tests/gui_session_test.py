#!/usr/bin/env python3
"""Process-level tests of the shell, run inside tests/support/gui-session.sh: single
instance over the session bus and, without one, over the lock file; the tray menu reached
over D-Bus; notifications reaching a fake org.freedesktop.Notifications; start at login and
the orvalin:// handler written into the temporary XDG folders; the exit path's run events.

    gui_session_test.py HOST    (HOST: the gui_host program)
"""
import os
import subprocess
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

HOST = sys.argv[1]
TMP = os.environ["ORVALIN_GUI_TMP"]
APP_ID = "com.orvalin.shelltest"
RESULTS = []


LAUNCHED = []


def check(name, ok, detail=""):
    RESULTS.append(ok)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)
    if not ok:
        show_failure(name)


def show_failure(name):
    """What the screen showed when a check failed, kept beside the test's other output, and
    what every program launched so far has written."""
    artifacts = os.environ.get("ORVALIN_GUI_ARTIFACTS")
    if artifacts:
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "shell-session-failed-%d.png" % len(RESULTS))
        subprocess.run(["import", "-window", "root", shot], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        print("     screenshot: " + shot, flush=True)
    for out in LAUNCHED:
        print("     --- output of %s (last 4000 characters):\n%s" % (out, read(out)[-4000:]), flush=True)


def wait_for(condition, seconds=30):
    """Polls a condition (no fixed sleeps decide a result)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class Notifications(dbus.service.Object):
    """Records what org.freedesktop.Notifications is asked to show."""

    def __init__(self, bus):
        self.shown = []
        name = dbus.service.BusName("org.freedesktop.Notifications", bus)
        super().__init__(name, "/org/freedesktop/Notifications")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.shown.append((str(summary), str(body)))
        return len(self.shown)

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "orvalin", "1", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, id):
        pass


class Watcher(dbus.service.Object):
    """A StatusNotifierWatcher, as a desktop's tray host offers, recording the items."""

    def __init__(self, bus):
        self.items = []
        name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
        super().__init__(name, "/StatusNotifierWatcher")

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.append((str(sender), str(path)))
        self.StatusNotifierItemRegistered(sender + path)

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal("org.kde.StatusNotifierWatcher", signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": 0,
                "RegisteredStatusNotifierItems": dbus.Array([], signature="s")}[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": 0}


def start_services():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    services = (Notifications(bus), Watcher(bus))
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    return bus, services


def launch(log, *args, env=None):
    """Starts the host; what it prints goes to LOG.out, never to a pipe that nobody drains
    while it runs (a full pipe would stop the program at its next warning)."""
    e = dict(os.environ, ORVALIN_TEST_LOG=log)
    if env:
        e.update(env)
    out = log + ".out"
    LAUNCHED.append(out)
    with open(out, "w") as f:
        return subprocess.Popen([HOST, "idle", *args], env=e, stdout=f, stderr=subprocess.STDOUT)


def menu_items(bus, sender, path):
    item = bus.get_object(sender, path)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(sender, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, ["label"])
    return menu, {str(child[1].get("label", "")): int(child[0]) for child in layout[2]}


def main():
    bus, (notifications, watcher) = start_services()
    log = os.path.join(TMP, "first.log")
    first = launch(log, "--facilities", "orvalin://add/#first-launch")
    lines = lambda: read(log).splitlines()
    check("the first instance starts", wait_for(lambda: "run:ready" in lines()), read(log))
    check("it has the launch's deep link", "links:orvalin://add/#first-launch" in lines(), read(log))

    check("the page's start at login, notification and deep-link calls run",
          wait_for(lambda: any(l.startswith("facilities:") for l in lines())), read(log))
    facilities = next((l for l in lines() if l.startswith("facilities:")), "")
    check("start at login is off again and notifications are granted",
          '"enabled":false' in facilities and '"granted":true' in facilities, facilities)
    check("the deep-link module reads the launch's link",
          '"links":["orvalin://add/#first-launch"]' in facilities, facilities)
    autostart = read(log)
    check("start at login wrote a desktop file launching with --minimized",
          "autostart-enabled:" in autostart and '"enabled":true' in autostart and
          "--minimized" in autostart and "Exec=" in autostart, autostart)
    autostart_file = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", APP_ID + ".desktop")
    check("turning it off removed the file", not os.path.exists(autostart_file))

    handler = read(os.path.join(os.environ["XDG_DATA_HOME"], "applications", APP_ID + ".desktop"))
    mimeapps = read(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"))
    check("the orvalin:// handler is registered in the temporary XDG folders",
          "MimeType=x-scheme-handler/orvalin;" in handler and " %u" in handler and
          "x-scheme-handler/orvalin=" + APP_ID + ".desktop" in mimeapps, handler + mimeapps)

    check("the notification reached org.freedesktop.Notifications",
          wait_for(lambda: ("Hello", "World") in notifications.shown), str(notifications.shown))

    second = launch(os.path.join(TMP, "second.log"), "orvalin://add/#second-launch")
    try:
        code = second.wait(timeout=30)
    except subprocess.TimeoutExpired:
        second.kill()
        code = None
    check("a second launch exits 0", code == 0, str(code))
    check("the first instance received its arguments and the link",
          wait_for(lambda: any(l.startswith("second:") and l.endswith(" orvalin://add/#second-launch")
                               for l in lines())) and
          any(l.startswith("links:") and "#second-launch" in l for l in lines()), read(log))
    check("only one process remains", first.poll() is None)

    check("the tray registered with the status notifier watcher", wait_for(lambda: watcher.items),
          read(log))
    if watcher.items:
        sender, path = watcher.items[0]
        try:
            menu, items = menu_items(bus, sender, path)
            check("the tray menu has its two items",
                  "Open Orvalin" in items and "Quit Orvalin" in items, str(items))
            menu.Event(items["Open Orvalin"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            check("choosing Open Orvalin fires the show handler",
                  wait_for(lambda: "menu:show" in lines()), read(log))
            menu.Event(items["Quit Orvalin"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            check("choosing Quit Orvalin ends the process with 0",
                  first.wait(timeout=30) == 0, read(log))
            check("the exit raised exit requested and then exit",
                  lines()[-2:] == ["run:exit-requested:0", "run:exit:0"], read(log))
        except dbus.DBusException as e:
            check("the tray menu is reachable over D-Bus", False, str(e))
    if first.poll() is None:
        first.terminate()
        first.wait(timeout=30)

    relaunch_log = os.path.join(TMP, "relaunch.log")
    relaunched = launch(relaunch_log, "--relaunch-once", "orvalin://add/#gone-after-restart")
    relines = lambda: read(relaunch_log).splitlines()
    check("a relaunch passes through the run events and starts again",
          wait_for(lambda: relines().count("run:ready") == 2), read(relaunch_log))
    got = relines()
    pids = [l for l in got if l.startswith("pid:")]
    check("the new program replaces the old process, without the deep link",
          got[:6] == ["links:orvalin://add/#gone-after-restart", pids[0], "run:ready",
                      "run:exit-requested:0", "run:exit:0", "links:"] and len(set(pids)) == 1,
          read(relaunch_log))
    relaunched.terminate()
    relaunched.wait(timeout=30)

    # Without a session bus GApplication cannot find the first instance; the lock file in the
    # data directory still keeps the second one out.
    nobus = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(TMP, "no-such-bus")}
    lone_log = os.path.join(TMP, "lone.log")
    lone = launch(lone_log, env=nobus)
    check("an instance starts without a session bus", wait_for(lambda: "run:ready" in read(lone_log)),
          read(lone_log))
    check("it says it has no tray there", "tray-error:no session bus for the tray icon" in read(lone_log),
          read(lone_log))
    other = launch(os.path.join(TMP, "other.log"), env=nobus)
    try:
        code = other.wait(timeout=30)
    except subprocess.TimeoutExpired:
        other.kill()
        code = None
    check("a second one exits 0 on the lock file", code == 0, str(code))
    check("it says another instance is running",
          "already running" in read(os.path.join(TMP, "other.log.out")))
    check("the first keeps running", lone.poll() is None,
          "" if lone.poll() is None else "exit %s" % lone.returncode)
    lone.terminate()
    lone.wait(timeout=30)

    failed = RESULTS.count(False)
    print(f"{len(RESULTS) - failed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
