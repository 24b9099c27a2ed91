#!/usr/bin/env bash
# Start-up by the length of the log, each figure beside its goal: orvalin-cmd from its start
# to its first answer at 300,000 and 1,000,000 messages (10 conversations) against an empty
# account's, and its peak memory at start beyond an empty account's against the bytes it
# read (strace). Each account is seeded, then saved once by orvalin-cmd, which moves its
# older messages into segments as a running account keeps them. Run by hand on a quiet
# machine, from a folder on the disk an account would live on.
#
# Build first: cmake --build build/release --target orvalin-account-cost-bench orvalin-cmd
#
# Usage: bench/start_up.sh [build dir, default build/release]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
runs=${RUNS:-5}
find_bin() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }
cost=$(find_bin orvalin-account-cost-bench)
cmd=$(find_bin orvalin-cmd)
[[ -n $cost && -n $cmd ]] || {
  echo "start_up.sh: build orvalin-account-cost-bench and orvalin-cmd first" >&2
  exit 1
}
command -v strace >/dev/null || { echo "start_up.sh: strace is needed" >&2; exit 1; }
work=$(mktemp -d "$PWD/orvalin-start-up-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$cost" seed "$work/empty" 0 0 >/dev/null
peer=$("$cost" seed "$work/m300k" 10 300000)
"$cost" seed "$work/m1m" 10 1000000 >/dev/null

python3 - "$cmd" "$work" "$runs" "$peer" <<'PY'
import json, os, re, resource, statistics, subprocess, sys, time
cmd, work, runs, peer = sys.argv[1:]
runs = int(runs)

def argv(dir):
    return [cmd, "--relay", "http://127.0.0.1:9", "--state", os.path.join(work, dir)]
# One change saved: the inline log of the seed moves into segments.
for dir in ("empty", "m300k", "m1m"):
    subprocess.run(argv(dir), input=json.dumps({"cmd": "mute", "peer": peer}) + "\n",
                   check=True, capture_output=True, text=True)

probe = r'''
import resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run(sys.argv[1:], input='{"cmd":"account_id"}\n', check=True, capture_output=True,
               text=True)
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
'''
def start(dir):
    times, rss = [], []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", probe] + argv(dir), check=True,
                             capture_output=True, text=True).stdout.split()
        times.append(float(out[0]))
        rss.append(int(out[1]) * 1024)
    return statistics.median(times), max(rss)
def bytes_read(dir):
    trace = os.path.join(work, "trace")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=read,pread64", "-e", "abbrev=all",
                    "-s", "0", "-o", trace] + argv(dir), input='{"cmd":"account_id"}\n',
                   check=True, capture_output=True, text=True)
    return sum(int(n) for n in re.findall(r"\)\s+=\s+(\d+)", open(trace).read()))

rows = []
empty_s, empty_rss = start("empty")
empty_read = bytes_read("empty")
for dir, label in (("m300k", "300,000"), ("m1m", "1,000,000")):
    s, rss = start(dir)
    read = bytes_read(dir) - empty_read
    grown = rss - empty_rss
    rows.append((f"start-up to the first answer, {label} messages / empty",
                 f"{s / empty_s:.2f}x ({s * 1e3:.0f} / {empty_s * 1e3:.0f} ms)", "<= 2x",
                 s <= 2 * empty_s))
    rows.append((f"peak memory at start beyond an empty account's / bytes read, {label} messages",
                 f"{grown / max(read, 1):.2f}x ({grown / 2**20:.1f} MiB / {read / 2**20:.1f} MiB;"
                 f" peak {rss / 2**20:.1f} MiB)", "<= 1x", grown <= read))
width = max(len(r[0]) for r in rows)
for figure, value, goal, ok in rows:
    print(f"{figure:<{width}}  {value}  (goal {goal}){'  ok' if ok else '  MISSED'}")
PY
