#!/usr/bin/env bash
# Every figure of the message-path speed goals beside its goal, in one run: the relay's
# durable submits (when its benchmarks are built), one large and one small client frame,
# the client pickle, and the snapshot seal and save at 10,000 messages.
#
# The client and controller figures are taken twice: with glibc's malloc as it comes, and
# with its trimming and mmap thresholds fixed (GLIBC_TUNABLES), which is what a process
# that keeps its freed heap would see. On a virtual machine where a page fault is dear,
# the difference is the kernel's work of handing back and faulting in freed memory.
#
# Usage: bench/compare.sh [build dir, default build/release]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
find_bin() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }
client=$(find_bin orvalin_bench_client_frames)
olm=$(find_bin orvalin_bench_olm)
app=$(find_bin orvalin_app_bench)
for b in client olm app; do
  [[ -n ${!b} ]] || { echo "compare.sh: build orvalin_bench_client_frames, orvalin_bench_olm and orvalin_app_bench first" >&2; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
tuned=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432

# Google Benchmark takes its flags from the environment too, so the relay's own scripts
# run unchanged and still leave JSON behind.
run() {  # name, env, command...
  local name=$1 env=$2
  shift 2
  env $env BENCHMARK_OUT="$out/$name.json" BENCHMARK_OUT_FORMAT=json "$@" >/dev/null \
    2>"$out/$name.err" || { cat "$out/$name.err" >&2; exit 1; }
}
relay_scripts=0
if [[ -x $top/bench/relay/submit.sh && -n $(find_bin orvalin_bench_relay_submit) ]]; then
  relay_scripts=1
  run relay "" "$top/bench/relay/submit.sh" "$build"
  if [[ -x $top/bench/relay/submit_concurrent.sh ]]; then
    run relay_concurrent "" "$top/bench/relay/submit_concurrent.sh" "$build"
  fi
fi
for variant in plain tuned; do
  env=""
  [[ $variant == tuned ]] && env="GLIBC_TUNABLES=$tuned"
  run "client_$variant" "$env" "$client" --benchmark_min_time=1 \
    --benchmark_filter='^BM_(SendReceive/(64|393216)|PickleRoundTrip)$'
  run "app_$variant" "$env" "$app" --benchmark_filter='^BM_Snapshot(Seal|Save)/10000$'
done
run olm "" "$olm" --benchmark_min_time=1 --benchmark_filter='^Libolm_EncryptDecrypt/64$'

python3 - "$out" "$relay_scripts" <<'PY'
import json, os, sys
out, relay_scripts = sys.argv[1], sys.argv[2] == "1"

def load(name):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return {}
    runs = json.load(open(path))["benchmarks"]
    return {r["name"]: r for r in runs if r.get("run_type", "iteration") == "iteration"}

scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
def seconds(run, key="real_time"):
    return run[key] * scale[run["time_unit"]]

def find(runs, prefix):
    for name, run in runs.items():
        if name == prefix or name.startswith(prefix + "/"):
            return run
    return None

rows = []  # figure, plain, tuned, goal, met(plain), met(tuned)
def row(figure, plain, tuned, goal, ok_plain, ok_tuned=None):
    rows.append((figure, plain, tuned, goal, ok_plain, ok_tuned))

relay, concurrent = load("relay"), load("relay_concurrent")
if not relay_scripts:
    row("relay durable submits, 1 KiB, 64 submitters", "not built", "", ">= 5,000/s", None)
    row("relay submit, 64 KiB, CPU per submit", "not built", "", ">= 200 MB/s", None)
else:
    many = find(concurrent, "BM_ServiceSubmitConcurrent/1024/real_time/threads:64") or \
        find(concurrent, "BM_ServiceSubmitConcurrent/1024/threads:64")
    one = find(concurrent, "BM_ServiceSubmitConcurrent/1024/real_time/threads:1") or \
        find(concurrent, "BM_ServiceSubmitConcurrent/1024/threads:1")
    if many and "items_per_second" in many:
        rate = many["items_per_second"]
        row("relay durable submits, 1 KiB, 64 submitters", f"{rate:,.0f}/s", "", ">= 5,000/s",
            rate >= 5000)
    else:
        row("relay durable submits, 1 KiB, 64 submitters", "no concurrent benchmark", "",
            ">= 5,000/s", None)
    if one:
        row("relay single submit latency, 1 KiB", f"{seconds(one) * 1e3:.2f} ms", "",
            "unchanged (~0.45 ms)", None)
    big = find(relay, "BM_ServiceSubmit/65536")
    if big:
        mbps = 65536 / seconds(big, "cpu_time") / 1e6
        row("relay submit, 64 KiB, CPU per submit", f"{mbps:,.0f} MB/s", "", ">= 200 MB/s",
            mbps >= 200)

c = {v: load("client_" + v) for v in ("plain", "tuned")}
a = {v: load("app_" + v) for v in ("plain", "tuned")}
libolm = find(load("olm"), "Libolm_EncryptDecrypt/64")

def timed(figure, runs, name, goal_s, unit, goal_text):
    got = {v: find(runs[v], name) for v in runs}
    if not all(got.values()):
        return
    factor = {"ms": 1e3, "us": 1e6}[unit]
    t = {v: seconds(r) for v, r in got.items()}
    row(figure, f"{t['plain'] * factor:.2f} {unit}", f"{t['tuned'] * factor:.2f} {unit}", goal_text,
        t["plain"] <= goal_s, t["tuned"] <= goal_s)

timed("one 384 KiB client frame, send + receive", c, "BM_SendReceive/393216", 2e-3, "ms",
      "<= 2 ms")
small = {v: find(c[v], "BM_SendReceive/64") for v in c}
if libolm and all(small.values()):
    base = seconds(libolm)
    r = {v: seconds(run) / base for v, run in small.items()}
    row("one 64-byte message / libolm encrypt+decrypt",
        f"{r['plain']:.2f}x ({seconds(small['plain']) * 1e6:.0f} us)",
        f"{r['tuned']:.2f}x ({seconds(small['tuned']) * 1e6:.0f} us)",
        f"<= 2x (libolm {base * 1e6:.0f} us)", r["plain"] <= 2, r["tuned"] <= 2)
timed("client pickle round trip", c, "BM_PickleRoundTrip", 0.5e-3, "ms", "<= 0.5 ms")
timed("snapshot seal, 10,000 messages", a, "BM_SnapshotSeal/10000", 3e-3, "ms", "<= 3 ms")
timed("snapshot save, 10,000 messages (write + fsync)", a, "BM_SnapshotSave/10000", 12e-3, "ms",
      "<= 12 ms")

mark = {True: "yes", False: "NO", None: "-"}
print(f"{'figure':48} {'now':>22} {'malloc tuned':>22}  {'goal':24} met")
for figure, plain, tuned, goal, ok_plain, ok_tuned in rows:
    met = mark[ok_plain] if ok_tuned is None else f"{mark[ok_plain]} / {mark[ok_tuned]}"
    print(f"{figure:48} {plain:>22} {tuned:>22}  {goal:24} {met}")
PY
