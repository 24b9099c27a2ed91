#!/usr/bin/env python3
"""Kills at random moments, by hand: two orvalin-cmd accounts on one local relay.

Alice sends numbered messages to Bob and Bob numbered replies to Alice, each side polling
in between; every --file-every-th message is a file of --file-bytes, in chunks when it is
over 512 KiB. Every round one of the three processes (Alice, Bob or the relay) is killed
with SIGKILL at a random moment 0-300 ms after a command line was written, and started again
on the same state; each of the three is killed --kills times, in a random order. At the
end both sides drain their queues, and the script prints, for each direction, the
messages lost (answered ok by the sender, never in the receiver's history), duplicated
and out of order, the files lost, duplicated or arrived damaged, the sent messages still
shown as pending or not delivered, the messages still waiting at the relay, how far
ahead of the clock each side's last proof time got, and the attachment files each side's
folder holds beyond those its history shows.

    bench/crash_soak.py --build build/release [--kills 200] [--seed N] [--file-every 5]
                        [--file-bytes 1500000] [--keep DIR] [--trace]

--keep leaves the accounts and the relay's data in DIR for a look afterwards; --trace
writes every command, kill and restart to standard error as it happens.
"""

import argparse
import base64
import contextlib
import hashlib
import json
import os
import random
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time


TRACE = False


def trace(text):
    if TRACE:
        print(f"{time.time():.3f} {text}", file=sys.stderr)


class Cmd:
    """One orvalin-cmd process; ask() writes a line and waits for the answer line."""

    def __init__(self, binary, relay_url, ca_file, state, env=None):
        self.args = [binary, "--relay", relay_url, "--state", state, "--ca-file", ca_file]
        self.env, self.proc = env, None
        self.start()

    def start(self):
        # With --trace, what the tool says on standard error goes to a log beside its folder.
        errors = open(self.args[4] + ".log", "a") if TRACE else subprocess.DEVNULL
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=errors, text=True, bufsize=1, env=self.env)
        if TRACE:
            errors.close()

    def ask(self, request, kill_after=None):
        """The answer as a dict, or None when the process ended (or was killed) first."""
        timer = None
        if kill_after is not None:
            timer = threading.Timer(kill_after, lambda: self.kill("killed"))
            timer.start()
        try:
            self.proc.stdin.write(json.dumps(request) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        except (BrokenPipeError, ValueError):
            line = ""
        if timer:
            timer.join()
        return json.loads(line) if line else None

    def kill(self, why=None):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            if why:
                trace(f"{os.path.basename(self.args[4])} {why}")

    def restart(self):
        self.kill()
        self.proc.wait()
        self.start()

    def stop(self):
        self.kill()
        self.proc.wait()


class Relay:
    def __init__(self, binary, workdir, env=None, days=1):
        self.binary, self.dir, self.port, self.proc = binary, workdir, 0, None
        self.env = env
        self.cert = os.path.join(workdir, "cert.pem")
        key = os.path.join(workdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", str(days),
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.key = key
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [self.binary, "--listen", f"127.0.0.1:{self.port}", "--data",
             os.path.join(self.dir, "data"), "--tls-cert", self.cert, "--tls-key", self.key],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        line = self.proc.stdout.readline()
        prefix = "listening on 127.0.0.1:"
        if not line.startswith(prefix):
            sys.exit("the relay did not start: " + line)
        self.port = int(line[len(prefix):])

    def url(self):
        return f"https://127.0.0.1:{self.port}"

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def restart(self):
        self.kill()
        self.start()


def waiting_at_relay(workdir):
    """Messages the relay still holds, read from its database."""
    db = sqlite3.connect(f"file:{os.path.join(workdir, 'data', 'relay.db')}?mode=ro", uri=True)
    try:
        return db.execute("SELECT COUNT(*) FROM messages WHERE ciphertext IS NOT NULL").fetchone()[0]
    finally:
        db.close()


def journal_time(state):
    """The last proof time in orvalin-cmd's journal, or None."""
    try:
        with open(os.path.join(state, "envelopes.journal"), "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None
    at, last = 0, None
    while len(raw) - at >= 5:
        length = struct.unpack(">I", raw[at:at + 4])[0]
        if length == 0 or len(raw) - at - 4 < length:
            break
        if raw[at + 4] == 1 and length == 9:
            last = struct.unpack(">q", raw[at + 5:at + 13])[0]
        at += 4 + length
    return last


def file_bytes(name, size):
    """The content of a numbered file, made from its name so the receiver's copy can be checked."""
    out = bytearray()
    block = hashlib.sha256(name.encode()).digest()
    while len(out) < size:
        out += block
        block = hashlib.sha256(block).digest()
    return bytes(out[:size])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--kills", type=int, default=200, help="kills of each process")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--file-every", type=int, default=5,
                        help="every n-th message is a file (0: none)")
    parser.add_argument("--file-bytes", type=int, default=1_500_000,
                        help="size of each file; above 512 KiB it goes in chunks")
    parser.add_argument("--keep", help="work in this new folder and leave it behind")
    parser.add_argument("--trace", action="store_true", help="every step on standard error")
    opts = parser.parse_args()
    rng = random.Random(opts.seed)
    cmd_bin = os.path.join(opts.build, "tools/orvalin-cmd/orvalin-cmd")
    relay_bin = os.path.join(opts.build, "relay/orvalin-relay")

    global TRACE
    TRACE = opts.trace
    if opts.keep:
        os.makedirs(opts.keep, mode=0o700)
        folder = contextlib.nullcontext(os.path.abspath(opts.keep))
    else:
        folder = tempfile.TemporaryDirectory(prefix="orvalin-soak-")
    with folder as work:
        os.chmod(work, 0o700)
        relay = Relay(relay_bin, work)
        states = {n: os.path.join(work, n) for n in ("alice", "bob")}
        cmds = {n: Cmd(cmd_bin, relay.url(), relay.cert, states[n]) for n in states}
        ids = {n: cmds[n].ask({"cmd": "account_id"})["result"]["account_id"] for n in cmds}
        for n in cmds:
            assert cmds[n].ask({"cmd": "publish_self"})["ok"]
        other = {"alice": "bob", "bob": "alice"}
        for n in cmds:
            assert cmds[n].ask({"cmd": "add_contact", "account_id": ids[other[n]]})["ok"]

        # What each sender was told was sent ("ok": true), by number.
        acknowledged = {"alice": [], "bob": []}
        counter = {"alice": 0, "bob": 0}
        kills = {"alice": 0, "bob": 0, "relay": 0}

        def step(name, kill_after=None):
            """One send and one poll of one side; None when the process died."""
            counter[name] += 1
            text = f"{name}-{counter[name]}"
            if opts.file_every > 0 and counter[name] % opts.file_every == 0:
                request = {"cmd": "send_attachment", "peer": ids[other[name]],
                           "name": text + ".bin", "mime": "application/octet-stream",
                           "data_b64": base64.b64encode(file_bytes(text, opts.file_bytes)).decode()}
            else:
                request = {"cmd": "send", "peer": ids[other[name]], "text": text}
            answer = cmds[name].ask(request, kill_after)
            said = "killed" if answer is None else answer.get("ok")
            trace(f"{name} {request['cmd']} {text}: {said}")
            if answer is None:
                return None
            if answer.get("ok"):
                acknowledged[name].append(text + ("-file" if "data_b64" in request else ""))
            answer = cmds[name].ask({"cmd": "poll"}, kill_after)
            if answer is None:
                trace(f"{name} poll: killed")
            else:
                got = len(answer.get("result", {}).get("messages", []))
                trace(f"{name} poll: {answer.get('ok')}, {got} new")
            return answer

        started = time.time()
        victims = ["alice", "bob", "relay"] * opts.kills
        rng.shuffle(victims)
        lead = {"alice": 0, "bob": 0}
        for k, victim in enumerate(victims):
            delay = rng.uniform(0.0, 0.3)
            actor = rng.choice(["alice", "bob"]) if victim == "relay" else victim
            kills[victim] += 1
            trace(f"round {k + 1}: kill {victim} {delay * 1000:.0f} ms after its next command")
            if victim == "relay":
                timer = threading.Timer(delay, lambda: (relay.kill(), trace("relay killed")))
                timer.start()
                for _ in range(3):
                    step(actor)
                    step(other[actor])
                timer.join()
                relay.restart()
                trace("relay restarted")
            else:
                # Some calm traffic first, then the step that is killed.
                step(other[victim])
                if step(victim, kill_after=delay) is None or cmds[victim].proc.poll() is not None:
                    cmds[victim].proc.wait()
                    cmds[victim].start()
                else:
                    cmds[victim].restart()
                trace(f"{victim} restarted")
            for n in states:
                t = journal_time(states[n])
                if t is not None:
                    lead[n] = max(lead[n], t - int(time.time()))
            if (k + 1) % 20 == 0:
                print(f"{k + 1} kills, {time.time() - started:.0f} s", file=sys.stderr)

        # Drain: both sides poll until nothing new arrives for a few rounds.
        quiet = 0
        while quiet < 4:
            got = 0
            for n in cmds:
                answer = cmds[n].ask({"cmd": "poll"})
                if answer and answer.get("ok"):
                    got += len(answer["result"]["messages"])
            quiet = quiet + 1 if got == 0 else 0

        logs = {n: cmds[n].ask({"cmd": "log"})["result"]["messages"] for n in cmds}
        print(f"seed {opts.seed}; kills: alice {kills['alice']}, bob {kills['bob']}, "
              f"relay {kills['relay']}")
        def label(m):
            """A message's number text: the text, or a file's name without its extension."""
            if m.get("att"):
                return m["att"]["name"].removesuffix(".bin")
            return m["text"]

        for sender in ("alice", "bob"):
            receiver = other[sender]
            files = [m for m in logs[receiver] if m["direction"] == "incoming" and m.get("att")
                     and m["att"]["name"].startswith(sender + "-")]
            file_names = [label(m) for m in files]
            files_damaged = sum(
                1 for m in files
                if base64.b64decode(m["att"]["data_b64"]) != file_bytes(label(m), opts.file_bytes))
            files_sent = [t for t in acknowledged[sender] if t.endswith("-file")]
            acknowledged[sender] = [t.removesuffix("-file") for t in acknowledged[sender]]
            files_lost = sum(1 for t in files_sent if t.removesuffix("-file") not in file_names)
            given_up = sum(1 for m in logs[receiver] if m["direction"] == "incoming"
                           and m["text"].endswith("could not be received completely"))
            received = [label(m) for m in logs[receiver]
                        if m["direction"] == "incoming" and label(m).startswith(sender + "-")]
            outgoing = [m for m in logs[sender] if m["direction"] == "outgoing"]
            seen = set(received)
            lost = [t for t in acknowledged[sender] if t not in seen]
            duplicates = len(received) - len(seen)
            numbers = [int(t.split("-")[1]) for t in received]
            disorder = sum(1 for a, b in zip(numbers, numbers[1:]) if b < a)
            pending = sum(1 for m in outgoing if m["pending"])
            undelivered = sum(1 for m in outgoing if not m["pending"] and not m["delivered"])
            shown_sent_lost = sum(1 for m in outgoing if not m["pending"] and label(m) not in seen)
            print(f"{sender} -> {receiver}: acknowledged {len(acknowledged[sender])}, "
                  f"received {len(received)}, lost {len(lost)}, duplicates {duplicates}, "
                  f"order violations {disorder}, shown sent but lost {shown_sent_lost}, "
                  f"still pending {pending}, sent not delivered {undelivered}")
            print(f"  files: acknowledged {len(files_sent)}, received {len(files)}, "
                  f"lost {files_lost}, duplicates {len(file_names) - len(set(file_names))}, "
                  f"damaged {files_damaged}, said given up {given_up}")
        print(f"waiting at the relay: {waiting_at_relay(work)}; largest proof-time lead over "
              f"the clock: alice {lead['alice']} s, bob {lead['bob']} s")
        # Every file the log shows lives in the account's files folder, and after a start
        # (which sweeps) nothing else does: no kill leaves a file behind for good.
        for n in cmds:
            cmds[n].restart()
            shown = sum(1 for m in cmds[n].ask({"cmd": "log"})["result"]["messages"]
                        if m.get("att"))
            folder = os.path.join(states[n], "files")
            on_disk = len(os.listdir(folder)) if os.path.isdir(folder) else 0
            print(f"{n} files: shown {shown}, on disk {on_disk}, left behind {on_disk - shown}")
        for c in cmds.values():
            c.stop()
        relay.kill()


if __name__ == "__main__":
    main()
