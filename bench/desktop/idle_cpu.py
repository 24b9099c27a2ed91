#!/usr/bin/python3
"""CPU of the desktop program's idle window with a conversation open.

Run inside a desktop session of its own, from the repository root:

    tests/support/gui-session.sh --keyring -- /usr/bin/python3 \\
        bench/desktop/idle_cpu.py build/release [SECONDS]

An account with one conversation of 200 messages is opened in the test variant of the
program (which lets this script run script in the page); the conversation is opened as a
click would, and nothing happens after it. After a settling spell the CPU time of the
program and of its WebKit processes together is read over SECONDS (default 30), as a share
of one core: with the window shown at its opening size and the pointer away from it, with
the pointer resting over the thread (placed there once through XTest), with the composer
focused, at 480 px wide (the list view), and hidden in the tray. The goal is at most 1% for
each. Xvfb's own time, which a real
display server's compositor would spend differently, is printed beside it.
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe as probe_client  # noqa: E402

build = os.path.abspath(sys.argv[1])
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
settle = 15.0
goal = 1.0
tmp = os.environ["ORVALIN_GUI_TMP"]
data = os.path.join(os.environ["XDG_DATA_HOME"], "com.orvalin.messaging")
probe = os.path.join(tmp, "probe.sock")
port = 18000 + os.getpid() % 1000
relay_url = f"http://127.0.0.1:{port}"
tick = os.sysconf("SC_CLK_TCK")


def ask(script):
    answer = probe_client.ask(probe, script)
    if not answer.get("ok"):
        raise RuntimeError(answer)
    return answer.get("value")


def until_answered(limit=120):
    end = time.monotonic() + limit
    while True:
        try:
            return ask("return location.href")
        except (OSError, ValueError, RuntimeError):
            if time.monotonic() > end:
                raise
            time.sleep(0.1)


def children():
    out = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                out.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    return out


def tree(pid):
    kids = children()
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo.extend(kids.get(p, []))
    return pids


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


# The window of the program, found on the display and resized as a window manager would.
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x11.XMoveResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst = ctypes.CDLL("libXtst.so.6")
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_ulong]


# The pointer placed on the screen as a real one would be moved there, then left alone.
def place_pointer(x, y):
    dpy = x11.XOpenDisplay(None)
    xtst.XTestFakeMotionEvent(dpy, -1, int(x), int(y), 0)
    x11.XFlush(dpy)


def resize_main(width, height):
    dpy = x11.XOpenDisplay(None)
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    kids = ctypes.POINTER(ctypes.c_ulong)()
    count = ctypes.c_uint()
    x11.XQueryTree(dpy, x11.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent),
                   ctypes.byref(kids), ctypes.byref(count))
    for i in range(count.value):
        name = ctypes.c_char_p()
        if x11.XFetchName(dpy, kids[i], ctypes.byref(name)) and name.value == b"Orvalin":
            x11.XMoveResizeWindow(dpy, kids[i], 0, 0, width, height)
    x11.XFlush(dpy)


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def measure(label, pid, xvfb):
    time.sleep(settle)
    pids = tree(pid)
    before = {p: cpu_ticks([p]) for p in pids + ([xvfb] if xvfb else [])}
    t0 = time.monotonic()
    time.sleep(seconds)
    t1 = time.monotonic()
    share = {p: (cpu_ticks([p]) - before[p]) / tick / (t1 - t0) * 100 for p in before}
    total = sum(share[p] for p in pids)
    verdict = "meets" if total <= goal else "MISSES"
    parts = ", ".join(f"{name_of(p)} {share[p]:.2f}%" for p in pids)
    print(f"{label}: {total:.2f}% of one core over {t1 - t0:.0f} s ({verdict} the goal of "
          f"{goal:.0f}%): {parts}; Xvfb {share.get(xvfb, 0):.2f}%", flush=True)


relay = subprocess.Popen([f"{build}/relay/orvalin-relay", "--listen", f"127.0.0.1:{port}",
                          "--data", os.path.join(tmp, "relay")], stderr=subprocess.DEVNULL)
time.sleep(0.5)
env = dict(os.environ, ORVALIN_RELAY_URL=relay_url, ORVALIN_TEST_PROBE_SOCKET=probe)
try:
    shutil.rmtree(data, ignore_errors=True)
    bob = subprocess.run([f"{build}/bench/desktop/orvalin-desktop-bench-seed", data, "200",
                          relay_url], check=True, capture_output=True, text=True).stdout.strip()
    program = subprocess.Popen([f"{build}/desktop/orvalin-test-probe"], env=env,
                               stderr=subprocess.DEVNULL)
    until_answered()
    short = bob[:6] + "\u2026" + bob[60:]
    ask("const end = Date.now() + 60000; for (;;) {"
        " const nav = document.querySelector('[aria-label=Conversations]');"
        " const row = nav && [...nav.querySelectorAll('button')].find((b) => b.textContent.includes(%s));"
        " if (row) { row.click(); break; }"
        " if (Date.now() > end) throw new Error('no conversation row');"
        " await new Promise((r) => setTimeout(r, 100)); }"
        "for (;;) { if (document.querySelector('[aria-label=Conversation]')) return true;"
        " if (Date.now() > end) throw new Error('the conversation did not open');"
        " await new Promise((r) => setTimeout(r, 100)); }" % json.dumps(short))
    xvfb = None
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(f"/proc/{entry}/environ", "rb") as f:
                    own = f"ORVALIN_GUI_TMP={tmp}".encode() in f.read().split(b"\0")
            except OSError:
                continue
            if argv[0].endswith(b"Xvfb") and own:
                xvfb = int(entry)
    resize_main(1280, 800)
    place_pointer(1900, 1060)
    measure("wide window, conversation open", program.pid, xvfb)
    # The window is at the screen's corner, with no frame around it under Xvfb.
    thread = ask("const r = document.querySelector('[aria-label=Conversation]')"
                 ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 3]")
    place_pointer(*thread)
    measure("pointer resting over the thread", program.pid, xvfb)
    ask("document.querySelector('[aria-label=Conversation] textarea').focus(); return true")
    measure("composer focused, pointer resting", program.pid, xvfb)
    place_pointer(1900, 1060)
    resize_main(480, 760)
    measure("480 px window (list view)", program.pid, xvfb)
    ask("const {invoke} = await import('/shell/core.js'); await invoke('window:close', {}); return true")
    measure("hidden in the tray", program.pid, xvfb)
    program.terminate()
    program.wait()
finally:
    relay.terminate()
    relay.wait()
