#!/usr/bin/env python3
"""A randomized run, by hand: several orvalin-cmd accounts on one local relay.

Accounts add some of each other, groups are made of contacts of their creator who are not
contacts of one another, and then, for --steps steps chosen by --seed, accounts write to
contacts and groups, poll, switch one-hour timers on and off, are restarted, are killed
with SIGKILL in the middle of a command, the relay is killed and stays down for a few
steps, and every process's clock jumps ahead by hours or days (libfaketime, when
installed). Once in each run, at a step the seed picks, comes a deliberate one: an account
adds another that does not add it back, that one replaces its card, the clocks move on by
eight days (past the week a replaced card's keys are kept) and the first text to it is
written while the relay is down. A quiet phase follows: the relay up, every account polling until nothing
changes. The checker then fails on any message that its sender's log still shows and that
is not in each receiver's log exactly once (whatever it says of delivery), on anything left
pending, and on a message answered ok that its sender's log lost although no timer it was
written under can have ended: a message keeps the timer it was written under on both
sides, so one its sender still shows is still on the receiver's side too.

    bench/multi_soak.py --build build/release [--accounts 6] [--steps 400] [--seed N]
                        [--no-clock-jumps]

The test command runs a short fixed seed of it (ctest -R orvalin_multi_soak_short).
"""

import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crash_soak import Cmd, Relay  # noqa: E402

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
HOUR = 3600


class Run:
    def __init__(self, opts, work):
        self.rng = random.Random(opts.seed)
        self.opts = opts
        self.clock_file = os.path.join(work, "faketime")
        self.offset = 0
        self.env = None
        if opts.clock_jumps:
            with open(self.clock_file, "w") as f:
                f.write("+0\n")
            # A sanitizer build refuses to start when another library is preloaded before
            # its runtime unless told the order is meant.
            asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                          "verify_asan_link_order=0"]))
            self.env = dict(os.environ, LD_PRELOAD=FAKETIME_LIB,
                            FAKETIME_TIMESTAMP_FILE=self.clock_file, FAKETIME_NO_CACHE="1",
                            FAKETIME_DONT_FAKE_MONOTONIC="1", ASAN_OPTIONS=asan)
        self.relay = Relay(opts.relay_bin, work, env=self.env, days=3650)
        self.relay_down = 0
        self.names = [f"a{i}" for i in range(opts.accounts)]
        self.cmds = {n: Cmd(opts.cmd_bin, self.relay.url(), self.relay.cert,
                            os.path.join(work, n), env=self.env) for n in self.names}
        self.ids = {n: self.must(n, {"cmd": "account_id"})["account_id"] for n in self.names}
        self.by_id = {i: n for n, i in self.ids.items()}
        self.contacts = {n: set() for n in self.names}
        self.groups = {}  # gid -> members (names), creator included
        # (sender, conversation id, text, its sender's timer then, clock before it) answered ok
        self.answered = []
        self.timed = set()  # conversations that ever had a timer, by name pair or gid
        self.counter = 0
        self.events = {k: 0 for k in ("send", "group_send", "poll", "timer", "restart", "kill",
                                      "relay_kill", "clock_jump", "week_old_card")}
        # The step from which the deliberate one comes, at the first with the relay up.
        self.week_old_card_at = self.rng.randrange(max(1, opts.steps)) if opts.clock_jumps \
            else None
        self.steps_done = 0

    def must(self, name, request):
        answer = self.cmds[name].ask(request)
        if not answer or not answer.get("ok"):
            sys.exit(f"{name}: {request['cmd']} failed during set-up: {answer}")
        return answer["result"]

    def setup(self):
        for n in self.names:
            self.must(n, {"cmd": "publish_self"})
        pairs = [(a, b) for i, a in enumerate(self.names) for b in self.names[i + 1:]]
        for k, (a, b) in enumerate(pairs):
            # A ring, so nobody is alone, and some more.
            ring = self.names.index(b) - self.names.index(a) in (1, len(self.names) - 1)
            if ring or self.rng.random() < 0.3:
                self.must(a, {"cmd": "add_contact", "account_id": self.ids[b]})
                self.must(b, {"cmd": "add_contact", "account_id": self.ids[a]})
                self.contacts[a].add(b)
                self.contacts[b].add(a)
        for _ in range(self.opts.groups):
            creator = self.rng.choice(self.names)
            friends = sorted(self.contacts[creator])
            members = self.rng.sample(friends, min(len(friends), self.rng.randint(2, 4)))
            made = self.must(creator, {"cmd": "create_group", "name": "g",
                                       "members": [self.ids[m] for m in members]})
            self.groups[made["group"]] = [creator] + members
        for _ in range(4):
            for n in self.names:
                self.cmds[n].ask({"cmd": "poll"})
        for gid, members in self.groups.items():
            for m in members:
                flags = self.must(m, {"cmd": "conversation_flags"})
                if gid not in flags["groups"]:
                    sys.exit(f"{m} did not join group {gid[:8]} during set-up")

    def clock(self):
        """What the accounts' clocks read now."""
        return time.time() + self.offset

    def text(self, sender):
        self.counter += 1
        return f"{sender}#{self.counter}"

    def ask(self, name, request, kill=False):
        delay = self.rng.uniform(0.0, self.opts.kill_within) if kill else None
        answer = self.cmds[name].ask(request, delay)
        if self.opts.trace:
            to = request.get("peer") or request.get("group") or ""
            to = self.by_id.get(to, to[:8])
            print(f"  {name} {request['cmd']} {to} {request.get('text', request.get('secs', ''))}"
                  f"{' (killed)' if kill else ''} -> {str(answer)[:160]}")
        if kill:
            self.cmds[name].restart()
        return answer

    def week_old_card(self):
        """An account adds one that is not its contact and does not add it back; that one's
        card is replaced; the clocks move on by eight days; the first text to it is written
        with the relay down. True when done, False when no such pair is left."""
        pairs = [(a, b) for a in self.names for b in self.names
                 if a != b and b not in self.contacts[a] and a not in self.contacts[b]]
        if not pairs:
            return False
        a, b = self.rng.choice(pairs)
        self.must(a, {"cmd": "add_contact", "account_id": self.ids[b]})
        self.must(b, {"cmd": "publish_self"})
        # Only the writer holds the other, so only the writer's texts go that way.
        self.contacts[a].add(b)
        self.relay.kill()
        self.relay_down = self.rng.randint(1, 6)
        self.offset += 8 * 24 * HOUR
        with open(self.clock_file, "w") as f:
            f.write(f"+{self.offset}\n")
        text = self.text(a)
        before = self.clock()
        answer = self.ask(a, {"cmd": "send", "peer": self.ids[b], "text": text})
        if answer and answer.get("ok"):
            self.answered.append((a, self.ids[b], text, 0, before))
        if self.opts.trace:
            print(f"  week-old card: {a} wrote {text} to {b} with the relay down")
        return True

    def step(self):
        before = dict(self.events)
        self.steps_done += 1
        if (self.week_old_card_at is not None and self.steps_done > self.week_old_card_at
                and self.relay_down == 0):
            self.week_old_card_at = None
            if self.week_old_card():
                self.events["week_old_card"] += 1
                return
        self.do_step()
        if self.opts.trace:
            done = [k for k in self.events if self.events[k] != before[k]]
            print(f"step: {' '.join(done)} (text #{self.counter}, clock +{self.offset} s)")

    def do_step(self):
        r = self.rng.random()
        name = self.rng.choice(self.names)
        kill = self.rng.random() < self.opts.kill_rate
        if kill:
            self.events["kill"] += 1
        if r < 0.40:
            peer = self.rng.choice(sorted(self.contacts[name]))
            text = self.text(name)
            before = self.clock()
            answer = self.ask(name, {"cmd": "send", "peer": self.ids[peer], "text": text}, kill)
            self.events["send"] += 1
            if answer and answer.get("ok"):
                # The timer the sender wrote it under, which only its own commands and polls
                # change.
                flags = self.cmds[name].ask({"cmd": "conversation_flags"})
                timer = (flags or {}).get("result", {}).get("disappearing", {}).get(
                    self.ids[peer], 0)
                self.answered.append((name, self.ids[peer], text, timer, before))
        elif r < 0.55:
            mine = [g for g, members in self.groups.items() if name in members]
            if not mine:
                return
            gid = self.rng.choice(mine)
            text = self.text(name)
            answer = self.ask(name, {"cmd": "group_send", "group": gid, "text": text}, kill)
            self.events["group_send"] += 1
            if answer and answer.get("ok"):
                self.answered.append((name, gid, text, 0, None))
        elif r < 0.85:
            self.ask(name, {"cmd": "poll"}, kill)
            self.events["poll"] += 1
        elif r < 0.89 and self.opts.clock_jumps:
            peer = self.rng.choice(sorted(self.contacts[name]))
            secs = self.rng.choice([HOUR, 0])
            self.ask(name, {"cmd": "set_disappearing", "peer": self.ids[peer], "secs": secs})
            self.timed.add(frozenset((name, peer)))
            self.events["timer"] += 1
        elif r < 0.93:
            self.cmds[name].stop()
            self.cmds[name].start()
            self.events["restart"] += 1
            if self.opts.trace:
                print(f"  {name} restarted")
        elif r < 0.96:
            if self.relay_down == 0:
                self.relay.kill()
                self.relay_down = self.rng.randint(1, 12)
                self.events["relay_kill"] += 1
        elif self.opts.clock_jumps:
            self.offset += self.rng.choice([2 * HOUR, 26 * HOUR, 3 * 24 * HOUR])
            with open(self.clock_file, "w") as f:
                f.write(f"+{self.offset}\n")
            self.events["clock_jump"] += 1
        if self.relay_down > 0:
            self.relay_down -= 1
            if self.relay_down == 0:
                self.relay.start()

    def quiet(self):
        if self.relay_down > 0:
            self.relay.start()
            self.relay_down = 0
        for n in self.names:
            self.cmds[n].stop()
            self.cmds[n].start()
        for _ in range(self.opts.quiet_rounds):
            changed = False
            for n in self.names:
                answer = self.cmds[n].ask({"cmd": "poll"})
                if not answer or not answer.get("ok"):
                    changed = True
                elif answer["result"]["messages"] or answer["result"]["updated"]:
                    changed = True
            if not changed:
                return True
        return False

    def check(self):
        failures = []
        logs = {n: self.must(n, {"cmd": "log"})["messages"] for n in self.names}
        incoming = {n: {} for n in self.names}
        for n, log in logs.items():
            for m in log:
                if m["direction"] == "incoming":
                    key = (m["peer"], m.get("from") or m["peer"], m["text"])
                    incoming[n][key] = incoming[n].get(key, 0) + 1
        shown = {}
        for sender, log in logs.items():
            for m in log:
                if m["direction"] != "outgoing" or "#" not in m["text"]:
                    continue
                shown[(sender, m["peer"], m["text"])] = m
                if m["pending"]:
                    failures.append(f"{m['text']} to {m['peer'][:8]}: still pending")
                if m["peer"] in self.groups:
                    receivers = [r for r in self.groups[m["peer"]] if r != sender]
                    key = (m["peer"], self.ids[sender], m["text"])
                else:
                    receivers = [self.by_id[m["peer"]]]
                    key = (self.ids[sender], self.ids[sender], m["text"])
                for r in receivers:
                    count = incoming[r].get(key, 0)
                    if count != 1:
                        state = "delivered" if m["delivered"] else "sent"
                        where = "group" if m["peer"] in self.groups else "1:1"
                        if frozenset((sender, r)) in self.timed and where == "1:1":
                            where += ", a timer was switched there"
                        # What the sender's side of the conversation says besides texts,
                        # such as a message sent again.
                        said = sorted({x["text"][:48] for x in logs[sender]
                                       if x["peer"] == m["peer"] and "#" not in x["text"]})
                        failures.append(f"{m['text']} to {r} ({where}): shown {state}, received "
                                        f"{count} times" + (f"; said {said}" if said else ""))
        now = self.clock()
        for sender, conversation, text, timer, before in self.answered:
            ended = conversation in self.groups or (timer and now - before >= timer)
            if (sender, conversation, text) not in shown and not ended:
                where = f", written under a {timer} s timer" if timer else ""
                failures.append(f"{text}: answered ok, not in its sender's log{where}")
        return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--accounts", type=int, default=6)
    parser.add_argument("--groups", type=int, default=2)
    parser.add_argument("--steps", type=int, default=400)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--kill-rate", type=float, default=0.05,
                        help="share of commands whose process is killed part-way")
    # Most commands answer within 30 ms, so a kill only lands inside one with a short bound.
    parser.add_argument("--kill-within", type=float, default=0.3,
                        help="a kill comes up to this many seconds after its command")
    parser.add_argument("--quiet-rounds", type=int, default=12)
    parser.add_argument("--no-clock-jumps", dest="clock_jumps", action="store_false")
    parser.add_argument("--trace", action="store_true", help="print what each step did")
    parser.add_argument("--cmd-bin", help="orvalin-cmd, when not in the build folder")
    parser.add_argument("--relay-bin", help="orvalin-relay, when not in the build folder")
    opts = parser.parse_args()
    opts.cmd_bin = opts.cmd_bin or os.path.join(opts.build, "tools/orvalin-cmd/orvalin-cmd")
    opts.relay_bin = opts.relay_bin or os.path.join(opts.build, "relay/orvalin-relay")
    if opts.clock_jumps and not os.path.exists(FAKETIME_LIB):
        print("libfaketime is not installed (Debian package faketime): no clock jumps")
        opts.clock_jumps = False
    print(f"seed {opts.seed}, {opts.accounts} accounts, {opts.steps} steps")
    with tempfile.TemporaryDirectory(prefix="orvalin-multi-") as work:
        os.chmod(work, 0o700)
        run = Run(opts, work)
        try:
            run.setup()
            for _ in range(opts.steps):
                run.step()
            settled = run.quiet()
            failures = run.check()
            if not settled:
                failures.append("the accounts still changed after the quiet phase")
        finally:
            for c in run.cmds.values():
                c.stop()
            run.relay.kill()
    print(", ".join(f"{k} {v}" for k, v in run.events.items()) +
          f"; messages answered ok {len(run.answered)}")
    for f in failures[:40]:
        print("FAIL", f)
    if failures:
        print(f"{len(failures)} failures (seed {opts.seed})")
        return 1
    print("every message shown sent was received exactly once; nothing pending")
    return 0


if __name__ == "__main__":
    sys.exit(main())
