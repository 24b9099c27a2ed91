#!/usr/bin/env bash
# Submits beside pollers: 32 submitters alone, then beside 32 pollers draining their
# queues, and two send -> receive pairs idle and under that load (a bare submit then poll,
# and one made through the app's relay transport and receive loop); ratios with their
# goals in one run. The submitters come from 127.0.0.2, everyone else from 127.0.0.1; the
# relay's per-address limits are lifted, since so few addresses carry the whole load. Set
# ORVALIN_BENCH_DIR to a folder on the disk to measure (default: a folder under the build
# dir). Build first:
#   cmake --build build --target orvalin-relay orvalin-relay-mixed-load
# Usage: bench/relay/mixed.sh [build dir] [seconds per phase] [extra load flags]
# (defaults: build, 8; "--wait 0" makes the pollers ask again at once instead of waiting
# on /relay/wait between loops)
set -euo pipefail
build=${1:-build}
seconds=${2:-8}
shift 2 2>/dev/null || shift $#
relay=$(find "$build" -type f -name orvalin-relay -perm -u+x | head -n1)
load=$(find "$build" -type f -name orvalin-relay-mixed-load -perm -u+x | head -n1)
[[ -x "$relay" && -x "$load" ]] || { echo "build orvalin-relay and orvalin-relay-mixed-load first" >&2; exit 1; }
base=${ORVALIN_BENCH_DIR:-$build}
data=$(mktemp -d "$base/relay-mixed.XXXXXX")
out=$(mktemp)
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data" "$out"' EXIT
"$relay" --listen 127.0.0.1:0 --data "$data/d" --submit-per-min 0 --submit-per-route-per-min 0 \
  --submit-bytes-per-min 0 --submit-bytes-per-retention 0 --max-connections-per-address 1000 --long-poll-max-s 2 \
  >"$out" 2>/dev/null &
pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$out" && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$out")
"$load" --port "$port" --seconds "$seconds" "$@"
