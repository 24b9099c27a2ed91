#!/usr/bin/env bash
# Runs one command the way a desktop session would, but private to it: a fresh Xvfb
# display, a session bus of its own (dbus-run-session), and temporary HOME and XDG_*
# folders, all removed afterwards. With --keyring, a gnome-keyring daemon on that bus is
# unlocked for the command (the Secret Service the root-key store talks to).
#
#   tests/support/gui-session.sh [--keyring] [--] COMMAND [ARG...]
#
# The command's exit status is the script's. ORVALIN_GUI_TMP names the temporary folder;
# set ORVALIN_GUI_KEEP=1 to keep it for a look afterwards.
set -euo pipefail

keyring=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) keyring=1; shift ;;
    --inner) shift; break ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--keyring] [--] COMMAND [ARG...]" >&2; exit 2; }

if [ "${ORVALIN_GUI_INNER:-}" = 1 ]; then
  # Inside dbus-run-session: the bus exists; start the keyring on it if asked.
  if [ "$keyring" = 1 ]; then
    # --unlock reads the login keyring's password from standard input and creates the
    # keyring when there is none; the secrets component serves org.freedesktop.secrets.
    eval "$(printf 'orvalin-test' | gnome-keyring-daemon --unlock --components=secrets)"
    eval "$(gnome-keyring-daemon --start --components=secrets)"
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
  fi
  exec "$@"
fi

for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "gui-session: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvalin-gui.XXXXXX")
xvfb_pid=
# The processes of this session other than this script: all carry its folder in their
# environment, also those its bus started on its own and that outlive the bus (the
# accessibility bus launcher, its dbus-daemon and registry).
session_pids() {
  local environ pid
  for environ in $(grep -lzxF "ORVALIN_GUI_TMP=$tmp" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] || echo "$pid"
  done
}
end_session() {
  local left
  mapfile -t left < <(session_pids)
  [ ${#left[@]} -gt 0 ] || return 0
  kill "${left[@]}" 2>/dev/null || true
  for _ in $(seq 1 40); do
    mapfile -t left < <(session_pids)
    [ ${#left[@]} -gt 0 ] || return 0
    sleep 0.05
  done
  kill -KILL "${left[@]}" 2>/dev/null || true
}
cleanup() {
  end_session
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  if [ "${ORVALIN_GUI_KEEP:-0}" != 1 ]; then rm -rf "$tmp"; else echo "gui-session: kept $tmp" >&2; fi
}
trap cleanup EXIT

mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/state" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
export XDG_CACHE_HOME="$tmp/cache" XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/runtime"
export XDG_DATA_DIRS="${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
export ORVALIN_GUI_TMP="$tmp"
# No GPU under Xvfb: WebKit draws in software; accessibility and desktop portals stay off.
export GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
export NO_AT_BRIDGE=1 GTK_A11Y=none GTK_USE_PORTAL=0 GIO_USE_VFS=local
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

# Xvfb writes its display number to the descriptor once it accepts clients.
Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp -noreset 9>"$tmp/display" \
  >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$tmp/display" ] || { echo "gui-session: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$tmp/display")"

args=()
[ "$keyring" = 1 ] && args+=(--keyring)
set +e
ORVALIN_GUI_INNER=1 dbus-run-session -- "$0" "${args[@]}" --inner "$@"
status=$?
set -e
exit $status
