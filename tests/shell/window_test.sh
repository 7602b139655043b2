#!/usr/bin/env bash
# The real window under Xvfb + openbox: size and centring, --autostart minimised, the fixture page's
# bridge checks (commands, 1,000 events in order, sandboxed frame refused, navigation refused, about:blank
# from script and from a sandboxed frame refused, token thefts, a NUL byte in an address, streamed
# loopback fetch, theme, full screen, local storage across a restart), the context menu, an external
# link to the recording opener, the native save/folder dialogs (titled through the page's translation),
# confirm box and attachment picker, the exit steps killing a child that ignores SIGTERM,
# SIGTERM/SIGINT/SIGHUP running the same exit steps, an exit request ending the program with its code after the page had its reply, and exit code 101
# without a display. Starts its own Xvfb and openbox; polls with short waits.
# Usage: window_test.sh <quillark-shell-fixture>  (QUILLARK_SHELL_SCREENSHOT=<png> keeps a
# screenshot of the screen, and one on failure)
set -euo pipefail
FIXTURE=$(realpath "$1")  # the program runs in a folder of its own
source "$(dirname "$0")/x_session.sh"

# No display: exit 101 and the message, in the session's language (its last line: GTK may say more).
for want in "zh_CN.UTF-8=启动失败: " "en_US.UTF-8=Start failed: "; do
  rc=0  # the failure is the point: taken apart from the ERR trap's report
  env -u DISPLAY -u WAYLAND_DISPLAY -u LC_ALL -u LC_MESSAGES LANG="${want%%=*}" "$FIXTURE" >/dev/null 2>"$WORK/no-display" || rc=$?
  msg=$(tail -n 1 "$WORK/no-display")
  [ "$rc" -eq 101 ] || fail "without a display the exit code is $rc, not 101"
  [[ "$msg" == "${want#*=}"* ]] || fail "without a display in ${want%%=*} the message is '$msg'"
done

# A display of 1600 x 1000 (scale 1): the window is 1240 x 800 at (180, 100).
start_x 1600x1000

# A loopback server answering in two chunks with the CORS header the local model server sends.
cat >"$WORK/server.py" <<'PY'
import http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for part in (b"streamed ", b"from loopback"):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part)); self.wfile.flush(); time.sleep(0.05)
        self.wfile.write(b"0\r\n\r\n")
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1] + ".part", "w").write(str(s.server_address[1])); __import__("os").rename(sys.argv[1] + ".part", sys.argv[1])
s.serve_forever()
PY
python3 "$WORK/server.py" "$WORK/port" &
PIDS+=($!)
wait_for 10 test -s "$WORK/port" || fail "the loopback server did not start"
export QUILLARK_TEST_FETCH_URL="http://127.0.0.1:$(cat "$WORK/port")/stream"

# The program runs in a folder holding a picture named in capitals, a text and a program, where the
# open dialog of pick_attachments starts (recent files are off, so a dialog opens in the working folder).
mkdir -p "$WORK/pick"
python3 - "$WORK/pick/PHOTO.PNG" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
  return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + b"\xff\0\0" * 40 for _ in range(30))  # 40 x 30, red
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 40, 30, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY
printf '笔记\n' >"$WORK/pick/notes.txt"
printf 'MZ' >"$WORK/pick/tool.exe"
mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
printf '[Settings]\ngtk-recent-files-enabled=false\n' >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"

export QUILLARK_TEST_OPENED=$WORK/opened QUILLARK_TEST_CHILD=$WORK/child
launch() {  # launch <report file> [args]
  export QUILLARK_TEST_REPORT=$1; shift
  rm -f "$QUILLARK_TEST_REPORT" "$QUILLARK_TEST_CHILD"
  (cd "$WORK/pick" && exec "$FIXTURE" "$@") >"$WORK/app.log" 2>&1 &
  APP=$!
  PIDS+=($APP)
  wait_for 60 test -s "$QUILLARK_TEST_REPORT" || { cat "$WORK/app.log" >&2; fail "the page sent no report"; }
  WID=$(managed_window)
  [ -n "$WID" ] || fail "no managed window titled Quillark"
}
close_window() {
  xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers alt+F4
  local rc=0
  wait_for 20 sh -c "! kill -0 $APP 2>/dev/null" || fail "the program did not end after its window closed"
  wait "$APP" || rc=$?
  [ "$rc" -eq 0 ] || fail "the program ended with $rc"
}
check_report() {  # check_report <file> <expected launches>
  python3 - "$1" "$2" "$(dirname "$0")/../../CMakeLists.txt" <<'PY'
import json, re, sys
r = json.load(open(sys.argv[1]))
# The program's version as the build takes it: the project version of the top CMakeLists.txt.
version = re.search(r"project\(Quillark VERSION ([0-9.]+)", open(sys.argv[3]).read()).group(1)
want = {
  "api": "object", "version": version, "sync": "object", "async": "object",
  "fail": {"err": "只能打开 http、https、mailto 或 tel 链接", "errType": "string"},
  "unknown": {"err": "Command no_such_command not found", "errType": "string"},
  "badArgs": {"err": "invalid args `url` for command `open_url`: command open_url missing required key url", "errType": "string"},
  "events": {"total": 1000, "ordered": True},
  "iframe": {"api": "undefined", "posted": "refused"},
  "navigatedAway": False, "stillBridged": True, "launches": int(sys.argv[2]),
  "thefts": {"works": True, "leaked": False, "caught": True},
  "openedNul": {"err": "只能打开 http、https、mailto 或 tel 链接", "errType": "string"},
  "fetched": "streamed from loopback", "theme": [{"ok": None}, {"ok": None}], "schemeChanges": 0,
  "fullscreenBefore": False, "fullscreenOn": True, "fullscreenAfter": False,
}
bad = {k: (r.get(k), v) for k, v in want.items() if r.get(k) != v}
if bad or "crashed" in r:
  print("report differs:", json.dumps(bad, ensure_ascii=False), r.get("crashed", ""), file=sys.stderr)
  sys.exit(1)
PY
}

# First launch: the page's checks, geometry, the external link, the dialogs, the exit steps.
export QUILLARK_TEST_DIALOGS=$WORK/dialogs-go
launch "$WORK/report1"
check_report "$WORK/report1" 1 || fail "first launch"
eval "$(xdotool getwindowgeometry --shell "$WID")"
[ "$WIDTH" -eq 1240 ] && [ "$HEIGHT" -eq 800 ] || fail "window is ${WIDTH}x${HEIGHT}, not 1240x800"
[ $((X - 180)) -ge -30 ] && [ $((X - 180)) -le 30 ] && [ $((Y - 100)) -ge -40 ] && [ $((Y - 100)) -le 40 ] \
  || fail "window at $X,$Y is not centred (180,100)"
wait_for 10 test -s "$QUILLARK_TEST_CHILD" || fail "the stand-in child did not start"
CHILD=$(cat "$QUILLARK_TEST_CHILD")
kill -0 "$CHILD" || fail "the stand-in child is not running"
if [ -n "${QUILLARK_SHELL_SCREENSHOT:-}" ]; then import -window root "$QUILLARK_SHELL_SCREENSHOT"; fi

# The context menu holds editing actions only: none on the page itself (where the web view offers
# back, forward, stop and reload), cut/copy/paste/select all in the text field.
popups() {  # the number of mapped override-redirect windows of menu size (a menu is one)
  local w n=0
  for w in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    xwininfo -id "$w" | awk '/Width:/ {w = $2} /Height:/ {h = $2} /Map State: IsViewable/ {m = 1}
      /Override Redirect State: yes/ {o = 1} END {exit !(m && o && w >= 40 && h >= 40)}' && n=$((n + 1))
  done
  echo "$n"
}
more_popups_than() { [ "$(popups)" -gt "$1" ]; }
no_more_popups_than() { [ "$(popups)" -le "$1" ]; }
idle=$(popups)
xdotool mousemove --window "$WID" 600 700 click 3
sleep 0.5
more_popups_than "$idle" && fail "a context menu opened on the page"
xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || true
xdotool mousemove --window "$WID" 100 230 click 3
wait_for 5 more_popups_than "$idle" || fail "no context menu in the text field"
xdotool key --clearmodifiers Escape
wait_for 5 no_more_popups_than "$idle" || fail "the context menu did not close"
xdotool mousemove --window "$WID" 200 80 click 1
wait_for 10 grep -qx "https://example.invalid/from-the-page" "$QUILLARK_TEST_OPENED" 2>/dev/null \
  || fail "the _blank link did not reach the opener"

# The native dialogs of save_text_file (a full path typed into the name), pick_folder (cancelled),
# confirm() and pick_attachments (several files through the filter).
touch "$QUILLARK_TEST_DIALOGS"
dialog() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
wait_for 20 sh -c "xdotool search --onlyvisible --name '^保存代码\$' >/dev/null 2>&1" || fail "no save dialog"
D=$(dialog 保存代码)
xdotool windowactivate --sync "$D" >/dev/null 2>&1 || true
xdotool key --clearmodifiers ctrl+a
xdotool type --clearmodifiers "$WORK/saved.txt"
xdotool key --clearmodifiers Return
# Its title in the page's language: the page's `tr` turns it into English.
wait_for 20 sh -c "xdotool search --onlyvisible --name '^Choose the models folder\$' >/dev/null 2>&1" \
  || fail "no folder dialog titled in the page's language"
D=$(dialog 'Choose the models folder')
xdotool windowactivate --sync "$D" >/dev/null 2>&1 || true
xdotool key --clearmodifiers Escape
# confirm(): a native message box titled like the window, not the window itself.
box() { for w in $(xdotool search --onlyvisible --name '^Quillark$' 2>/dev/null); do [ "$w" != "$WID" ] && echo "$w" && return 0; done; return 1; }
wait_for 20 box >/dev/null || fail "confirm() showed no native box"
xdotool windowactivate --sync "$(box)" >/dev/null 2>&1 || true
xdotool key --clearmodifiers Escape
# pick_attachments: the dialog's one filter offers the picture and the text, not the program (its
# patterns match any letter case); select all, open.
wait_for 20 sh -c "xdotool search --onlyvisible --name '^选择图片或文档\$' >/dev/null 2>&1" || fail "no attachment dialog"
D=$(dialog 选择图片或文档)
xdotool windowactivate --sync "$D" >/dev/null 2>&1 || true
sleep 1  # the folder's list fills in after the dialog shows
xdotool key --clearmodifiers ctrl+a
xdotool key --clearmodifiers Return
wait_for 20 test -s "$QUILLARK_TEST_REPORT.dialogs" || fail "the page sent no dialog report"
python3 - "$QUILLARK_TEST_REPORT.dialogs" "$WORK/saved.txt" <<'PY' || fail "dialogs"
import json, sys
r = json.load(open(sys.argv[1]))
picked = r.pop("picked", None)
want = {"saved": {"ok": sys.argv[2]}, "cancelled": {"ok": None}, "confirmed": False}
if r != want:
  print("dialog report:", r, file=sys.stderr); sys.exit(1)
folder = sys.argv[2].rsplit("/", 1)[0] + "/pick/"
got = [(a["name"], a["path"], a["kind"]) for a in (picked or {}).get("ok", [])]
if got != [("PHOTO.PNG", folder + "PHOTO.PNG", "image"), ("notes.txt", folder + "notes.txt", "text")]:
  print("picked attachments:", got, json.dumps(picked, ensure_ascii=False)[:300], file=sys.stderr); sys.exit(1)
a = picked["ok"]
if not a[0]["data"].startswith("data:image/jpeg;base64,") or a[1]["data"] != "笔记":
  print("picked contents:", json.dumps(a[1], ensure_ascii=False), a[0]["data"][:40], file=sys.stderr); sys.exit(1)
if open(sys.argv[2], encoding="utf-8").read() != "你好\n":
  print("saved file differs", file=sys.stderr); sys.exit(1)
PY
close_window
wait_for 5 sh -c "! kill -0 $CHILD 2>/dev/null" || fail "the child that ignores SIGTERM outlived the program"

# Second launch, --autostart: minimised, and local storage kept from the first launch.
unset QUILLARK_TEST_DIALOGS
launch "$WORK/report2" --autostart
check_report "$WORK/report2" 2 || fail "second launch"
xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN || fail "--autostart did not minimise the window"
close_window

# An exit request (an installed update) ends the program once the page has the command's reply: the
# report the page sends after the reply arrives, and the program ends with the code asked for.
export QUILLARK_TEST_EXIT=1 QUILLARK_TEST_REPORT=$WORK/report-exit
"$FIXTURE" >"$WORK/app.log" 2>&1 &
APP=$!
PIDS+=($APP)
wait_for 60 sh -c "! kill -0 $APP 2>/dev/null" || { cat "$WORK/app.log" >&2; fail "the exit request did not end the program"; }
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 7 ] || fail "after the exit request the program ended with $rc, not 7"
grep -q '"exit":{"ok":null}' "$WORK/report-exit" || fail "the page did not get the exit request's reply before the end"
unset QUILLARK_TEST_EXIT

# SIGTERM, SIGINT and SIGHUP end the program as a window close does: exit 0, the exit steps killed the
# child's own child (the stand-in's grandchild ignores SIGTERM and has no parent-death signal).
export QUILLARK_TEST_QUICK=1
for sig in TERM INT HUP; do
  launch "$WORK/report-$sig"
  grep -q '"bridged":true' "$WORK/report-$sig" || fail "the app did not stay or come back after about:srcdoc"
  wait_for 10 test -s "$QUILLARK_TEST_CHILD" || fail "the stand-in child did not start"
  CHILD=$(cat "$QUILLARK_TEST_CHILD")
  kill "-$sig" "$APP"
  rc=0
  wait_for 20 sh -c "! kill -0 $APP 2>/dev/null" || fail "SIG$sig did not end the program"
  wait "$APP" || rc=$?
  [ "$rc" -eq 0 ] || fail "after SIG$sig the program ended with $rc"
  wait_for 5 sh -c "! kill -0 $CHILD 2>/dev/null" || fail "the grandchild outlived the program after SIG$sig"
done
unset QUILLARK_TEST_QUICK
echo "shell window: all checks passed"
