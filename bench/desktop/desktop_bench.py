#!/usr/bin/python3
"""Cold start, send through the bridge and idle memory of the desktop program.

Run inside a desktop session of its own, from the build folder:

    tests/support/gui-session.sh --keyring -- /usr/bin/python3 \\
        bench/desktop/desktop_bench.py build/release [IDLE_SECONDS]

For an empty account and ones with 10,000 and 100,000 messages: the time from starting
`orvalin` to its first answered native command (measured by the test variant, which lets
this script run script in the page), then 20 "send" commands timed inside the page (each
includes the save of snapshot and mirror), and 5 "history" answers of the whole
conversation, as the UI reloads it after every change: the round trip through the bridge
and the page's JSON.parse of the answer. Finally the resident memory of the program and its
WebKit processes after IDLE_SECONDS (default 600) with the window shown.
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe as probe_client  # noqa: E402
from probe import rss_kib  # noqa: E402

build = os.path.abspath(sys.argv[1])
idle = int(sys.argv[2]) if len(sys.argv) > 2 else 600
tmp = os.environ["ORVALIN_GUI_TMP"]
data = os.path.join(os.environ["XDG_DATA_HOME"], "com.orvalin.messaging")
probe = os.path.join(tmp, "probe.sock")
port = 18000 + os.getpid() % 1000
relay_url = f"http://127.0.0.1:{port}"


def ask(script):
    return probe_client.ask(probe, script)


COMMAND = ("const {invoke} = await import('/shell/core.js');"
           "return await invoke('command', {body: %s});")


def first_answer(started):
    while True:
        try:
            answer = ask(COMMAND % json.dumps(json.dumps({"cmd": "account_id"})))
            if answer.get("ok"):
                return time.monotonic() - started
        except (OSError, ValueError):
            pass
        time.sleep(0.005)


relay = subprocess.Popen([f"{build}/relay/orvalin-relay", "--listen", f"127.0.0.1:{port}",
                          "--data", os.path.join(tmp, "relay")], stderr=subprocess.DEVNULL)
time.sleep(0.5)
env = dict(os.environ, ORVALIN_RELAY_URL=relay_url, ORVALIN_TEST_PROBE_SOCKET=probe)
try:
    for messages in (0, 10000, 100000):
        shutil.rmtree(data, ignore_errors=True)
        bob = subprocess.run([f"{build}/bench/desktop/orvalin-desktop-bench-seed", data,
                              str(messages), relay_url], check=True, capture_output=True,
                             text=True).stdout.strip()
        started = time.monotonic()
        program = subprocess.Popen([f"{build}/desktop/orvalin-test-probe"], env=env,
                                   stderr=subprocess.DEVNULL)
        cold = first_answer(started)
        timing = ask("const {invoke} = await import('/shell/core.js'); const out = [];"
                     "for (let i = 0; i < 20; i++) { const t = performance.now();"
                     " const r = JSON.parse(await invoke('command', {body: JSON.stringify("
                     "{cmd: 'send', peer: %s, text: 'hello ' + i})}));"
                     " if (!r.ok) throw new Error(r.error); out.push(performance.now() - t); }"
                     "out.sort((a, b) => a - b); return out;" % json.dumps(bob))
        sends = timing["value"] if timing.get("ok") else timing
        print(f"{messages:>6} messages: first answered command after {cold * 1000:.0f} ms; "
              f"send through the bridge: median {sends[10]:.1f} ms, min {sends[0]:.1f} ms, "
              f"max {sends[-1]:.1f} ms", flush=True)
        if messages > 0:
            timing = ask("const {invoke} = await import('/shell/core.js'); const trip = [], parse = [];"
                         "for (let i = 0; i < 5; i++) { const t = performance.now();"
                         " const text = await invoke('command', {body: JSON.stringify("
                         "{cmd: 'history', peer: %s})}); const u = performance.now();"
                         " const r = JSON.parse(text); if (!r.ok) throw new Error(r.error);"
                         " trip.push(u - t); parse.push(performance.now() - u); }"
                         "trip.sort((a, b) => a - b); parse.sort((a, b) => a - b);"
                         "return [trip[2], parse[2]];" % json.dumps(bob))
            trip, parse = timing["value"] if timing.get("ok") else (timing, None)
            print(f"{messages:>6} messages: \"history\" through the bridge: median {trip:.1f} ms, "
                  f"then JSON.parse in the page {parse:.1f} ms", flush=True)
        if messages == 0:
            time.sleep(idle)
            kib, count = rss_kib(program.pid)
            with open(f"/proc/{program.pid}/status") as f:
                own = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            print(f"resident after {idle} s idle with the window shown: {own / 1024:.0f} MiB "
                  f"(orvalin), {kib / 1024:.0f} MiB with its {count - 1} WebKit processes",
                  flush=True)
        program.terminate()
        program.wait()
finally:
    relay.terminate()
    relay.wait()
