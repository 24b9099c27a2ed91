"""The test variant's probe socket: runs script in the program's page; and the resident
memory of the program with its WebKit processes."""
import json
import socket
import subprocess


def ask(probe, script):
    """Runs `script` as the body of an async function in the page; answers the probe's
    reply, {"ok": true, "value": ...} or {"ok": false, "error": ...}."""
    s = socket.socket(socket.AF_UNIX)
    s.connect(probe)
    s.sendall(script.replace("\n", " ").encode() + b"\n")
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        reply += chunk
    s.close()
    return json.loads(reply)


def rss_kib(pid):
    """Resident KiB of `pid` and its children (the WebKit processes), and their count."""
    total = 0
    pids = [pid] + [int(p) for p in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True,
                                                   text=True).stdout.split()]
    for p in pids:
        with open(f"/proc/{p}/status") as f:
            total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return total, len(pids)
