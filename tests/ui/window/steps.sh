# The head and the steps of a window test that drives quillark-driven-window, sourced with HERE the
# folder tests/ui, APP_BIN the program and NODE: the private session of tests/shell/x_session.sh, PY a
# python interpreter, SHOTS the optional screenshot folder (QUILLARK_WINDOW_SHOTS) and DATA the
# program's data folder, made. `launch` starts the program with a fresh step folder, `step`/`report`
# hand the driver (tests/ui/window/driver.js) a step and read its report, `where`/`click` find and click
# what the page shows, `shot` keeps a screenshot, `close_window` closes it as a user does,
# `open_with_provider` opens a page on the scripted provider.
source "$HERE/../shell/x_session.sh"
# The interpreter itself, not a version manager's wrapper script, which costs a second per call on a
# loaded machine.
PY=$(python3 -c 'import sys; print(sys.executable)')
SHOTS=${QUILLARK_WINDOW_SHOTS:-}
[ -n "$SHOTS" ] && mkdir -p "$SHOTS"
DATA=$XDG_DATA_HOME/Quillark
mkdir -p "$DATA"

# start_provider: the scripted provider (tests/ui/window/provider.mjs, with NODE) and the program's
# record of it in $DATA/apis.json, as the settings dialog writes it.
start_provider() {
  "$NODE" "$HERE/window/provider.mjs" "$WORK/provider.port" "$WORK/answer.txt" >"$WORK/provider.log" 2>&1 &
  PIDS+=($!)
  wait_for 30 test -s "$WORK/provider.port" || { cat "$WORK/provider.log" >&2; fail "the scripted provider did not start"; }
  printf '[{"id": "pw", "name": "窗口测试接口", "base_url": "http://127.0.0.1:%s/v1", "key": "sk-window", "models": ["m-window"], "model": "m-window"}]' \
    "$(cat "$WORK/provider.port")" >"$DATA/apis.json"
}

RUNS=0
# launch: starts the program with a fresh step folder ($DIR) and waits for its managed window ($WID).
launch() {
  RUNS=$((RUNS + 1))
  DIR=$WORK/run$RUNS
  mkdir -p "$DIR"
  # In Chinese, the interface's own language, so the notice's text is the page's.
  QUILLARK_TEST_DIR=$DIR LANGUAGE=zh_CN LANG=zh_CN.UTF-8 "$APP_BIN" >"$DIR/app.log" 2>&1 &
  APP=$!
  PIDS+=($APP)
  await_managed_window "$DIR/app.log"
  STEP=0
}
# step <json>: the driver's next step; its report's file name in $REPORT. Steps are numbered in this
# shell, so never call step (or where, click, shot) inside $(...).
step() {
  STEP=$((STEP + 1))
  REPORT=$DIR/report.$STEP
  printf '%s' "$1" >"$DIR/step.$STEP.part"
  mv "$DIR/step.$STEP.part" "$DIR/step.$STEP"
}
report() {  # report: waits for the current step's report and prints it
  wait_for 90 test -s "$REPORT" || { cat "$DIR/app.log" >&2; fail "no report for step $STEP: $(cat "$DIR/step.$STEP")"; }
  if grep -q '"error"' "$REPORT"; then fail "the driver failed at step $STEP: $(cat "$REPORT")"; fi
  cat "$REPORT"
}
shot() {  # shot <name>: the window once the page has drawn, the pointer on the empty title row
  [ -n "$SHOTS" ] || return 0
  xdotool mousemove --window "$WID" 1100 30
  step '{"do": "frames"}'
  report >/dev/null
  import -window "$WID" "$SHOTS/$1.png"
}
where() {  # where <selector>: $AT, the centre of the first shown element, once there is one
  step "{\"do\": \"where\", \"sel\": \"$1\"}"
  AT=$("$PY" -c 'import json,sys; p=json.load(sys.stdin); print(p["x"], p["y"])' <<<"$(report)")
}
click() {  # click <selector> [<selector shown after>]: a user's click where the page shows it
  where "$1"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$WID" $AT click 1
  if [ $# -gt 1 ]; then where "$2"; fi
}
# open_with_provider <nav button>: launches the program, opens the page of that sidebar button and
# picks the scripted provider (start_provider) as the model in its source menu.
open_with_provider() {
  launch
  step '{"do": "loaded"}'
  report >/dev/null
  click "$1" '#msgInput'
  click '.src-btn' '.src-menu'
  click '.src-item[data-act=pickSrc]' '.src-dot.api'
}
close_window() {  # as a user closes it: the window manager's close
  xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers alt+F4
  wait_for 30 sh -c "! kill -0 $APP 2>/dev/null" || fail "the program did not end after its window closed"
  local rc=0
  wait "$APP" || rc=$?
  [ "$rc" -eq 0 ] || fail "the program ended with $rc after its window closed"
}
