# Sourced by the window tests: a private X server (Xvfb) with openbox as its window manager, a private
# HOME, and the helpers `fail`, `wait_for` and `start_x <WxH>`. Everything started goes into PIDS and
# is ended, with the work folder WORK, when the sourcing script exits.
WORK=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap cleanup EXIT
trap 'echo "FAIL: command failed at line $LINENO: $BASH_COMMAND" >&2' ERR
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${QUILLARK_SHELL_SCREENSHOT:-}" ] && [ -n "${DISPLAY:-}" ]; then import -window root "$QUILLARK_SHELL_SCREENSHOT" || true; fi
  exit 1
}
# Waits end as soon as their condition holds; QUILLARK_TEST_WAIT_SCALE stretches every bound for a loaded
# machine (scripts/test sets it), which costs nothing when the test passes.
wait_for() {  # wait_for <seconds> <command...>
  local until=$((SECONDS + $1 * ${QUILLARK_TEST_WAIT_SCALE:-1})); shift
  until "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.1; done
}

export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/data XDG_CONFIG_HOME=$WORK/home/config XDG_CACHE_HOME=$WORK/home/cache
mkdir -p "$HOME"

start_x() {  # start_x <width>x<height>
  exec 3<> "$WORK/displayfd"
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 test -s "$WORK/displayfd" || fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$WORK/displayfd")"
  openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || fail "openbox did not start"
}

# The window titled Quillark once openbox manages it (it then carries _NET_WM_STATE, minimised or not);
# empty when there is none within 10 s.
managed_window() {
  local w
  wait_for 10 sh -c 'for w in $(xdotool search --name "^Quillark\$"); do xprop -id $w _NET_WM_STATE | grep -q "=" && exit 0; done; exit 1' || true
  for w in $(xdotool search --name '^Quillark$' 2>/dev/null); do
    if xprop -id "$w" _NET_WM_STATE | grep -q "="; then echo "$w"; return 0; fi
  done
}

# await_managed_window <log>: sets WID to the program's managed window, over several waits of
# `managed_window` (a loaded machine may take longer than one); without one, fails showing the log.
await_managed_window() {
  WID=""
  for _ in 1 2 3 4 5 6; do
    WID=$(managed_window)
    [ -n "$WID" ] && return 0
  done
  cat "$1" >&2
  fail "no managed window titled Quillark"
}
