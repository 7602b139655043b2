#!/usr/bin/env bash
# The agent page in the real window under Xvfb + openbox, with the real program and page
# (quillark-driven-window) and the scripted provider as the model, driven with xdotool as a user: a
# command's question answered in the window, and the changed files opened through the desktop's opener
# (a recording handler): a text file opens, the script the agent made executable is shown in its
# folder instead.
# Usage: window_agent_test.sh <quillark-driven-window> <node>
# Optional: QUILLARK_WINDOW_SHOTS=<folder> keeps a screenshot of each step there.
set -euo pipefail
APP_BIN=$(realpath "$1")
NODE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/window/steps.sh"
WS=$WORK/agent-ws
mkdir -p "$WS"

# The desktop's default handler for text files, scripts and folders: a recorder of what it was given.
OPENED=$WORK/opened
touch "$OPENED"
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$OPENED" >"$WORK/record-open"
chmod +x "$WORK/record-open"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=text/plain;application/x-shellscript;inode/directory;\n' \
  "$WORK/record-open" >"$XDG_DATA_HOME/applications/recorder.desktop"
printf '[Default Applications]\ntext/plain=recorder.desktop\napplication/x-shellscript=recorder.desktop\ninode/directory=recorder.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"

start_x 1600x1000
start_provider

js() {  # js <expression>: the driver's step that gives the page's value of it (read with `report`)
  step "$("$PY" -c 'import json,sys; print(json.dumps({"do": "js", "js": sys.argv[1]}))' "$1")"
}

open_with_provider '#nav-agent'

# ---- The workspace ----
# (Set on the page: the GTK folder dialog under Xvfb did not take a typed location in this session.)
js "S.ag.ws = $("$PY" -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$WS"); render(); S.ag.ws"
report | "$PY" -c 'import json,sys; sys.exit(0 if json.load(sys.stdin) == sys.argv[1] else 1)' "$WS" \
  || fail "the workspace: $(cat "$REPORT")"
shot 1-workspace

# ---- A task whose command asks ----
click '#msgInput'
xdotool type --clearmodifiers --delay 4 'call: write_file {"path": "notes.txt", "content": "hello\n"}'
xdotool key --clearmodifiers shift+Return
xdotool type --clearmodifiers --delay 4 'call: write_file {"path": "run.sh", "content": "echo hi\n"}'
xdotool key --clearmodifiers shift+Return
xdotool type --clearmodifiers --delay 4 'call: run_command {"command": "chmod +x run.sh && touch asked-and-ran"}'
xdotool key --clearmodifiers Return
step '{"do": "question", "has": "chmod"}'
report | "$PY" -c 'import json,sys; r=json.load(sys.stdin); sys.exit(0 if r["title"] == "Agent 想执行一条命令" and r["focused"] else 1)' \
  || fail "the command's question: $(cat "$REPORT")"
shot 2-question
sleep 0.7
click '#modal-host [data-act=confirmAllow]'
js "new Promise((r) => { const t = setInterval(() => { const k = curTask(); if (k && S.ag.running === null && k.messages.at(-1).done) { clearInterval(t); r(k.messages.at(-1).steps.map((s) => s.status)); } }, 50); })"
report | "$PY" -c 'import json,sys; sys.exit(0 if json.load(sys.stdin) == ["done", "done", "done"] else 1)' \
  || fail "the task's steps: $(cat "$REPORT")"
[ -e "$WS/asked-and-ran" ] || fail "the allowed command did not run"
[ -x "$WS/run.sh" ] || fail "run.sh is not executable"
shot 3-done
echo "task: the command asked in the window, allowed, ran"

# ---- The changed files through the opener ----
click "#agSide .ag-changed a[data-path\$='notes.txt']"
wait_for 20 grep -qx "$WS/notes.txt" "$OPENED" || fail "the text file did not open: $(cat "$OPENED" 2>/dev/null)"
click "#agSide .ag-changed a[data-path\$='run.sh']"
wait_for 20 grep -qx "$WS" "$OPENED" || fail "the script's folder was not shown: $(cat "$OPENED" 2>/dev/null)"
grep -q "run.sh" "$OPENED" && fail "the script itself went to the opener"
close_window
echo "changed files: the text opened, the executable script shown in its folder"
