#!/usr/bin/env bash
# Durable 1 KiB submissions per second with 1 and with 64 submitters at once on two cores,
# as the relay's workers run them: submits that arrive while a commit is being made
# durable share the next one. Each still returns only once its message is on disk.
# Usage: bench/relay/submit_concurrent.sh [build dir] (default: build)
set -euo pipefail
build=${1:-build}
bench=$(find "$build" -type f -name orvalin_bench_relay_submit -perm -u+x | head -n1)
[[ -x "$bench" ]] || { echo "build orvalin_bench_relay_submit first" >&2; exit 1; }
taskset -c 0-1 "$bench" --benchmark_min_time=2 --benchmark_filter='^BM_ServiceSubmitConcurrent'
