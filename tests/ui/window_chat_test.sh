#!/usr/bin/env bash
# Chats in the real window under Xvfb + openbox, with the real program and page (quillark-driven-window
# adds a driver script the test steers, tests/ui/window/driver.js):
# 1. A new user picks a remote provider (the scripted OpenAI-compatible server) in the source menu,
#    types a question and presses Enter; the moment the answer's save is done the window is closed
#    through the window manager; after a restart the chat is there with its whole answer.
# 2. Rounds of ends while the page keeps saving chats: kill -9 of the program alone (its web processes
#    then end on their own, as after a crash), kill -9 of the program and its web processes at once, and
#    the window manager's close. Each time the stored "chats" read as a list, the next start loads
#    exactly that list without a notice, and every chat saved more than QUILLARK_WINDOW_LOSS_MS before
#    the end is there. The loss of each round is printed.
# 3. Heavy chats (about 109,000 characters each, long answers with code) against the web view's storage
#    quota: how many fit, the notice shown in the window when a save fails (once, though every later
#    save fails too), and after a restart the chats of the last save that succeeded.
# Usage: window_chat_test.sh <quillark-driven-window> <node>
# Optional: QUILLARK_WINDOW_SHOTS=<folder> keeps a screenshot of each step there;
# QUILLARK_WINDOW_LOOPS=<n> runs the rounds of 2. n times (default 1); QUILLARK_WINDOW_LOSS_MS (default
# 15000).
set -euo pipefail
APP_BIN=$(realpath "$1")
NODE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/window/steps.sh"
LOOPS=${QUILLARK_WINDOW_LOOPS:-1}
LOSS_MS=${QUILLARK_WINDOW_LOSS_MS:-15000}

start_x 1600x1000
start_provider

descendants() {  # descendants <pid>: every process below it
  local c
  for c in $(pgrep -P "$1" || true); do echo "$c"; descendants "$c"; done
}
none_alive() { local p; for p in "$@"; do kill -0 "$p" 2>/dev/null && return 1; done; return 0; }

# The stored "chats" as the web view keeps them on disk (a SQLite file per origin under localstorage/,
# values in UTF-16): the ids of its list, or "unreadable".
stored_ids() {
  "$PY" - "$DATA/webview" <<'PY'
import glob, json, sqlite3, sys
found = None
for path in glob.glob(sys.argv[1] + "/localstorage/*"):
    if path.endswith(("-wal", "-shm", "-journal")):
        continue
    db = sqlite3.connect(path)
    try:
        row = db.execute("SELECT value FROM ItemTable WHERE key = 'chats'").fetchone()
    except sqlite3.Error:
        row = None
    db.close()
    if row is not None:
        found = row[0]
if found is None:
    print("[]"); sys.exit(0)
text = found.decode("utf-16-le") if isinstance(found, bytes) else found
try:
    chats = json.loads(text)
    assert isinstance(chats, list)
    print(json.dumps([c["id"] for c in chats]))
except Exception as e:
    print("unreadable", e); sys.exit(1)
PY
}

# ---- 1. A chat survives a close right after its reply ----
launch
step '{"do": "loaded"}'
report | "$PY" -c 'import json,sys; r=json.load(sys.stdin); sys.exit(0 if r["chats"] == [] and r["notice"] == "" else 1)' \
  || fail "a fresh home started with chats or a notice"
shot 1-start
click '#nav-chat' '#msgInput'
click '.src-btn' '.src-menu'
shot 1-source-menu
click '.src-item[data-act=pickSrc]' '.src-dot.api'
click '#msgInput'
xdotool type --clearmodifiers --delay 20 'How do I sort rows by name?'
step '{"do": "reply"}'
xdotool key --clearmodifiers Return
# The close follows the report of the answer's save at once.
until [ -s "$REPORT" ]; do sleep 0.01; done
close_window
answered=$(report)
"$PY" - "$answered" "$WORK/answer.txt" <<'PY' || fail "the reply before the close"
import json, sys
r = json.loads(sys.argv[1])
want = open(sys.argv[2], encoding="utf-8").read()
if r.get("answer") != want or not r.get("saved"):
    print("the reply was", json.dumps(r, ensure_ascii=False)[:300], file=sys.stderr); sys.exit(1)
PY
launch
step '{"do": "loaded"}'
report >/dev/null
"$PY" - "$REPORT" "$answered" "$WORK/answer.txt" <<'PY' || fail "the chat did not survive the close"
import json, sys
loaded, answered = json.load(open(sys.argv[1])), json.loads(sys.argv[2])
want = open(sys.argv[3], encoding="utf-8").read()
chats = {c["id"]: c for c in loaded["chats"]}
c = chats.get(answered["id"])
if loaded["notice"] or c is None or c["messages"] != 2 or c["last"] != want:
    print("after the restart:", json.dumps(loaded, ensure_ascii=False)[:400], file=sys.stderr); sys.exit(1)
PY
click '#nav-chat' '.m-ai'
shot 1-after-restart
close_window
echo "close after a reply: the chat and its whole answer are there after the restart"

# ---- 2. Ends during saves ----
rm -rf "$DATA/webview"
before='[]'
worst=0
# Each round: how the page saves (light: small chats at a steady pace; heavy: large chats without
# pause) and how the program ends (kill -9 of the program alone, of the program and its web processes
# at once, or the window manager's close).
ROUNDS=""
for _ in $(seq 1 "$LOOPS"); do
  ROUNDS="$ROUNDS light:program light:family heavy:program heavy:family light:close heavy:close"
done
round=0
for plan in $ROUNDS; do
  round=$((round + 1))
  weight=${plan%:*}
  ending=${plan#*:}
  launch
  if [ "$weight" = light ]; then churn='"chars": 2000, "every": 40'; else churn='"chars": 20000, "every": 5'; fi
  step "{\"do\": \"churn\", \"keep\": 30, \"max\": 90, $churn}"
  report >/dev/null
  "$PY" - "$REPORT" "$before" <<'PY' || fail "round $round: the start did not load the stored chats as they were"
import json, sys
loaded, before = json.load(open(sys.argv[1])), json.loads(sys.argv[2])
ids = [c["id"] for c in loaded["chats"]]
if ids != before or loaded["notice"] or loaded["locked"]:
    print("loaded", ids[:5], len(ids), "stored", before[:5], len(before), loaded["notice"], file=sys.stderr); sys.exit(1)
PY
  # A different number of saves each round before the end, so it meets the writes at other points.
  want=$((20 + (round * 17) % 40))
  wait_for 120 sh -c "[ \$(wc -l <'$DIR/saves' 2>/dev/null || echo 0) -ge $want ]" || fail "round $round: the page did not save"
  family=$(descendants "$APP")
  ended_at=$(date +%s%3N)
  case $ending in
    program) kill -KILL "$APP" ;;
    # shellcheck disable=SC2086
    family) kill -KILL "$APP" $family ;;
    close) xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || true
      ended_at=$(date +%s%3N)
      xdotool key --clearmodifiers alt+F4 ;;
  esac
  wait_for 30 sh -c "! kill -0 $APP 2>/dev/null" || fail "round $round: the program did not end"
  wait "$APP" 2>/dev/null || true
  # shellcheck disable=SC2086
  wait_for 60 none_alive $family || fail "round $round: web processes outlived the program"
  before=$(stored_ids) || fail "round $round: the stored chats are unreadable after the end: $before"
  loss=$("$PY" - "$before" "$DIR/saves" "$ended_at" "$LOSS_MS" <<'PY'
import json, sys
stored = set(json.loads(sys.argv[1]))
ended, limit = int(sys.argv[3]), int(sys.argv[4])
saves = [l.split() for l in open(sys.argv[2]) if l.strip()]
lost = [(ended - int(t), i) for i, t in saves if i not in stored]
late = [x for x in lost if x[0] > limit]
print(max([x[0] for x in lost], default=0), len(lost), len(saves))
sys.exit(1 if late else 0)
PY
  ) || fail "round $round: chats saved more than $LOSS_MS ms before the end are missing: $loss"
  read -r age lost saves <<<"$loss"
  echo "round $round ($weight saves, ended by $ending): $saves saves, $lost lost, the oldest lost saved $age ms before the end"
  [ "$age" -gt "$worst" ] && worst=$age
done
echo "ends during saves: the stored chats always read; the longest loss was $worst ms"

# ---- 3. Heavy chats against the storage quota ----
rm -rf "$DATA/webview"
launch
click '#nav-chat' '#msgInput'
step '{"do": "heavy", "count": 100, "chars": 109000, "untilFailure": true}'
quota=$(report)
shot 3-quota-notice
"$PY" - "$quota" <<'PY' || fail "the notice at the quota"
import json, sys
r = json.loads(sys.argv[1])
n = r.get("notice") or {}
want = "对话没能保存：存储空间满了。重启后最近的改动会丢失，可以删掉一些旧对话腾出空间。"
if not r["failed"] or not r["fit"] or n.get("text") != want or not n.get("shown") or r["toasts"] != [want]:
    print("at the quota:", json.dumps(r, ensure_ascii=False), file=sys.stderr); sys.exit(1)
PY
# The notice on the screen: its background colour fills much of its box in a capture of the window.
import -window "$WID" "$WORK/quota.png"
"$PY" - "$quota" "$WORK/quota.png" <<'PY' || fail "the notice is not on the screen"
import json, re, subprocess, sys
n = json.loads(sys.argv[1])["notice"]
r, bg = n["rect"], tuple(int(v) for v in re.findall(r"\d+", n["background"])[:3])
raw = subprocess.run(["convert", sys.argv[2], "-crop", "%dx%d+%d+%d" % (r["width"], r["height"], r["x"], r["y"]),
                      "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
pixels = [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
share = sum(1 for p in pixels if p == bg) / max(1, len(pixels))
if share < 0.5:
    print("the notice's colour", bg, "covers", share, "of its box", r, file=sys.stderr); sys.exit(1)
PY
step '{"do": "heavy", "count": 100, "chars": 109000}'
full=$(report)
shot 3-hundred-chats
"$PY" - "$full" "$quota" <<'PY' || fail "a hundred heavy chats"
import json, sys
r, q = json.loads(sys.argv[1]), json.loads(sys.argv[2])
if r["held"] != 100 or not r["failed"] or len(r["toasts"]) != 1:
    print("a hundred heavy chats:", json.dumps(r, ensure_ascii=False)[:400], file=sys.stderr); sys.exit(1)
print("heavy chats: %d characters each as stored; %d fit (%d characters, %d bytes as UTF-8), %d do not; "
      "100 take %d characters (%d bytes as UTF-8); one notice for all failed saves"
      % (q["chatChars"], q["fit"], q["fitSize"]["chars"], q["fitSize"]["utf8"], q["fit"] + 1,
         r["size"]["chars"], r["size"]["utf8"]))
PY
close_window
launch
step '{"do": "loaded"}'
report >/dev/null
"$PY" - "$REPORT" "$quota" <<'PY' || fail "after the quota and a restart"
import json, sys
loaded, q = json.load(open(sys.argv[1])), json.loads(sys.argv[2])
ids = [c["id"] for c in loaded["chats"]]
if len(ids) != q["fit"] or loaded["notice"] or ids[0] != "heavy%d" % q["fit"]:
    print("after the restart:", len(ids), ids[:3], loaded["notice"], file=sys.stderr); sys.exit(1)
PY
click '#nav-chat' '#msgInput'
shot 3-after-restart
close_window
echo "PASS: close after a reply, $round rounds of ends during saves (longest loss $worst ms), the storage quota and its notice"
