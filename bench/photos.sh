#!/usr/bin/env bash
# What a message costs in an account that holds 40 photos of 3 MB against one that holds
# none: the desktop's "send" and a receiving "poll", each with its save of snapshot and
# mirror, what the window reads for a text arriving in the open conversation and the
# conversation list it reads first, the median of RUNS runs (default 3) and their ratio
# beside its goal. Run by hand
# on a quiet machine, from a folder on the disk the account would live on (the saves and
# the photos' files are written into the current folder).
#
# Build first: cmake --build build/release --target orvalin_desktop_photos_bench
#
# Usage: bench/photos.sh [build dir, default build/release]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
runs=${RUNS:-3}
bin=$(find "$build" -type f -name orvalin_desktop_photos_bench -perm -u+x | head -n1)
[[ -n $bin ]] || { echo "photos.sh: build orvalin_desktop_photos_bench first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bin" --benchmark_repetitions="$runs" --benchmark_out="$out/photos.json" \
  --benchmark_out_format=json >/dev/null 2>"$out/photos.err" || { cat "$out/photos.err" >&2; exit 1; }

python3 - "$out/photos.json" <<'PY'
import json, statistics, sys
rows = [r for r in json.load(open(sys.argv[1]))["benchmarks"]
        if r.get("run_type", "iteration") == "iteration"]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

def median_ms(name, kind="real_time"):
    got = [r[kind] * scale[r["time_unit"]] for r in rows if r["run_name"] == name]
    return statistics.median(got)

# The processor time beside it is what waits for a loaded disk do not move.
goal = 1.5
print(f"{'figure (median of runs)':36} {'empty':>10} {'40 photos':>10} {'ratio':>7}  goal     met"
      f"  processor ratio")
for figure, name in (("send with its save", "BM_SendWithSavePhotos"),
                     ("receive with its save", "BM_ReceiveWithSavePhotos")):
    empty, full = median_ms(f"{name}/0/real_time"), median_ms(f"{name}/40/real_time")
    ratio = full / empty
    cpu = median_ms(f"{name}/40/real_time", "cpu_time") / median_ms(f"{name}/0/real_time", "cpu_time")
    print(f"{figure:36} {empty:8.1f} ms {full:7.1f} ms {ratio:6.2f}x  <= {goal}x  "
          f"{'yes' if ratio <= goal else 'NO ':3}  {cpu:6.2f}x")

# What the window reads: one text arriving in the open conversation (the poll and the page
# read again) and the conversation list after a start. Bytes are those handed to the page.
def counter(name, key):
    return statistics.median(r[key] for r in rows if r["run_name"] == name)

def row(figure, empty, full, goal, unit, allowance=0.0):
    ratio = full / empty if empty else float("inf")
    met = full <= goal * empty + allowance
    extra = f" +{allowance:.0f} KiB" if allowance else ""
    print(f"{figure:36} {empty:8.1f} {unit} {full:7.1f} {unit} {ratio:6.2f}x  <= {goal}x{extra}  "
          f"{'yes' if met else 'NO'}")

arrival = "BM_ArrivalInOpenConversationPhotos"
row("text arriving, time to the page", median_ms(f"{arrival}/0/real_time"),
    median_ms(f"{arrival}/40/real_time"), 1.5, "ms")
row("text arriving, bytes to the page", counter(f"{arrival}/0/real_time", "page_bytes") / 1024,
    counter(f"{arrival}/40/real_time", "page_bytes") / 1024, 2.0, "KiB", 64.0)
# Both accounts restarted in turns within one loop: each figure is from the same spell.
listing = "BM_RestartToConversationListPhotos/real_time"
row("restart to the conversation list", counter(listing, "light_ms"),
    counter(listing, "heavy_ms"), 1.5, "ms")
PY
