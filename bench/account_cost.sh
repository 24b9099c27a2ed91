#!/usr/bin/env bash
# What an account costs by what it holds, each figure beside its goal: a send with its save
# at 100,000 messages over 10 conversations against 1,000; at 1,000 live conversations the
# account's files per conversation, the start-up of orvalin-cmd to its first answer against
# an empty account's, and its peak memory at start against the files it read; and the syncs
# of one change in the desktop host's save path and in orvalin-cmd (strace). Run by hand on
# a quiet machine; the accounts are written into the current folder, so run it from a
# folder on the disk an account would live on.
#
# Build first: cmake --build build/release --target orvalin-account-cost-bench orvalin-cmd
#
# Usage: bench/account_cost.sh [build dir, default build/release]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
runs=${RUNS:-5}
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

python3 - "$cost" "$cmd" "$work" "$runs" "$peer10" "$peer10b" "$peer1000" <<'PY'
import json, os, re, resource, statistics, subprocess, sys, time
cost, cmd, work, runs, peer10, peer10b, peer1000 = sys.argv[1:]
runs = int(runs)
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

# The desktop's files after one save of 1,000 conversations: snapshot and mirror.
mute = json.dumps({"cmd": "mute", "peer": peer1000})
subprocess.run([cost, "change", os.path.join(work, "c1000"), mute], check=True, capture_output=True)
data = os.path.join(work, "c1000", "desktop", "data")
files = sum(os.path.getsize(os.path.join(data, f)) for f in os.listdir(data))
per = files / 1000 / 1000
row("account's files per conversation, 1,000 conversations (snapshot + mirror)",
    f"{per:.1f} KB", "<= 15 KB", ok=per <= 15)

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
empty_s, empty_rss = start("empty")
big_s, big_rss = start("c1000")
row("start-up to the first answer, 1,000 conversations / empty",
    f"{big_s / empty_s:.2f}x ({big_s * 1e3:.0f} / {empty_s * 1e3:.0f} ms)", "<= 3x",
    ok=big_s <= 3 * empty_s)
on_disk = os.path.getsize(os.path.join(work, "c1000", "orvalin-snapshot.bin"))
grown = big_rss - empty_rss
row("peak memory at start beyond an empty account's / files on disk, 1,000 conversations",
    f"{grown / on_disk:.2f}x ({grown / 2**20:.1f} MiB / {on_disk / 2**20:.1f} MiB; "
    f"peak {big_rss / 2**20:.1f} MiB)", "<= 2x", ok=grown <= 2 * on_disk)

# Syncs and renames of one change.
def traced(argv, stdin=None):
    out = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                          "-o", os.path.join(work, "trace")] + argv, input=stdin,
                         check=True, capture_output=True, text=True)
    calls = open(os.path.join(work, "trace")).read()
    syncs = len(re.findall(r"\b(fsync|fdatasync)\(", calls))
    renames = len(re.findall(r"\brename(at2?)?\(", calls))
    return syncs, renames
for name, request in (("mute", mute),
                      ("send", json.dumps({"cmd": "send", "peer": peer10, "text": "hello"}))):
    syncs, renames = traced([cost, "change", os.path.join(work, "m1k"), request])
    row(f"desktop host, one {name}: fsyncs / renames", f"{syncs} / {renames}",
        "3 / 2 (snapshot, mirror, their folder)", ok=syncs == 3 and renames == 2)
# A first run makes the journal file (and syncs its folder once); the change is the second.
cmd_argv = [cmd, "--relay", "http://127.0.0.1:9", "--state", os.path.join(work, "m1k")]
subprocess.run(cmd_argv, input='{"cmd":"account_id"}\n', check=True, capture_output=True, text=True)
syncs, renames = traced(cmd_argv, stdin=mute + "\n")
row("orvalin-cmd, one mute: fsyncs / renames", f"{syncs} / {renames}",
    "2 / 1 (snapshot, its folder)", ok=syncs == 2 and renames == 1)

width = max(len(r[0]) for r in rows)
for figure, value, goal, unit, ok in rows:
    mark = "" if ok is None else ("  ok" if ok else "  MISSED")
    print(f"{figure:<{width}}  {value}  (goal {goal}){mark}")
PY
