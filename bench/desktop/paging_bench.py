#!/usr/bin/python3
"""The desktop window with a long conversation and with one of 40 pictures.

Run inside a desktop session of its own, from the repository root:

    tests/support/gui-session.sh --keyring -- /usr/bin/python3 \\
        bench/desktop/paging_bench.py build/release PICTURE_DIR [SHOTS_DIR]

PICTURE_DIR holds the JPEG files sent into the picture conversation (40 of about 3 MB,
made for instance with ImageMagick's `convert -size 1400x1000 plasma: +noise Gaussian`).

- At 100,000 messages: the time from starting the program until its window shows the
  conversation list, against the shell bench's bare window (the same WebKitGTK context
  with no account) to its first answered native command; the program's resident memory
  against `orvalin-cmd`'s peak after `history` of an account of the same shape.
- One text arriving in an open conversation of 40 pictures against one with a single
  text: the time from its send by the contact until it shows in the page, and the
  resident memory of the program with its WebKit processes once it shows.
- With SHOTS_DIR: the window in both themes, wide and narrow, for each account.
"""
import base64
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe as probe_client  # noqa: E402
from probe import rss_kib  # noqa: E402


build = os.path.abspath(sys.argv[1])
pictures = sorted(os.path.join(sys.argv[2], f) for f in os.listdir(sys.argv[2])
                  if f.endswith(".jpg"))
shots = sys.argv[3] if len(sys.argv) > 3 else None
tmp = os.environ["ORVALIN_GUI_TMP"]
data = os.path.join(os.environ["XDG_DATA_HOME"], "com.orvalin.messaging")
probe = os.path.join(tmp, "probe.sock")
port = 18000 + os.getpid() % 1000
relay_url = f"http://127.0.0.1:{port}"
env = dict(os.environ, ORVALIN_RELAY_URL=relay_url, ORVALIN_TEST_PROBE_SOCKET=probe)

HELPERS = """
const byLabel = (label) => document.querySelector(`[aria-label="${label}"]`);
const until = async (check, ms = 120000) => {
  const end = Date.now() + ms;
  for (;;) { const v = check(); if (v) return v;
    if (Date.now() > end) throw new Error('timed out: ' + check.toString());
    await new Promise((r) => setTimeout(r, 200)); }
};
const still = async () => {
  await Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => undefined)));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
};
const command = async (body) => {
  const {invoke} = await import('/shell/core.js');
  const r = JSON.parse(await invoke('command', {body: JSON.stringify(body)}));
  if (!r.ok) throw new Error(r.error); return r.result;
};
const rows = () => [...(byLabel('Conversations')?.querySelectorAll('button') ?? [])]
  .filter((b) => !b.hasAttribute('aria-label') && b.textContent.includes('\u2026')
    && !b.textContent.startsWith('YOU'));
"""


class Contact:
    """An orvalin-cmd account on the relay: the other person, who sends the arrivals."""

    def __init__(self, state):
        self.process = subprocess.Popen([f"{build}/tools/orvalin-cmd/orvalin-cmd", "--relay",
                                         relay_url, "--state", state], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.ask({"cmd": "publish_self"})
        self.id = self.ask({"cmd": "account_id"})["result"]["account_id"]

    def ask(self, body):
        self.process.stdin.write(json.dumps(body) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def ask(script):
    answer = probe_client.ask(probe, HELPERS + script)
    if not answer.get("ok"):
        raise RuntimeError(answer.get("error"))
    return answer.get("value")


def start(listed="rows().length > 0"):
    started = time.monotonic()
    program = subprocess.Popen([f"{build}/desktop/orvalin-test-probe"], env=env,
                               stderr=subprocess.DEVNULL)
    while True:
        try:
            ask("await until(() => %s); return true;" % listed)
            return program, time.monotonic() - started
        except (OSError, ValueError, RuntimeError):
            time.sleep(0.005)


def stop(program):
    program.terminate()
    program.wait()


def seed(messages, *shape):
    shutil.rmtree(data, ignore_errors=True)
    return subprocess.run([f"{build}/bench/desktop/orvalin-desktop-bench-seed", data,
                           str(messages), relay_url, *shape], check=True, capture_output=True,
                          text=True).stdout.split()[-1]


def host_rss(program):
    """The program's own resident memory and that with its WebKit processes, in KiB."""
    with open(f"/proc/{program.pid}/status") as f:
        own = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return own, rss_kib(program.pid)


def window_id():
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True,
                         text=True).stdout
    # The program's top-level window: its tray icon and GDK's leader window share the name.
    for line in out.splitlines():
        if '"Orvalin"' in line and "orvalin-tray" not in line and "10x10+" not in line:
            return int(line.split()[0], 16)
    return None


def resize(width, height=760):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    display = x11.XOpenDisplay(None)
    x11.XMoveResizeWindow(ctypes.c_void_p(display), ctypes.c_ulong(window_id()), 0, 0, width,
                          height)
    x11.XFlush(ctypes.c_void_p(display))
    x11.XCloseDisplay(ctypes.c_void_p(display))
    time.sleep(0.5)


def look(name, peer):
    if not shots:
        return
    os.makedirs(shots, exist_ok=True)
    for width in (1100, 700):
        resize(width)
        # A narrow window shows one pane, the list, until a conversation is chosen.
        open_conversation(peer)
        for theme in ("light", "dark"):
            ask("const b = byLabel('Switch to %s mode'); if (b) b.click();"
                "await until(() => document.querySelector('[data-theme=%s]'));"
                "await still(); await new Promise((r) => setTimeout(r, 800)); await still();"
                "return true;" % (theme, theme))
            subprocess.run(["import", "-window", "root", "-crop", f"{width}x760+0+0", "+repage",
                            os.path.join(shots, f"{name}-{width}-{theme}.png")], check=True)
    resize(1100)


def open_conversation(peer):
    # A click while the list is still settling may be lost: click until it opens.
    ask("await until(() => { (rows().find((b) => b.textContent.includes(%s)) ?? rows()[0])"
        "?.click(); return byLabel('Conversation'); });"
        "await new Promise((r) => setTimeout(r, 1500)); await still(); return true;"
        % json.dumps(peer[:6]))


relay = subprocess.Popen([f"{build}/relay/orvalin-relay", "--listen", f"127.0.0.1:{port}",
                          "--data", os.path.join(tmp, "relay")], stderr=subprocess.DEVNULL)
time.sleep(0.5)
try:
    # A bare WebKitGTK window: the shell bench's cold start of the same context.
    bare = subprocess.run([f"{build}/bench/shell/orvalin_shell_bench"], capture_output=True,
                          text=True, env=env)
    print("bare window (orvalin_shell_bench):", bare.stdout.strip().replace("\n", "; "),
          flush=True)
    bare_ms = float(re.search(r"first answered native command: (\d+) ms", bare.stdout).group(1))

    # 100,000 messages, the log in segments as this version saves it.
    bob = seed(100000)
    program, listed = start()
    open_conversation(bob)
    own, (kib, count) = host_rss(program)
    look("long", bob)
    stop(program)
    # The same account as an earlier version left it, the whole log in the snapshot, until
    # its first save here moves it into segments (read whole at this start).
    bob = seed(100000, "inline")
    program, _ = start()
    open_conversation(bob)
    inline_own, _ = host_rss(program)
    stop(program)

    # orvalin-cmd with an account of the same shape (one conversation of 100,000 messages,
    # moved into segments by a first save), its peak after answering the whole history.
    state = os.path.join(tmp, "cmd100k")
    peer = subprocess.run([f"{build}/bench/desktop/orvalin-account-cost-bench", "seed", state,
                           "1", "100000"], check=True, capture_output=True,
                          text=True).stdout.split()[-1]

    def cmd_peak_kib(*bodies):
        return int(subprocess.run(
            ["/usr/bin/time", "-f", "%M", f"{build}/tools/orvalin-cmd/orvalin-cmd", "--relay",
             "http://127.0.0.1:9", "--state", state],
            input="".join(json.dumps(body) + "\n" for body in bodies), check=True,
            capture_output=True, text=True).stderr.split()[-1])

    cmd_peak_kib({"cmd": "mute", "peer": peer}, {"cmd": "unmute", "peer": peer})
    cmd_kib = cmd_peak_kib({"cmd": "history", "peer": peer})
    ratio = own / cmd_kib
    print(f"100000 messages: conversation list shown {listed * 1000:.0f} ms after start "
          f"({listed * 1000 / bare_ms:.2f}x the bare window, goal <= 2x); host RSS "
          f"{own / 1024:.0f} MiB ({kib / 1024:.0f} MiB with {count - 1} WebKit processes), "
          f"{ratio:.2f}x orvalin-cmd's peak RSS {cmd_kib / 1024:.0f} MiB (goal <= 1.5x: "
          f"{'yes' if ratio <= 1.5 else 'NO'}); the same account left by an earlier version, "
          f"before its first save: host RSS {inline_own / 1024:.0f} MiB", flush=True)

    # A text from the contact arriving in an open conversation, light and with 40 pictures.
    restarted = {}
    for label, files in (("light", []), ("40 pictures", pictures)):
        seed(0)
        contact = Contact(os.path.join(tmp, "contact-" + str(len(files))))
        program, _ = start("byLabel('Conversations')")
        ask("await command({cmd: 'add_contact', account_id: %s}); return true;"
            % json.dumps(contact.id))
        me = ask("return (await command({cmd: 'account_id'})).account_id;")
        contact.ask({"cmd": "add_contact", "account_id": me})
        for path in files:
            with open(path, "rb") as f:
                b64 = base64.b64encode(f.read()).decode()
            ask("await command({cmd: 'send_attachment', peer: %s, name: %s, mime: 'image/jpeg',"
                " data_b64: %s}); return true;" % (json.dumps(contact.id), json.dumps(
                    os.path.basename(path)), json.dumps(b64)))
        ask("await command({cmd: 'send', peer: %s, text: 'hi'}); return true;"
            % json.dumps(contact.id))
        stop(program)
        program, restarted[label] = start()
        open_conversation(contact.id)
        look("pictures" if files else "light", contact.id)
        times = []
        for i in range(7):
            text = f"arrival {i} {time.monotonic()}"
            sent = time.monotonic()
            contact.ask({"cmd": "send", "peer": me, "text": text})
            ask("await until(() => document.body.innerText.includes(%s)); return true;"
                % json.dumps(text))
            times.append((time.monotonic() - sent) * 1000)
        kib, count = rss_kib(program.pid)
        times.sort()
        print(f"{label}: a text from the contact shown in the open conversation after median "
              f"{times[3]:.0f} ms (min {times[0]:.0f}, max {times[-1]:.0f}); window memory "
              f"{kib / 1024:.0f} MiB with {count - 1} WebKit processes", flush=True)
        stop(program)
        contact.close()
    ratio = restarted["40 pictures"] / restarted["light"]
    print(f"restart to the conversation list: light {restarted['light'] * 1000:.0f} ms, "
          f"40 pictures {restarted['40 pictures'] * 1000:.0f} ms, {ratio:.2f}x (goal <= 1.5x: "
          f"{'yes' if ratio <= 1.5 else 'NO'})", flush=True)
finally:
    relay.terminate()
    relay.wait()
