#!/usr/bin/env bash
# Sets up, builds and runs Orvalin: a local relay on 127.0.0.1 and the desktop program.
#
#   ./scripts/run.sh              the desktop program, your account
#   ./scripts/run.sh --second     a second account on the same machine, in a folder and
#                                 session of its own, so that two people can talk here
#   ./scripts/run.sh --cmd NAME   the JSON command line (orvalin-cmd) for account NAME
#
# The relay keeps its data under ${XDG_DATA_HOME:-~/.local/share}/orvalin-dev/ and stops
# when the program that started it exits. Set ORVALIN_RELAY_URL to use a relay elsewhere.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

mode=desktop
account=
case "${1:-}" in
  "") ;;
  --second) mode=second ;;
  --cmd)
    mode=cmd
    account=${2:-alice}
    case "$account" in
      *[!A-Za-z0-9_-]* | "") echo "run: account names are letters, digits, '-' and '_'" >&2; exit 2 ;;
    esac
    ;;
  *) echo "usage: $0 [--second | --cmd NAME]" >&2; exit 2 ;;
esac

if [ "$mode" != cmd ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY and WAYLAND_DISPLAY are unset): start Orvalin from a graphical session, or use --cmd NAME" >&2
  exit 1
fi
# The root key lives in the Secret Service; without one the program refuses to start.
has_secret_service() {
  local names
  names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null; dbus-send --session --print-reply \
    --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListActivatableNames 2>/dev/null) || true
  grep -q '"org.freedesktop.secrets"' <<<"$names"
}
if [ "$mode" = desktop ] && ! has_secret_service; then
  cat >&2 <<'TEXT'
run: no Secret Service on your session bus; Orvalin keeps its device key there.
  Install one and log in again, for example:  sudo apt-get install gnome-keyring
  (KeePassXC with "Secret Service integration" turned on works as well.)
TEXT
  exit 1
fi

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(orvalin-relay orvalin)
[ "$mode" = cmd ] && targets=(orvalin-relay orvalin-cmd)
cmake --build build/release -j "$(nproc)" --target "${targets[@]}"

data=${XDG_DATA_HOME:-$HOME/.local/share}/orvalin-dev
mkdir -p -m 0700 "$data"
port=${ORVALIN_DEV_PORT:-8787}
relay_url=${ORVALIN_RELAY_URL:-http://127.0.0.1:$port}

if [ -z "${ORVALIN_RELAY_URL:-}" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  # Plain HTTP is allowed only on loopback; the relay refuses it anywhere else.
  build/release/relay/orvalin-relay --listen "127.0.0.1:$port" --data "$data/relay" \
    2>>"$data/relay.log" &
  relay_pid=$!
  trap 'kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null' EXIT
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$relay_pid" 2>/dev/null || { echo "run: the relay did not start; see $data/relay.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "relay: $relay_url (log: $data/relay.log; it stops when this program exits)"
fi
export ORVALIN_RELAY_URL=$relay_url

case "$mode" in
  desktop)
    echo "orvalin: your account; closing the window keeps it in the tray (Quit Orvalin ends it)"
    build/release/desktop/orvalin
    ;;
  second)
    # Its own home folder and session bus: its own data, single instance and keyring
    # (the keyring asks for a password the first time and to unlock it after).
    home="$data/second-account"
    mkdir -p -m 0700 "$home" "$home/data" "$home/config" "$home/cache" "$home/Downloads"
    echo "orvalin: the second account, kept in $home"
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
      XDG_CACHE_HOME="$home/cache" dbus-run-session -- build/release/desktop/orvalin
    ;;
  cmd)
    mkdir -p -m 0700 "$data/accounts"
    cat <<HELP
account "$account" on $relay_url. Type one JSON command per line, for example:
  {"cmd":"account_id"}
  {"cmd":"publish_self"}
  {"cmd":"add_contact","account_id":"<64 hex digits>"}
  {"cmd":"send","peer":"<64 hex digits>","text":"hello"}
  {"cmd":"poll"}
Ctrl-D quits.
HELP
    build/release/tools/orvalin-cmd/orvalin-cmd --relay "$relay_url" --state "$data/accounts/$account"
    ;;
esac
