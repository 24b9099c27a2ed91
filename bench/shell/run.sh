#!/usr/bin/env bash
# Runs the shell benchmark a few times, each in a fresh private session (Xvfb, session bus,
# temporary HOME), so every run is a cold start of the window and its web process.
#   bench/shell/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
runs=${2:-5}
for i in $(seq 1 "$runs"); do
  "$top/tests/support/gui-session.sh" -- "$build/bench/shell/orvalin_shell_bench" 2>/dev/null
done
