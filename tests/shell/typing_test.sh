#!/usr/bin/env bash
# The real window in a Chinese locale without an input-method server (no XMODIFIERS, no GTK_IM_MODULE):
# text typed into a focused field and the page change that follows are drawn at once, seen in
# screenshots of the screen before and after each. The locale is built into the work folder
# (localedef with LOCPATH), so the machine's own locales do not matter. Starts its own Xvfb and openbox.
# Usage: typing_test.sh <quillark-shell-fixture> [locale, default zh_CN.UTF-8]
set -euo pipefail
FIXTURE=$(realpath "$1")
LOCALE=${2:-zh_CN.UTF-8}
source "$(dirname "$0")/x_session.sh"

mkdir -p "$WORK/locale"
localedef -i "${LOCALE%%.*}" -f UTF-8 "$WORK/locale/$LOCALE" || fail "localedef could not build $LOCALE"
start_x 1600x1000
export QUILLARK_TEST_REPORT=$WORK/report QUILLARK_TEST_TYPING=1
(cd "$WORK" && exec env -u XMODIFIERS -u GTK_IM_MODULE LOCPATH="$WORK/locale" LANG="$LOCALE" LC_ALL="$LOCALE" \
  "$FIXTURE") >"$WORK/app.log" 2>&1 &
APP=$!
PIDS+=($APP)
await_managed_window "$WORK/app.log"
wait_for 60 test -s "$QUILLARK_TEST_REPORT" || { cat "$WORK/app.log" >&2; fail "the page sent no report"; }

shot() { import -window root "$WORK/$1.png"; }
# The number of pixels that differ between two screenshots.
differ() { compare -metric AE "$WORK/$1.png" "$WORK/$2.png" null: 2>&1 || true; }
xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || true
xdotool mousemove --window "$WID" 150 230 click 1
sleep 1
shot focused
xdotool type --delay 80 "qwerty"
wait_for 10 grep -q '"typed":"qwerty"' "$QUILLARK_TEST_REPORT.typed" 2>/dev/null || fail "the page did not get the typed text"
sleep 1
shot typed
[ "$(differ focused typed)" -gt 200 ] || fail "the typed text was not drawn (screens differ in $(differ focused typed) pixels)"
xdotool key Return
wait_for 10 test -s "$QUILLARK_TEST_REPORT.page" || fail "the page did not change"
sleep 1
shot page
[ "$(differ typed page)" -gt 20000 ] || fail "the page change was not drawn (screens differ in $(differ typed page) pixels)"
kill -0 "$APP" 2>/dev/null || fail "the program ended"
echo "typing and the page change were drawn in $LOCALE"
