#!/usr/bin/env bash
# Builds the showcase page and takes screenshots of it in Debian's chromium (headless, a
# fresh profile, no network services): both themes side by side, the panel as a modal and
# as a bottom sheet. Prints where the PNGs are and the theme tokens the page computed.
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$(mktemp -d /tmp/orvalin-ui-shots-XXXXXX)}
mkdir -p "$out"
site=$(mktemp -d)
profile=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$site" "$profile"' EXIT
SHOWCASE_OUT=$site node "$ui/node_modules/vite/bin/vite.js" build --config "$ui/showcase/vite.config.ts" --logLevel warn
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" >/dev/null 2>&1 &
server=$!
python3 - "$port" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        break
    except OSError:
        time.sleep(0.05)
PY
shot() {
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --hide-scrollbars \
    --user-data-dir="$profile" --virtual-time-budget=3000 --window-size="$2" \
    --screenshot="$out/$1.png" "http://127.0.0.1:$port/$3" 2>/dev/null
}
shot themes 1280,1900 ""
shot modal 1000,700 "?modal=wide"
shot modal-dark 1000,700 "?modal=wide&theme=dark"
shot sheet 420,760 "?modal=mobile"
chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run --user-data-dir="$profile" \
  --virtual-time-budget=3000 --dump-dom "http://127.0.0.1:$port/" 2>/dev/null |
  grep -o '<pre id="tokens">[^<]*' | sed 's/<pre id="tokens">/tokens: /'
echo "screenshots in $out"
