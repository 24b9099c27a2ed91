#!/usr/bin/env bash
# Sets up, builds and runs Orvalin: a local relay on 127.0.0.1 and the desktop program.
#
#   ./scripts/run.sh              the desktop program, your account
#   ./scripts/run.sh --second     a second account on the same machine, in a folder and
#                                 session of its own, so that two people can talk here
#   ./scripts/run.sh --cmd NAME   the JSON command line (orvalin-cmd) for account NAME
#
# The relay keeps its data under ${XDG_DATA_HOME:-~/.local/share}/orvalin-dev/ and runs
# while any account started here runs: the last one to quit stops it. Set ORVALIN_RELAY_URL
# to use a relay elsewhere. ORVALIN_RUN_PREBUILT=DIR runs the programs of the build folder
# DIR as they are, with no setup and no build (the script's own test does).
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
# The root key lives in the Secret Service, found on the session bus; without one the
# program refuses to start.
session_bus_answers() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}
has_secret_service() {
  local names
  names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null; dbus-send --session --print-reply \
    --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListActivatableNames 2>/dev/null) || true
  grep -q '"org.freedesktop.secrets"' <<<"$names"
}
# What a session bus of the second account's own can start.
secret_service_installed() {
  grep -qsx 'Name=org.freedesktop.secrets' /usr/share/dbus-1/services/*.service \
    /usr/local/share/dbus-1/services/*.service
}
case "$mode" in
  desktop)
    if ! session_bus_answers; then
      cat >&2 <<'TEXT'
run: no session bus (D-Bus) answers in this session; Orvalin finds the Secret Service that
  keeps its device key there. Start Orvalin from a desktop session, or give it a bus:
  dbus-run-session -- ./scripts/run.sh
TEXT
      exit 1
    fi
    if ! has_secret_service; then
      cat >&2 <<'TEXT'
run: no Secret Service on your session bus; Orvalin keeps its device key there.
  Install one and log in again, for example:  sudo apt-get install gnome-keyring
  (KeePassXC with "Secret Service integration" turned on works as well.)
TEXT
      exit 1
    fi
    ;;
  second)
    for tool in dbus-run-session; do
      command -v "$tool" >/dev/null || { echo "run: $tool is not installed: sudo apt-get install dbus" >&2; exit 1; }
    done
    if ! secret_service_installed; then
      echo "run: the second account starts a keyring of its own, and none is installed: sudo apt-get install gnome-keyring" >&2
      exit 1
    fi
    ;;
esac

build=build/release
if [ -n "${ORVALIN_RUN_PREBUILT:-}" ]; then
  build=$ORVALIN_RUN_PREBUILT
else
  scripts/setup.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  targets=(orvalin-relay orvalin)
  [ "$mode" = cmd ] && targets=(orvalin-relay orvalin-cmd)
  cmake --build build/release -j "$(nproc)" --target "${targets[@]}"
fi

data=${XDG_DATA_HOME:-$HOME/.local/share}/orvalin-dev
mkdir -p -m 0700 "$data"
port=${ORVALIN_DEV_PORT:-8787}
relay_url=${ORVALIN_RELAY_URL:-http://127.0.0.1:$port}
relay_up() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# Every account started here holds a shared lock on relay.users while it runs; whoever
# leaves and then gets the lock alone is the last, and stops the relay one of them started
# (its pid is in relay.pid). No program started here inherits the lock.
exec {users}>>"$data/relay.users"
flock -s "$users"
runtime=
leave() {
  [ -n "$runtime" ] && rm -rf "$runtime"
  flock -u "$users"
  if flock -xn "$users"; then
    local pid
    pid=$(cat "$data/relay.pid" 2>/dev/null) || pid=
    if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'orvalin-relay'; then
      kill "$pid" 2>/dev/null || true
      # Gone before the lock is let go: who comes next starts a relay of its own.
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
    rm -f "$data/relay.pid"
  fi
  exec {users}>&-
}
trap leave EXIT

if [ -z "${ORVALIN_RELAY_URL:-}" ] && ! relay_up; then
  # Plain HTTP is allowed only on loopback; the relay refuses it anywhere else. A session
  # of its own: closing this terminal does not take it from the other accounts. All it
  # says goes to its log, the line that it listens too.
  setsid "$build/relay/orvalin-relay" --listen "127.0.0.1:$port" --data "$data/relay" \
    </dev/null >>"$data/relay.log" 2>&1 {users}>&- &
  relay_pid=$!
  echo "$relay_pid" >"$data/relay.pid"
  for _ in $(seq 50); do
    relay_up && break
    kill -0 "$relay_pid" 2>/dev/null || { echo "run: the relay did not start; see $data/relay.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "relay: $relay_url (log: $data/relay.log; it stops when the last account started here quits)"
fi
export ORVALIN_RELAY_URL=$relay_url

case "$mode" in
  desktop)
    echo "orvalin: your account; closing the window keeps it in the tray (Quit Orvalin ends it)"
    "$build/desktop/orvalin" {users}>&-
    ;;
  second)
    # Its own home folder, runtime folder and session bus: its own data, single instance
    # and keyring (the keyring asks for a password the first time and to unlock it after).
    # A keyring started on the new bus with the user's runtime folder would find the
    # user's own keyring there and never answer.
    home="$data/second-account"
    mkdir -p -m 0700 "$home" "$home/data" "$home/config" "$home/cache" "$home/Downloads"
    runtime=$(mktemp -d "${TMPDIR:-/tmp}/orvalin-second.XXXXXX")
    echo "orvalin: the second account, kept in $home"
    env -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK -u DBUS_SESSION_BUS_ADDRESS \
      HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
      XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$runtime" \
      dbus-run-session -- "$build/desktop/orvalin" {users}>&-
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
    "$build/tools/orvalin-cmd/orvalin-cmd" --relay "$relay_url" --state "$data/accounts/$account" {users}>&-
    ;;
esac
