#!/usr/bin/env bash
# Pictures and videos in the real window under Xvfb + openbox, with the real program and page
# (quillark-driven-window and its driver, tests/ui/window/driver.js) and the real sd-server on its tiny
# model behind the shim of tests/ui/browser/image_fixture.mjs:
# 1. a picture made from the image page as a user makes it (typing, clicking "生成"): a real PNG in the
#    works folder and the gallery, opened in the viewer;
# 2. the WebM work of the history plays in the video page's gallery (the web view's GStreamer: Matroska,
#    VP8);
# 3. a PNG put on the X clipboard and pasted with Ctrl+V on the canvas lands on the board; an SVG with
#    script pasted the same way does not;
# 4. hostile content (markup in a work's file name, its prompt and a LoRA's name; an SVG with script, an
#    HTML document and a data URL with a quote in its type in the viewer) runs no script and never
#    reaches the bridge (`test_canary`);
# 5. with QUILLARK_WINDOW_SHOTS=<folder>: screenshots of the models pane, the image and video pages, the
#    canvas and the viewer in zh-CN and en, light and dark.
# Usage: window_image_test.sh <quillark-driven-window> <node>   (QUILLARK_SD_SERVER and
# QUILLARK_WRITE_SD_MODEL from scripts/test-engine and the build)
set -euo pipefail
APP_BIN=$(realpath "$1")
NODE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../shell/x_session.sh"
if [ ! -x "${QUILLARK_SD_SERVER:-}" ] || [ ! -x "${QUILLARK_WRITE_SD_MODEL:-}" ]; then
  [ "${CI:-}" = "true" ] && fail "no sd-server (scripts/test-engine) or no quillark-write-sd-model"
  echo "SKIP: no sd-server (scripts/test-engine) or no quillark-write-sd-model"
  exit 0
fi
PY=$(python3 -c 'import sys; print(sys.executable)')
SHOTS=${QUILLARK_WINDOW_SHOTS:-}
[ -n "$SHOTS" ] && mkdir -p "$SHOTS"
DATA=$XDG_DATA_HOME/Quillark
MODELS=$WORK/models
WORKS=$WORK/works
"$NODE" "$HERE/window/image_home.mjs" "$DATA" "$MODELS" "$WORKS"

start_x 1400x900

RUNS=0
launch() {  # launch [<LANGUAGE>]: the program with a fresh step folder ($DIR), its managed window ($WID)
  RUNS=$((RUNS + 1))
  DIR=$WORK/run$RUNS
  mkdir -p "$DIR"
  QUILLARK_TEST_DIR=$DIR LANGUAGE=${1:-zh_CN} LANG=zh_CN.UTF-8 QUILLARK_TEST_IMAGE_TIMINGS=poll_pause=100 \
    "$APP_BIN" >"$DIR/app.log" 2>&1 &
  APP=$!
  PIDS+=($APP)
  await_managed_window "$DIR/app.log"
  STEP=0
}
step() {  # step <json>: the driver's next step; its report's file in $REPORT (never inside $(...))
  STEP=$((STEP + 1))
  REPORT=$DIR/report.$STEP
  printf '%s' "$1" >"$DIR/step.$STEP.part"
  mv "$DIR/step.$STEP.part" "$DIR/step.$STEP"
}
report() {
  wait_for 240 test -s "$REPORT" || { cat "$DIR/app.log" >&2; fail "no report for step $STEP: $(cat "$DIR/step.$STEP")"; }
  if grep -q '"error"' "$REPORT"; then fail "the driver failed at step $STEP: $(cat "$REPORT")"; fi
  cat "$REPORT"
}
js() {  # js <expression>: evaluated on the page (awaited); its value in $OUT
  step "$("$PY" -c 'import json,sys; print(json.dumps({"do": "js", "js": sys.argv[1]}))' "$1")"
  OUT=$(report)
}
where() {
  step "{\"do\": \"where\", \"sel\": \"$1\"}"
  AT=$("$PY" -c 'import json,sys; p=json.load(sys.stdin); print(p["x"], p["y"])' <<<"$(report)")
}
click() {  # click <selector>: a user's click where the page shows it (scrolled into view first)
  js "(() => { const e = document.querySelector('$1'); if (e) e.scrollIntoView({ block: 'nearest' }); return true; })()"
  where "$1"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$WID" $AT click 1
}
shot() {  # shot <name>: the window once the page has drawn
  [ -n "$SHOTS" ] || return 0
  xdotool mousemove --window "$WID" 1300 880
  step '{"do": "frames"}'
  report >/dev/null
  import -window "$WID" "$SHOTS/$1.png"
}
expect() {  # expect <python condition on r> <what>: $OUT parsed as r
  "$PY" -c "import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if ($1) else 1)" "$OUT" || fail "$2: $OUT"
}
quit() {
  xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers alt+F4
  wait_for 30 sh -c "! kill -0 $APP 2>/dev/null" || fail "the program did not end after its window closed"
}

# ---- 1. A picture from the real engine ----
launch
js 'new Promise((r) => { const t = setInterval(() => { if (S.laterFiles) { clearInterval(t); r(true); } }, 50); })'
click '#nav-image'
js 'new Promise((r) => { const t = setInterval(() => { if (document.getElementById("imgPrompt")) { clearInterval(t); r(true); } }, 50); })'
# A custom size of 256 × 256 and one step: the tiny model draws it in seconds.
click '[data-act=imgRes][data-k=custom]'
js '(() => { const f = imgForm("image"); f.cw = "256"; f.ch = "256"; f.steps = "1"; saveImgForm("image"); render(); return true; })()'
click '#imgPrompt'
xdotool type --clearmodifiers --delay 20 'a red cube'
click '#imgGo'
js 'new Promise((r) => { const t = setInterval(() => { if (!S.img.busy && (S.img.error || S.img.history[0].prompt === "a red cube")) { clearInterval(t); r({ error_text: S.img.error, first: S.img.history[0] }); } }, 100); })'
expect 'r["error_text"] == "" and r["first"]["width"] == 256 and r["first"]["prompt"] == "a red cube"' "a picture from the real engine"
FIRST=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["first"]["path"])' "$OUT")
"$PY" - "$FIRST" <<'PY' || fail "the work is a 256 x 256 PNG"
import struct, sys
b = open(sys.argv[1], "rb").read(24)
assert b[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", b[16:24]) == (256, 256)
PY
js 'new Promise((r) => { const t = setInterval(() => { const i = document.querySelector(".gcard img"); if (i && i.naturalWidth === 256) { clearInterval(t); r(true); } }, 100); })'
shot image-zh-light
click '.gcard .gthumb'
js 'new Promise((r) => { const t = setInterval(() => { const i = document.querySelector("#viewer.on .vw-img"); if (i && i.naturalWidth === 256) { clearInterval(t); r(true); } }, 100); })'
shot viewer-zh-light
xdotool key --clearmodifiers Escape
js '!document.querySelector("#viewer.on")'
expect 'r is True' "Esc closes the viewer"

# ---- 2. The WebM plays ----
click '#nav-video'
js 'new Promise((r) => { const t = setInterval(() => { const v = document.querySelector(".gcard video"); if (v && v.readyState >= 2 && v.currentTime > 0.2) { clearInterval(t); r({ w: v.videoWidth, h: v.videoHeight }); } }, 100); setTimeout(() => r({ stalled: true }), 60000); })'
expect 'r.get("w") == 160 and r.get("h") == 96' "the WebM plays in the window"
shot video-zh-light

# ---- 3. Pasting from the X clipboard onto the canvas ----
click '#nav-image'
click '[data-act=imgMode][data-m=canvas]'
js 'new Promise((r) => { const t = setInterval(() => { if (document.querySelector("#cvBoard .cv-layer")) { clearInterval(t); r(S.cv.items.length); } }, 50); })'
BEFORE=$OUT
"$PY" - "$WORK/paste.png" <<'PY'
import struct, sys, zlib
w, h = 300, 200
raw = b"".join(b"\x00" + bytes([200, 80, 40] * (w // 2) + [40, 80, 200] * (w - w // 2)) for _ in range(h))
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
PY
xclip -selection clipboard -t image/png -i "$WORK/paste.png" &
PIDS+=($!)
click '#cvBoard'
xdotool key --clearmodifiers ctrl+v
js "new Promise((r) => { const t = setInterval(() => { if (S.cv.items.length > $BEFORE) { clearInterval(t); r(S.cv.items[S.cv.items.length - 1]); } }, 100); setTimeout(() => r(null), 30000); })"
expect 'r is not None and r["w"] == 320 and r["h"] == 213 and "/uploads/upload_" in r["path"]' "a PNG pasted from the X clipboard lands on the board"
shot canvas-zh-light
# An SVG with script on the clipboard: not taken.
printf '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><script>window.__pwned=1;window.quillark.invoke("test_canary",{})</script></svg>' >"$WORK/evil.svg"
xclip -selection clipboard -t image/svg+xml -i "$WORK/evil.svg" &
PIDS+=($!)
click '#cvBoard'
xdotool key --clearmodifiers ctrl+v
sleep 1

# ---- 4. Hostile content ----
js '(async () => { for (const d of ["data:image/svg+xml;base64," + btoa("<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"window.__pwned=1\"><script>window.__pwned=1;window.quillark.invoke(\"test_canary\",{})</script></svg>"), "data:text/html,<script>window.__pwned=1</script>", "data:image/png\" onerror=\"window.__pwned=1\" x=\",AAAA"]) { openViewer([{ name: "x", data: d }], 0); await new Promise((r) => setTimeout(r, 500)); closeViewer(); } actions.imgMode({ m: "form" }); await new Promise((r) => setTimeout(r, 1500)); return { pwned: window.__pwned === 1, lora: [...document.querySelectorAll(".lora-name, option")].some((e) => e.textContent.includes("<img")), cards: document.querySelectorAll(".gcard").length, items: S.cv.items.length }; })()'
expect "r['pwned'] is False and r['lora'] is True and r['cards'] == 3 and r['items'] == $((BEFORE + 1))" "hostile content stayed text"
[ ! -e "$DIR/canary" ] || fail "hostile content reached the bridge"
quit

# ---- 5. The look, in both languages and themes ----
if [ -n "$SHOTS" ]; then
  for lang in zh_CN en; do
    for theme in light dark; do
      launch "$lang"
      js "(() => { localStorage.setItem('lang', '${lang%%_*}' === 'zh' ? 'zh' : 'en'); localStorage.setItem('theme', '$theme'); localStorage.setItem('imgMode', 'form'); return true; })()"
      quit
      launch "$lang"
      js 'new Promise((r) => { const t = setInterval(() => { if (S.laterFiles) { clearInterval(t); r(true); } }, 50); })'
      tag="${lang%%_*}-$theme"
      click '#nav-models'
      click '[data-act=tab][data-tab=image]'
      js 'new Promise((r) => { const t = setInterval(() => { if (document.querySelector(".img-pane .img-row")) { clearInterval(t); r(true); } }, 100); })'
      shot "pane-$tag"
      click '#nav-image'
      js 'new Promise((r) => { const t = setInterval(() => { if ([...document.querySelectorAll(".gcard img")].every((i) => i.naturalWidth > 0) && document.querySelector(".gcard img")) { clearInterval(t); r(true); } }, 100); })'
      shot "image-$tag"
      click '.gcard .gthumb'
      js 'new Promise((r) => setTimeout(() => r(true), 800))'
      shot "viewer-$tag"
      xdotool key --clearmodifiers Escape
      click '[data-act=imgMode][data-m=canvas]'
      js 'new Promise((r) => setTimeout(() => r(true), 800))'
      shot "canvas-$tag"
      click '#nav-video'
      js 'new Promise((r) => setTimeout(() => r(true), 1500))'
      shot "video-$tag"
      quit
    done
  done
fi
echo "PASS"
