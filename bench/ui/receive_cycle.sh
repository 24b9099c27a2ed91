#!/usr/bin/env bash
# The UI receive cycle at 1,000, 10,000 and 100,000 messages: the main-thread time of one
# cycle that adds a message and its CPU time, the medians of RUNS runs of conversation.mjs
# (default 3), one line per history size. Run by hand after building the UI.
#
# Usage: bench/ui/receive_cycle.sh [sizes...]   (default: 1000 10000 100000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-3}
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1000 10000 100000)
for n in "${sizes[@]}"; do
  for ((r = 0; r < runs; r++)); do
    BENCH_MESSAGES=$n node "$here/conversation.mjs"
  done | python3 -c '
import json, statistics, sys
text = sys.stdin.read()
runs, at = [], 0
decoder = json.JSONDecoder()
while (start := text.find("{", at)) >= 0:
    value, at = decoder.raw_decode(text, start)
    runs.append(value)
n = runs[0]["messages"]
task = statistics.median(r["receive_cycle_main_thread_ms"] for r in runs)
cpu = statistics.median(r["receive_cycle_main_thread_cpu_ms"] for r in runs)
shown = all(r["receive_cycle_shown"] for r in runs)
goal = {10000: "<= 30 ms", 100000: "<= 60 ms"}.get(n, "-")
note = "" if shown else ", the new message was not shown"
print(f"ui receive cycle, {n} messages: {task:.0f} ms main thread ({cpu:.0f} ms main-thread CPU) "
      f"(median of {len(runs)}){note}; goal {goal}")
'
done
