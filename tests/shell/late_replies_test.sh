#!/usr/bin/env bash
# The real window answering commands that end long after the page last spoke to the program: two such
# commands in a row (each answering later than the web engine keeps its script context for the bridge
# after the last page message, about 10 s: the engine's own timing, so the test waits it out), then one
# answering at once. Every answer arrives with its value, and the program is still running with its
# window afterwards and closes cleanly. Starts its own Xvfb and openbox.
# Usage: late_replies_test.sh <quillark-shell-fixture> [plan: a JSON list of {"ms", "items", "events"}]
set -euo pipefail
FIXTURE=$(realpath "$1")
# By default two calls answering 12 s late, each after the web engine has let the bridge's script
# context go: the first with a large answer, the second with progress events from 10.5 s on; both
# workers keep their reply channel 1 s after answering, while the page's next call comes in.
PLAN=${2:-'[{"ms": 12000, "items": 20000, "linger": 1000}, {"ms": 12000, "events": 10500, "linger": 1000}]'}
source "$(dirname "$0")/x_session.sh"

start_x 1600x1000
export QUILLARK_TEST_REPORT=$WORK/report QUILLARK_TEST_LATE=$PLAN
LIMIT=$(python3 -c 'import json, sys; print(sum(c["ms"] for c in json.loads(sys.argv[1])) // 1000 + 90)' "$PLAN")
(cd "$WORK" && exec "$FIXTURE") >"$WORK/app.log" 2>&1 &
APP=$!
PIDS+=($APP)
await_managed_window "$WORK/app.log"
until [ -s "$QUILLARK_TEST_REPORT" ]; do
  if ! kill -0 "$APP" 2>/dev/null; then
    rc=0; wait "$APP" || rc=$?
    tail -20 "$WORK/app.log" >&2
    fail "the program ended (exit $rc) while a late answer was on its way"
  fi
  [ $SECONDS -lt "$LIMIT" ] || { cat "$WORK/app.log" >&2; fail "the page sent no report"; }
  sleep 0.2
done
python3 - "$QUILLARK_TEST_REPORT" "$PLAN" <<'PY' || fail "the late answers differ"
import json, sys
r = json.load(open(sys.argv[1]))
want = {"late": ["ok"] * len(json.loads(sys.argv[2])), "after": "object", "progressed": True}
if r != want:
    print("report:", json.dumps(r, ensure_ascii=False), file=sys.stderr)
    sys.exit(1)
PY
kill -0 "$APP" 2>/dev/null || fail "the program ended after the late answers"
xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || true
xdotool key --clearmodifiers alt+F4
wait_for 20 sh -c "! kill -0 $APP 2>/dev/null" || fail "the program did not end after its window closed"
rc=0; wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || fail "the program ended with $rc after its window closed"
echo "late answers arrived; the window answered after them and closed cleanly"
