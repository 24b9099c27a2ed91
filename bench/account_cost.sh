#!/usr/bin/env bash
# What an account costs by what it holds, each figure beside its goal: a send with its save
# at 100,000 messages over 10 conversations against 1,000, and at 1,000 conversations
# against 10; at 1,000 live conversations the account's files per conversation; the
# start-up of orvalin-cmd to its first answer at 1,000 and at BIG (5,000) conversations
# against an empty account's, and its peak memory at start beyond an empty account's
# against the files it read; and the syncs of one change in the desktop host's save path,
# in orvalin-cmd and in the app server (strace). Run by hand on a quiet machine; the
# accounts are written into the current folder, so run it from a folder on the disk an
# account would live on.
#
# Build first: cmake --build build/release --target orvalin-account-cost-bench orvalin-cmd
#
# Usage: bench/account_cost.sh [build dir, default build/release]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
runs=${RUNS:-5}
big=${BIG:-5000}
find_bin() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }
cost=$(find_bin orvalin-account-cost-bench)
cmd=$(find_bin orvalin-cmd)
[[ -n $cost && -n $cmd ]] || {
  echo "account_cost.sh: build orvalin-account-cost-bench and orvalin-cmd first" >&2
  exit 1
}
command -v strace >/dev/null || { echo "account_cost.sh: strace is needed" >&2; exit 1; }
work=$(mktemp -d "$PWD/orvalin-account-cost-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$cost" seed "$work/empty" 0 0 >/dev/null
peer10=$("$cost" seed "$work/m1k" 10 1000)
peer10b=$("$cost" seed "$work/m100k" 10 100000)
peer1000=$("$cost" seed "$work/c1000" 1000 0)
peer10c=$("$cost" seed "$work/c10" 10 0)
"$cost" seed "$work/cbig" "$big" 0 >/dev/null

python3 - "$cost" "$cmd" "$work" "$runs" "$peer10" "$peer10b" "$peer1000" "$peer10c" "$big" <<'PY'
import json, os, re, resource, statistics, subprocess, sys, time
cost, cmd, work, runs, peer10, peer10b, peer1000, peer10c, big = sys.argv[1:]
runs, big = int(runs), int(big)
rows = []

def row(figure, value, goal, unit="", ok=None):
    rows.append((figure, value, goal, unit, ok))

# A send with its save, by the log's length: the time taken, and beside it the processor
# time, which waits for a loaded disk do not move.
def send_ms(dir, peer):
    out = subprocess.run([cost, "send", os.path.join(work, dir), peer, str(runs)],
                         check=True, capture_output=True, text=True).stdout
    wall, cpu = out.split()[-2:]
    return float(wall), float(cpu)
(small, small_cpu), (large, large_cpu) = send_ms("m1k", peer10), send_ms("m100k", peer10b)
row("send with its save, 100,000 messages / 1,000 (10 conversations)",
    f"{large / small:.2f}x ({large:.1f} / {small:.1f} ms; processor "
    f"{large_cpu / small_cpu:.2f}x, {large_cpu:.2f} / {small_cpu:.2f} ms)", "<= 2x",
    ok=large <= 2 * small)

# By conversations: what a change costs follows the change, not the account.
(few, few_cpu), (many, many_cpu) = send_ms("c10", peer10c), send_ms("c1000", peer1000)
row("send with its save, 1,000 conversations / 10",
    f"{many / few:.2f}x ({many:.1f} / {few:.1f} ms; processor "
    f"{many_cpu / few_cpu:.2f}x, {many_cpu:.2f} / {few_cpu:.2f} ms)", "<= 2x",
    ok=many <= 2 * few)

def folder_bytes(top):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(top) for f in fs)

# The desktop's files after one save of 1,000 conversations: snapshot, mirror and the room
# (the shelves of its sessions and contacts).
mute = json.dumps({"cmd": "mute", "peer": peer1000})
subprocess.run([cost, "change", os.path.join(work, "c1000"), mute], check=True, capture_output=True)
data = os.path.join(work, "c1000", "desktop", "data")
per = folder_bytes(data) / 1000 / 1000
row("account's files per conversation, 1,000 conversations (snapshot + mirror + room)",
    f"{per:.1f} KB", "<= 15 KB", ok=per <= 15)
snap = os.path.getsize(os.path.join(data, "orvalin-snapshot.bin"))
row("snapshot per conversation, 1,000 conversations", f"{snap / 1000:.0f} bytes", "", ok=None)

# orvalin-cmd from its start to the first answer; a fresh interpreter for each, so the peak
# memory is that one run's.
probe = r'''
import resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run([sys.argv[1], "--relay", "http://127.0.0.1:9", "--state", sys.argv[2]],
               input='{"cmd":"account_id"}\n', check=True, capture_output=True, text=True)
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
'''
def start(dir):
    times, rss = [], []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", probe, cmd, os.path.join(work, dir)],
                             check=True, capture_output=True, text=True).stdout.split()
        times.append(float(out[0]))
        rss.append(int(out[1]) * 1024)
    return statistics.median(times), max(rss)
# One save through orvalin-cmd first, so that each account starts from the layout it keeps
# (the seeder writes the earlier, whole form).
def cmd_run(dir, stdin):
    subprocess.run([cmd, "--relay", "http://127.0.0.1:9", "--state", os.path.join(work, dir)],
                   input=stdin, check=True, capture_output=True, text=True)
for dir, peer in (("empty", peer1000), ("c1000", peer1000), ("cbig", peer1000)):
    cmd_run(dir, json.dumps({"cmd": "mute", "peer": peer}) + "\n")
empty_s, empty_rss = start("empty")
for dir, n in (("c1000", 1000), ("cbig", big)):
    big_s, big_rss = start(dir)
    row(f"start-up to the first answer, {n:,} conversations / empty",
        f"{big_s / empty_s:.2f}x ({big_s * 1e3:.0f} / {empty_s * 1e3:.0f} ms)", "<= 3x",
        ok=big_s <= 3 * empty_s)
    on_disk = (os.path.getsize(os.path.join(work, dir, "orvalin-snapshot.bin")) +
               folder_bytes(os.path.join(work, dir, "files")))
    grown = big_rss - empty_rss
    row(f"peak memory at start beyond an empty account's / files read, {n:,} conversations",
        f"{grown / on_disk:.2f}x ({grown / 2**20:.1f} MiB / {on_disk / 2**20:.1f} MiB; "
        f"peak {big_rss / 2**20:.1f} MiB)", "<= 1x", ok=grown <= on_disk)

# Syncs and renames of one change.
def traced(argv, stdin=None):
    out = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                          "-o", os.path.join(work, "trace")] + argv, input=stdin,
                         check=True, capture_output=True, text=True)
    calls = open(os.path.join(work, "trace")).read()
    syncs = len(re.findall(r"\b(fsync|fdatasync)\(", calls))
    renames = len(re.findall(r"\brename(at2?)?\(", calls))
    return syncs, renames
# One save per change: the snapshot (and the desktop's mirror) with their folder, and for a
# send the one shelf its session is on (the file and its folder). A first run of each makes
# the account's layout its own; the change traced is the next.
send10 = json.dumps({"cmd": "send", "peer": peer10, "text": "hello"})
mute10 = json.dumps({"cmd": "mute", "peer": peer10})
changes = (("mute", mute10, 0), ("send", send10, 1))
subprocess.run([cost, "change", os.path.join(work, "m1k"), mute10], check=True, capture_output=True)
for name, request, shelves in changes:
    syncs, renames = traced([cost, "change", os.path.join(work, "m1k"), request])
    want = (3 + 2 * shelves, 2 + shelves)
    row(f"desktop host, one {name}: fsyncs / renames", f"{syncs} / {renames}",
        f"{want[0]} / {want[1]} (snapshot, mirror, their folder; shelves {shelves})",
        ok=(syncs, renames) == want)
cmd_argv = [cmd, "--relay", "http://127.0.0.1:9", "--state", os.path.join(work, "m1k")]
subprocess.run(cmd_argv, input=mute10 + "\n", check=True, capture_output=True, text=True)
hosts = (("orvalin-cmd", lambda request: traced(cmd_argv, stdin=request + "\n")),
         ("app server",
          lambda request: traced([cost, "server", os.path.join(work, "m1k"), request])))
for host, run in hosts:
    for name, request, shelves in changes:
        syncs, renames = run(request)
        want = (2 + 2 * shelves, 1 + shelves)
        row(f"{host}, one {name}: fsyncs / renames", f"{syncs} / {renames}",
            f"{want[0]} / {want[1]} (snapshot, its folder; shelves {shelves})",
            ok=(syncs, renames) == want)

width = max(len(r[0]) for r in rows)
for figure, value, goal, unit, ok in rows:
    mark = "" if ok is None else ("  ok" if ok else "  MISSED")
    print(f"{figure:<{width}}  {value}  (goal {goal}){mark}")
PY
