#!/bin/sh
# The release program reads no environment variable of the tests (a CA of their own for the
# relay, an update channel, the page probe); its test variant does, which shows that the
# look finds such names where they are.
#
#   no_test_hooks.sh RELEASE_PROGRAM TEST_PROGRAM
set -eu
release=$1
probe=$2
if strings -a "$release" | grep -n 'ORVALIN_TEST_'; then
  echo "$release reads test hooks (above)" >&2
  exit 1
fi
for hook in ORVALIN_TEST_CA_FILE ORVALIN_TEST_UPDATE_ORIGIN ORVALIN_TEST_PROBE_SOCKET; do
  strings -a "$probe" | grep -qx "$hook" || { echo "$probe does not name $hook" >&2; exit 1; }
done
