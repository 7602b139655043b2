#!/usr/bin/env bash
# Chat tools in the real window under Xvfb + openbox, with the real program and page
# (quillark-driven-window) and the scripted provider as the model, driven with xdotool as a user:
# 1. Two commands in one reply: the first question refused, the second allowed; only the second ran.
# 2. Computer control switched on, then a real screenshot and a real click through `computer_screenshot`
#    and `computer_action` on a small X client that records what reaches it
#    (quillark-input-recorder), each action asked and allowed in the window.
# 3. The MCP window: a server added that takes seconds to connect; while the window polls its state,
#    what the user types into the configuration box lands where the cursor is, none of it lost.
# Usage: window_tools_test.sh <quillark-driven-window> <node> <quillark-input-recorder>
# Optional: QUILLARK_WINDOW_SHOTS=<folder> keeps a screenshot of each step there.
set -euo pipefail
APP_BIN=$(realpath "$1")
NODE=$2
RECORDER=$(realpath "$3")
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/window/steps.sh"
EVERYTHING=$(realpath "$HERE/../js/node_modules/@modelcontextprotocol/server-everything/dist/index.js")

start_x 1600x1000

# A small X client in the screen's left strip, beside the program's window (which comes back after
# each action without taking the focus, so it must not lie under the client): the target of the
# computer actions. It ends when its standard input closes, so this shell keeps a pipe to it open.
mkfifo "$WORK/recorder.in"
"$RECORDER" 170 1000 <"$WORK/recorder.in" >"$WORK/recorder.out" 2>"$WORK/recorder.err" &
PIDS+=($!)
exec 5>"$WORK/recorder.in"
wait_for 30 grep -q '"painted"' "$WORK/recorder.out" || fail "the recorder did not paint"

start_provider

# allow: answers the question on screen as a user, "允许" after the moment it ignores presses.
allow() {
  sleep 0.7
  click '#modal-host [data-act=confirmAllow]'
}
type_line() {  # type_line <text>: typed into the focused box, then Shift+Enter for a new line
  xdotool type --clearmodifiers --delay 4 "$1"
  xdotool key --clearmodifiers shift+Return
}

open_with_provider '#nav-chat'

# ---- 1. One question refused, one allowed ----
A=$WORK/refused.txt
B=$WORK/allowed.txt
click '#msgInput'
type_line "call: run_command {\"command\":\"touch $A\"}"
xdotool type --clearmodifiers --delay 4 "call: run_command {\"command\":\"touch $B\"}"
xdotool key --clearmodifiers Return
step "{\"do\": \"question\", \"has\": \"$A\"}"
report | "$PY" -c 'import json,sys; r=json.load(sys.stdin); sys.exit(0 if r["title"] == "模型想在你电脑上执行命令" and r["focused"] else 1)' \
  || fail "the first question"
shot 1-question
click '#modal-host [data-act=confirmDeny]'
step "{\"do\": \"question\", \"has\": \"$B\"}"
report >/dev/null
allow
step '{"do": "replied"}'
report | "$PY" -c 'import json,sys; r=json.load(sys.stdin); sys.exit(0 if [s["status"] for s in r["steps"]] == ["denied", "done"] else 1)' \
  || fail "the steps after one refusal and one allowance"
[ ! -e "$A" ] || fail "the refused command ran"
[ -e "$B" ] || fail "the allowed command did not run"
shot 1-steps
echo "questions: the refused command did not run, the allowed one did"

# ---- 2. A real screenshot and a real click ----
click '[data-act=toggleComputer]' '#modal-host .confirm'
allow
click '#msgInput'
# The screen is 1600 × 1000; the screenshot the model sees is 1280 × 800, so (68, 400) in it is
# (85, 500) on the screen, inside the recorder.
type_line 'call: computer_screenshot'
xdotool type --clearmodifiers --delay 4 'call: computer_action {"action":"click","x":68,"y":400}'
xdotool key --clearmodifiers Return
step '{"do": "question", "has": "点击"}'
report >/dev/null
shot 2-computer-question
allow
step '{"do": "replied"}'
report >"$WORK/computer.json"
"$PY" - "$WORK/computer.json" "$WORK/recorder.out" "$WORK/answer.txt.bodies" <<'PY' || fail "the screenshot and the click"
import json, sys
r = json.load(open(sys.argv[1]))
steps = r["steps"]
assert [s["status"] for s in steps] == ["done", "done"], steps
assert steps[0]["result"].startswith("已截屏，截图尺寸 1280×800"), steps[0]
assert steps[1]["result"].startswith("已点击"), steps[1]
presses = [json.loads(l) for l in open(sys.argv[2]) if '"press"' in l]
assert presses and abs(presses[-1]["x"] - 85) <= 1 and abs(presses[-1]["y"] - 500) <= 1, presses
bodies = [json.loads(l) for l in open(sys.argv[3]) if l.strip()]
shots = [m for m in bodies[-1]["messages"] if m["role"] == "user" and isinstance(m["content"], list)]
assert len(shots) == 2 and all(p["image_url"]["url"].startswith("data:image/jpeg;base64,") for m in shots for p in m["content"][1:]), len(shots)
PY
shot 2-computer-steps
click '[data-act=toggleComputer]'
echo "computer control: a real screenshot went to the model and its click reached the X client"

# ---- 3. The MCP window keeps the text box while it polls ----
click '[data-act=toolMenu]' '.tool-menu'
click '.tool-menu [data-act=openMcp]' '#mcp-json'
# The configuration goes in as a paste would; then the typing of interest.
CONFIG=$("$PY" -c 'import json,sys; print(json.dumps({"mcpServers": {"slow": {"command": "sh", "args": ["-c", "sleep 6; exec node " + sys.argv[1] + " stdio"]}}}))' "$EVERYTHING")
step "$("$PY" -c 'import json,sys; print(json.dumps({"do": "fill", "sel": "#mcp-json", "value": sys.argv[1]}))' "$CONFIG")"
report >/dev/null
click '#mcp-host [data-mcp=save]' '.mcp-card'
shot 3-connecting
click '#mcp-json'
xdotool key --clearmodifiers ctrl+End
# About four seconds of typing: the poll redraws the server list at least twice meanwhile.
xdotool type --clearmodifiers --delay 130 ' typed while it polls'
step '{"do": "value", "sel": "#mcp-json"}'
report | "$PY" -c '
import json, sys
r = json.load(sys.stdin)
v = r["value"]
ok = v.endswith(" typed while it polls") and r["focused"] and r["start"] == r["end"] == len(v)
sys.exit(0 if ok else 1)' || fail "the text box lost what was typed or its cursor during the poll: $(cat "$REPORT")"
step '{"do": "mcpSettled"}'
report | grep -q '"ready"' || fail "the slow server did not connect: $(cat "$REPORT")"
shot 3-connected
close_window
echo "MCP window: everything typed during the poll stayed, with the cursor at its end"
