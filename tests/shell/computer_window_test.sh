#!/usr/bin/env bash
# The real window and the computer commands under Xvfb + openbox: during a screenshot the window is
# gone from the picture (its link block's colour is absent although the screen shows it before), then
# it is back where it was and the keyboard focus is still on the other client (a `type` without a
# point lands there); a sandboxed frame's computer_action moves nothing; a minimised window stays
# minimised. The other client is the input recorder of the computer tests.
# Usage: computer_window_test.sh <quillark-shell-fixture> <quillark-input-recorder>
set -euo pipefail
FIXTURE=$1
RECORDER=$2
source "$(dirname "$0")/x_session.sh"
start_x 1600x1000

# The recorder, a strip left of the window (which stands at 180, 100), with its input held open and its
# events in a file. Beside the window, not below it: the screen under the window is then the root,
# which the X server repaints itself the moment the window steps aside; a client below would have to
# repaint that area on its own, and on a loaded machine it may not within the capture's settle wait,
# leaving the window's last picture in the shot.
mkfifo "$WORK/recorder-in"
GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$RECORDER" 170 1000 <"$WORK/recorder-in" >"$WORK/recorder.log" 2>/dev/null &
PIDS+=($!)
exec 6>"$WORK/recorder-in"
wait_for 30 grep -q '"painted"' "$WORK/recorder.log" || fail "the recorder did not paint"
RWID=$(xdotool search --name '^Recorder$' | head -1)

export QUILLARK_TEST_COMPUTER=$WORK/go QUILLARK_TEST_REPORT=$WORK/report
"$FIXTURE" >"$WORK/app.log" 2>&1 &
APP=$!
PIDS+=($APP)
await_managed_window "$WORK/app.log"
eval "$(xdotool getwindowgeometry --shell "$WID")"
BEFORE="$X,$Y,$WIDTH,$HEIGHT"
# The page's first paint: its link block (#2d6cdf) shows on the screen, to an independent capture.
pixel=""
marker_shown() {
  pixel=$(import -window root -crop "1x1+$((X + 40))+$((Y + 40))" -depth 8 txt:- | tail -1)
  [[ "$pixel" == *"#2D6CDF"* ]]
}
wait_for 60 marker_shown || fail "the window's link block is not on the screen: $pixel"

# The keyboard focus goes to the recorder, which stays behind the window.
xdotool windowfocus --sync "$RWID"
[ "$(xdotool getwindowfocus)" = "$RWID" ] || fail "the recorder did not get the focus"
touch "$WORK/go.1"
wait_for 60 test -s "$WORK/report.computer" || { cat "$WORK/app.log" >&2; fail "no computer report"; }
python3 - "$WORK/report.computer" <<'PY' || fail "computer report"
import json, sys
r = json.load(open(sys.argv[1]))
want = {"shot": {"width": 1280, "height": 800, "marker": 0}, "typed": "已输入 2 个字", "frame": "refused"}
if r != want:
  print("computer report:", r, file=sys.stderr); sys.exit(1)
PY
eval "$(xdotool getwindowgeometry --shell "$WID")"
[ "$X,$Y,$WIDTH,$HEIGHT" = "$BEFORE" ] || fail "the window came back at $X,$Y,$WIDTH,$HEIGHT, not $BEFORE"
xwininfo -id "$WID" | grep -q "IsViewable" || fail "the window is not shown again"
[ "$(xdotool getwindowfocus)" = "$RWID" ] || fail "the window took the focus when it came back"
grep -q '"text":"zq"' "$WORK/recorder.log" || fail "the typed text did not reach the focused client"
grep -q '"press"' "$WORK/recorder.log" && fail "a click reached the recorder"

# Minimised: left alone.
xdotool windowminimize --sync "$WID"
touch "$WORK/go.2"
wait_for 60 test -s "$WORK/report.computer2" || fail "no second computer report"
grep -q '"shot":1280' "$WORK/report.computer2" || fail "the screenshot with the window minimised failed"
xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN || fail "the minimised window was shown"
echo "computer window: all checks passed"
