#!/usr/bin/env bash
# An honest sender's submit+poll beside submit floods from 8, 16 and 64 addresses, eight
# connections each (every address with as many requests in work as the relay lets it
# have): its median against its quiet one (goal <= 3x) and its slowest (goal under 2 s).
# Runs the relay as mixed.sh does. Usage: bench/relay/flood.sh [build dir] [seconds per flood]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/mixed.sh" "${1:-build}" "${2:-8}" --flood 8,16,64
