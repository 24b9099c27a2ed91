#!/usr/bin/env bash
# Long polls held open by the relay: memory per waiting poll and submit-to-wake-up delay,
# for 1,000 and 10,000 concurrent polls. Build first:
#   cmake --build build --target orvalin-relay orvalin-relay-longpoll-load
# Usage: bench/relay/longpoll.sh [build dir] (default: build)
set -euo pipefail
build=${1:-build}
relay=$(find "$build" -type f -name orvalin-relay -perm -u+x | head -n1)
load=$(find "$build" -type f -name orvalin-relay-longpoll-load -perm -u+x | head -n1)
[[ -x "$relay" && -x "$load" ]] || { echo "build orvalin-relay and orvalin-relay-longpoll-load first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

for count in 1000 10000; do
  data=$(mktemp -d)
  out=$(mktemp)
  "$relay" --listen 127.0.0.1:0 --data "$data" --long-poll-max-s 120 --max-connections 30000 \
    --max-connections-per-address 30000 \
    >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$out" && break; sleep 0.05; done
  port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$out")
  echo "== $count concurrent long polls (relay pid $pid, port $port)"
  "$load" --port "$port" --count "$count" --relay-pid "$pid" --samples 100
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$data" "$out"
done
