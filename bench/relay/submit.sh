#!/usr/bin/env bash
# Submissions on one core into SQLite, each answered after its fsync: per-second rates for
# 1 KiB and 64 KiB, and the CPU time of each. Set ORVALIN_BENCH_DIR to a folder on the disk to
# measure; /tmp may be memory. On /dev/shm the fsync costs nothing, which leaves the CPU
# work of the handling and the store alone.
# Usage: bench/relay/submit.sh [build dir] (default: build)
set -euo pipefail
build=${1:-build}
bench=$(find "$build" -type f -name orvalin_bench_relay_submit -perm -u+x | head -n1)
[[ -x "$bench" ]] || { echo "build orvalin_bench_relay_submit first" >&2; exit 1; }
taskset -c 0 "$bench" --benchmark_min_time=2 --benchmark_filter='^BM_(StoreEnqueue|ServiceSubmit)/'
