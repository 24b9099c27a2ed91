"""The test variant's probe socket: runs script in the program's page."""
import json
import socket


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
