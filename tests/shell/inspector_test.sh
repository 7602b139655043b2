#!/usr/bin/env bash
# The web engine's remote-inspector variables under Xvfb: with WEBKIT_INSPECTOR_HTTP_SERVER and
# WEBKIT_INSPECTOR_SERVER set, the program cleared of them (as release builds are) serves no inspector
# on either address; the same program keeping them (QUILLARK_TEST_KEEP_INSPECTOR) does serve one, which
# shows the check would see it.
# Usage: inspector_test.sh <quillark-shell-fixture>
set -euo pipefail
FIXTURE=$(realpath "$1")
source "$(dirname "$0")/x_session.sh"
start_x 1280x900

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
answers() {  # answers <port>: anything accepts a connection there
  python3 - "$1" <<'PY'
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2).close()
except OSError:
    sys.exit(1)
PY
}

export QUILLARK_TEST_QUICK=1 QUILLARK_TEST_CHILD=$WORK/child QUILLARK_TEST_OPENED=$WORK/opened
launch() {  # launch <name>: starts the fixture with both variables set and waits for its page
  HTTP_PORT=$(free_port)
  WS_PORT=$(free_port)
  export QUILLARK_TEST_REPORT=$WORK/report-$1
  WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$HTTP_PORT WEBKIT_INSPECTOR_SERVER=127.0.0.1:$WS_PORT \
    "$FIXTURE" >"$WORK/app-$1.log" 2>&1 &
  APP=$!
  PIDS+=($APP)
  wait_for 60 test -s "$QUILLARK_TEST_REPORT" || { cat "$WORK/app-$1.log" >&2; fail "the page sent no report"; }
}
stop() {
  kill -TERM "$APP"
  wait_for 20 sh -c "! kill -0 $APP 2>/dev/null" || fail "the program did not end on SIGTERM"
  wait "$APP" || true
}

launch cleared
! answers "$HTTP_PORT" || fail "an inspector answers on the HTTP address with the variables cleared"
! answers "$WS_PORT" || fail "an inspector answers on the socket address with the variables cleared"
stop

export QUILLARK_TEST_KEEP_INSPECTOR=1
launch kept
wait_for 10 answers "$HTTP_PORT" || fail "no inspector served with the variables kept: the check sees nothing"
python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
  "http://127.0.0.1:$HTTP_PORT/" | grep -q "Inspectable targets" || fail "the HTTP address serves no inspector page"
stop
echo "inspector: all checks passed"
