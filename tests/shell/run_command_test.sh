#!/usr/bin/env bash
# The README's run command as a new user meets it: scripts/run, pointed at an existing build folder
# (QUILLARK_BUILD_DIR, so nothing is built twice), shows the window under Xvfb + openbox; closing it
# like a user (Alt+F4) ends the program with exit 0 and leaves no process of its session running.
# Usage: run_command_test.sh <source dir> <build dir>
set -euo pipefail
SRC=$1
BUILD=$2
source "$(dirname "$0")/x_session.sh"
start_x 1600x1000

# Its own session, so every process it leaves behind (the web view's helpers included) can be found.
QUILLARK_BUILD_DIR=$BUILD setsid "$SRC/scripts/run" >"$WORK/run.log" 2>&1 &
APP=$!
PIDS+=($APP)
wait_for 120 sh -c "xdotool search --name '^Quillark\$' >/dev/null 2>&1 || ! kill -0 $APP 2>/dev/null"
kill -0 "$APP" 2>/dev/null || { cat "$WORK/run.log" >&2; fail "scripts/run ended without showing the window"; }
WID=$(managed_window)
[ -n "$WID" ] || { cat "$WORK/run.log" >&2; fail "no managed window titled Quillark"; }

xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || true
xdotool key --clearmodifiers alt+F4
wait_for 30 sh -c "! kill -0 $APP 2>/dev/null" || fail "the program did not end after its window closed"
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || { cat "$WORK/run.log" >&2; fail "the program ended with $rc"; }
wait_for 10 sh -c "! pgrep -s $APP >/dev/null" || fail "left running: $(pgrep -a -s "$APP")"
echo "run command: all checks passed"
