#!/usr/bin/env bash
# The run page in the real window under Xvfb + openbox, driven with xdotool as a user would: the
# program starts on a prepared data folder (settings, the real engine's record, a written model), the
# sidebar's "运行" is clicked, then the page's primary button ("启动模型", found on a screenshot by its
# colour), the model server comes up; it is killed with SIGSEGV and the page starts it again in a new
# process.
# Usage: window_run_test.sh <quillark> <quillark-write-model>   (QUILLARK_LLAMA_SERVER and
# QUILLARK_VOCAB_GGUF from scripts/test; QUILLARK_SHELL_SCREENSHOT=<png> keeps a screenshot on failure)
set -euo pipefail
APP=$1
WRITE_MODEL=$2
source "$(dirname "$0")/../shell/x_session.sh"

if [ ! -x "${QUILLARK_LLAMA_SERVER:-}" ] || [ ! -f "${QUILLARK_VOCAB_GGUF:-}" ]; then
  [ "${CI:-}" = "true" ] && fail "no real engine (scripts/test-engine)"
  echo "SKIP: no real engine (scripts/test-engine)"
  exit 0
fi

PORT=$((24500 + $$ % 400))
DATA=$XDG_DATA_HOME/Quillark
mkdir -p "$DATA/engines" "$WORK/models"
"$WRITE_MODEL" "$WORK/models/tiny.gguf" "$QUILLARK_VOCAB_GGUF" 2 64 128 4096 tiny
printf '{"tag": "b1", "variant": "cpu", "server_path": "%s"}' "$QUILLARK_LLAMA_SERVER" >"$DATA/engines/engine.json"
printf '{"models_dir": "%s", "port": %d}' "$WORK/models" "$PORT" >"$DATA/settings.json"

start_x 1600x1000
"$APP" >"$WORK/app.log" 2>&1 &
PIDS+=($!)
await_managed_window "$WORK/app.log"

# The live engine on our port, or nothing.
engine_pid() {
  local p
  for p in $(pgrep -f -- "--port $PORT" || true); do
    [ "$(cat /proc/$p/comm 2>/dev/null)" = "llama-server" ] && { echo "$p"; return 0; }
  done
  return 1
}
healthy() { curl -sf "http://127.0.0.1:$PORT/health" >/dev/null; }

# The centre of the widest area painted in the primary button colour (#C85D3B) of the window.
primary_button() {
  import -window "$WID" "$WORK/shot.png"
  convert "$WORK/shot.png" -depth 8 rgb:"$WORK/shot.rgb"
  python3 - "$WORK/shot.rgb" "$(identify -format '%w %h' "$WORK/shot.png")" <<'PY'
import sys
raw = open(sys.argv[1], 'rb').read()
w, h = map(int, sys.argv[2].split())
hit = set(i for i in range(w * h) if raw[3 * i:3 * i + 3] == b'\xc8\x5d\x3b')
best = None
while hit:
    stack = [hit.pop()]
    xs, ys = [], []
    while stack:
        i = stack.pop()
        x, y = i % w, i // w
        xs.append(x); ys.append(y)
        for j in (i - 1, i + 1, i - w, i + w):
            if j in hit:
                hit.remove(j); stack.append(j)
    box = (max(xs) - min(xs), min(xs), min(ys), max(ys))
    if best is None or box[0] > best[0]:
        best = box
if best and best[0] > 60:
    print((best[1] + best[1] + best[0]) // 2, (best[2] + best[3]) // 2)
PY
}

# The overview drawn first (its own primary buttons), so the click reaches a loaded page; a loaded
# machine may take many seconds to paint it.
before=""
for _ in $(seq 1 120); do
  before=$(primary_button || true)
  [ -n "$before" ] && break
  sleep 0.5
done
# The sidebar's third entry, "运行" (the sidebar is drawn the same at every window size); then the run
# page's primary button, which stands elsewhere than the overview's.
xdotool mousemove --window "$WID" 60 157 click 1
pos=""
for _ in $(seq 1 60); do
  pos=$(primary_button || true)
  [ -n "$pos" ] && [ "$pos" != "$before" ] && break
  pos=""
  sleep 0.5
done
[ -n "$pos" ] || fail "no start button on the run page"
# shellcheck disable=SC2086
xdotool mousemove --window "$WID" $pos click 1
wait_for 90 healthy || fail "the model server did not come up after the click"
# The engine answers its health check a moment before Quillark has seen it ready; the crash comes once
# the page shows the ready server ("开始对话", a primary button elsewhere than the start button), as a
# user would meet it.
ready_shown() { local p; p=$(primary_button || true); [ -n "$p" ] && [ "$p" != "$pos" ]; }
wait_for 90 ready_shown || fail "the page did not show the ready server"
first=$(engine_pid) || fail "no engine process"

restarted() { local p; p=$(engine_pid) || return 1; [ "$p" != "$first" ] && healthy; }
kill -SEGV "$first"
wait_for 90 restarted || fail "the page did not start the model again after the crash"
second=$(engine_pid) || fail "no engine process after the restart"
[ "$second" != "$first" ] || fail "the restarted engine is the same process"
[ -n "${QUILLARK_SHELL_SCREENSHOT:-}" ] && import -window "$WID" "$QUILLARK_SHELL_SCREENSHOT"
echo "PASS: started from the window, crashed with SIGSEGV ($first), restarted by the page ($second)"
