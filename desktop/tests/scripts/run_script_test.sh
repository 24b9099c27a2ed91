#!/usr/bin/env bash
# scripts/run.sh with two accounts, run inside tests/support/gui-session.sh --keyring (the
# first account's keyring runs): the second gets a runtime folder, session bus and keyring of
# its own; the relay lives while either account runs and stops when the last one quits.
# Without a session bus run.sh says that this is what is missing. A stand-in takes the
# desktop program's place: it reports what its session offers and waits to be told to quit.
#
#   run_script_test.sh RUN_SH RELAY_BIN
set -uo pipefail
run_sh=$1 relay_bin=$2
tmp=$ORVALIN_GUI_TMP
failures=0
check() {  # NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
wait_for() {  # polls a condition, never deciding by a clock alone
  for _ in $(seq 600); do "$@" && return 0; sleep 0.05; done
  return 1
}

build=$tmp/build
mkdir -p "$build/relay" "$build/desktop" "$tmp/reports"
ln -s "$relay_bin" "$build/relay/orvalin-relay"
cat >"$build/desktop/orvalin" <<'STANDIN'
#!/usr/bin/env bash
out=$ORVALIN_TEST_REPORTS/$ORVALIN_TEST_NAME
{
  echo "runtime=$XDG_RUNTIME_DIR"
  echo "mode=$(stat -c %a "$XDG_RUNTIME_DIR")"
  echo "bus=$DBUS_SESSION_BUS_ADDRESS"
  # Activates the session's Secret Service, as the program's first keychain call does.
  if gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.OpenSession plain '<"">' >/dev/null 2>&1; then
    echo "secrets=yes"
  else
    echo "secrets=no"
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$ORVALIN_DEV_PORT") 2>/dev/null && echo "relay=yes" || echo "relay=no"
} >"$out.part"
mv "$out.part" "$out"
until [ -e "$ORVALIN_TEST_REPORTS/quit-$ORVALIN_TEST_NAME" ]; do sleep 0.05; done
STANDIN
chmod +x "$build/desktop/orvalin"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ORVALIN_RUN_PREBUILT=$build ORVALIN_DEV_PORT=$port ORVALIN_TEST_REPORTS=$tmp/reports
unset ORVALIN_RELAY_URL
relay_up() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
relay_down() { ! relay_up; }
report() { grep -qx "$2" "$tmp/reports/$1"; }
field() { sed -n "s/^$2=//p" "$tmp/reports/$1"; }

ORVALIN_TEST_NAME=first "$run_sh" >"$tmp/first.log" 2>&1 &
first=$!
check "the first account starts" wait_for test -s "$tmp/reports/first"
check "the first account finds its keyring" report first secrets=yes
ORVALIN_TEST_NAME=second "$run_sh" --second >"$tmp/second.log" 2>&1 &
second=$!
check "the second account starts" wait_for test -s "$tmp/reports/second"
check "the second account's keyring answers while the first's runs" report second secrets=yes
check "the second account has a runtime folder of its own" \
  test "$(field second runtime)" != "$XDG_RUNTIME_DIR"
check "its runtime folder is private" report second mode=700
check "the second account has a session bus of its own" \
  test "$(field second bus)" != "$DBUS_SESSION_BUS_ADDRESS"
check "both reach the relay" report second relay=yes

touch "$tmp/reports/quit-first"
wait "$first"
check "the first account quits cleanly" test $? = 0
check "the relay outlives the first account" relay_up
touch "$tmp/reports/quit-second"
wait "$second"
check "the second account quits cleanly" test $? = 0
check "the last account to quit stops the relay" wait_for relay_down
check "the second account's runtime folder is removed" test ! -e "$(field second runtime)"

# No session bus: what is missing is named, not a package to install.
(unset DBUS_SESSION_BUS_ADDRESS; XDG_RUNTIME_DIR=$tmp/empty-runtime ORVALIN_TEST_NAME=nobus \
  "$run_sh" >"$tmp/nobus.log" 2>&1)
check "without a session bus run.sh refuses" test $? = 1
check "and says a session bus is missing" grep -q "no session bus" "$tmp/nobus.log"
check "and does not ask to install a keyring" bash -c "! grep -q 'apt-get install' '$tmp/nobus.log'"

if [ "$failures" -ne 0 ]; then
  for log in first second nobus; do echo "--- $log.log"; cat "$tmp/$log.log"; done
  for r in "$tmp"/reports/*; do echo "--- $r"; cat "$r"; done
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
