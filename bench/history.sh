#!/usr/bin/env bash
# The costs that grow with the user's history, at 1,000, 10,000 and 100,000 messages, each
# the median of RUNS runs (default 3) beside its goal: the desktop's "send" with its save,
# the UI's receive cycle, one send-to-receive leg through a local relay over HTTPS, the
# snapshot seal, and the native side of the "history" answer the UI reloads. Run by hand on
# a quiet machine; the saves write into the current folder, so run it from a folder on the
# disk the account would live on.
#
# Build first: cmake --build build/release --target orvalin_desktop_save_bench \
#   orvalin_app_bench orvalin-relay orvalin_ui   (the UI row also needs Debian's chromium)
#
# Usage: bench/history.sh [build dir, default build/release]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
runs=${RUNS:-3}
find_bin() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }
save=$(find_bin orvalin_desktop_save_bench)
app=$(find_bin orvalin_app_bench)
[[ -n $save && -n $app ]] || {
  echo "history.sh: build orvalin_desktop_save_bench, orvalin_app_bench and orvalin-relay first" >&2
  exit 1
}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

bench() {  # name, binary, filter
  "$2" --benchmark_filter="$3" --benchmark_repetitions="$runs" \
    --benchmark_out="$out/$1.json" --benchmark_out_format=json >/dev/null 2>"$out/$1.err" ||
    { cat "$out/$1.err" >&2; exit 1; }
}
bench save "$save" '^BM_(SendWithSave|Seal|HistoryAnswer)/(1000|10000|100000)$'
bench relay "$app" '^BM_RoundTripThroughRelay$'

# The UI bench needs the built page and chromium; without them its row says so.
ui_state=skipped
if [[ -f $top/dist/index.html && -x /usr/bin/chromium ]]; then
  ui_state=ran
  for n in 1000 10000 100000; do
    for ((r = 0; r < runs; r++)); do
      BENCH_MESSAGES=$n node "$top/bench/ui/conversation.mjs" >>"$out/ui.txt" 2>>"$out/ui.err" ||
        { ui_state=failed; break 2; }
    done
  done
fi

python3 - "$out" "$ui_state" <<'PY'
import json, os, statistics, sys
out, ui_state = sys.argv[1], sys.argv[2]
sizes = (1000, 10000, 100000)
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

def runs(name):
    data = json.load(open(os.path.join(out, name + ".json")))["benchmarks"]
    return [r for r in data if r.get("run_type", "iteration") == "iteration"]

def median_ms(rows, name):
    got = [r["real_time"] * scale[r["time_unit"]] for r in rows if r["run_name"] == name]
    return statistics.median(got) if got else None

def median_counter(rows, name, counter):
    got = [r[counter] for r in rows if r["run_name"] == name and counter in r]
    return statistics.median(got) if got else None

save, relay = runs("save"), runs("relay")
table = []  # figure, {size: ms}, {size: goal ms}
table.append(("desktop send with its save", {n: median_ms(save, f"BM_SendWithSave/{n}") for n in sizes},
              {10000: 25, 100000: 150}))

ui = {}
if ui_state == "ran":
    text, at, decoder, found = open(os.path.join(out, "ui.txt")).read(), 0, json.JSONDecoder(), []
    while (start := text.find("{", at)) >= 0:
        value, at = decoder.raw_decode(text, start)
        found.append(value)
    for n in sizes:
        got = [r["receive_cycle_main_thread_ms"] for r in found if r.get("messages") == n]
        ui[n] = statistics.median(got) if got else None
table.append(("UI receive cycle, main thread", ui, {10000: 30, 100000: 60}))

# The leg does not grow with history: one figure, shown under 10k as the goal is.
leg = median_counter(relay, "BM_RoundTripThroughRelay", "leg_p50_ms")
table.append(("send -> receive via local HTTPS relay, p50", {10000: leg}, {10000: 20}))
table.append(("snapshot seal", {n: median_ms(save, f"BM_Seal/{n}") for n in sizes}, {10000: 3}))
# No goal of its own: the native half of every reload the UI's cycle makes.
table.append(("\"history\" answer, native side", {n: median_ms(save, f"BM_HistoryAnswer/{n}") for n in sizes}, {}))

def cell(v):
    return "-" if v is None else f"{v:.1f} ms"

print(f"{'figure (median of runs)':44} {'1k':>10} {'10k':>10} {'100k':>10}  {'goal':24} met")
for figure, got, goals in table:
    goal = ", ".join(f"<= {g} ms at {n // 1000}k" for n, g in goals.items())
    met = [got.get(n) is not None and got[n] <= g for n, g in goals.items()]
    verdict = "-" if not goals else "yes" if all(met) else (
        "NO" if any(got.get(n) is not None for n in goals) else "-")
    print(f"{figure:44} {cell(got.get(1000)):>10} {cell(got.get(10000)):>10} "
          f"{cell(got.get(100000)):>10}  {goal:24} {verdict}")
if ui_state != "ran":
    print(f"(UI receive cycle {ui_state}: it needs dist/ built and /usr/bin/chromium)")
PY
