#!/usr/bin/env bash
# The desktop services end to end: the real shell under Xvfb, driven by the sample
# engine's request script, checked with programs we did not write (xdotool, xclip,
# ImageMagick's import, a second X client that grabs keys first).
source "$(dirname "$0")/lib/env.sh"
if [ -z "${DISPLAY:-}" ]; then
  rm -rf "$WORK"
  exec bash "$ROOT/tests/e2e/lib/under_x.sh" 800x600x24 bash "$0" "$@"
fi

export DRAVIK_RUNTIME_PACKS=$BUILD/packs DRAVIK_RUNTIME_DIR=$WORK/runtime
LOG=$WORK/engine.log
mkfifo "$WORK/script"
: >"$LOG"
export DRAVIK_ENGINE_SCRIPT=$WORK/script DRAVIK_ENGINE_LOG=$LOG
"$BUILD/dravik" >"$WORK/out.log" 2>&1 &
pid=$!
exec 3<>"$WORK/script"  # the engine reads its requests from here (read-write: opening never blocks)
finish() { cp "$WORK/out.log" "$ARTIFACTS/desktop-services.log" 2>/dev/null || true; }
trap 'finish; cleanup' EXIT

resp_count() { grep -c '"t":"resp"' "$LOG" || true; }
# Sends a request; `answer` waits for its reply, found by id: the n-th line of the script
# is the engine's request 1000000 + n.
# The count lives in a file: requests are often sent from inside $(...).
echo 0 >"$WORK/asked"
ask() {
  echo $(($(cat "$WORK/asked") + 1)) >"$WORK/asked"
  printf '{"method":"%s","params":%s}\n' "$1" "${2:-{\}}" >&3
}
answer() {
  local deadline=$((SECONDS + 60)) id=$((1000000 + $(cat "$WORK/asked"))) line
  while :; do
    line=$(grep "\"id\":$id," "$LOG" | grep '"t":"resp"' | head -1) || line=
    [ -z "$line" ] || break
    kill -0 $pid 2>/dev/null || fail "the shell ended: $(cat "$WORK/out.log")"
    [ $SECONDS -lt $deadline ] || fail "no reply to request $id: $(cat "$WORK/out.log")"
    sleep 0.05
  done
  printf '%s\n' "$line"
}
call() { ask "$1" "${2:-{\}}"; answer; }
# The reply's result (or its error) as compact JSON.
result() { python3 -c 'import json,sys; f=json.loads(sys.argv[1]); print(json.dumps(f["result"] if f["ok"] else {"err": f["err"]}, ensure_ascii=False, separators=(",",":")))' "$1"; }
expect() { [ "$2" = "$3" ] || fail "$1: got $2, want $3"; }
gsc_frames() { grep '"id":"gsc"' "$LOG" | python3 -c 'import json,sys; print(" ".join(json.loads(l)["event"]+":"+json.loads(l)["args"][0] for l in sys.stdin))'; }
wait_gsc() {  # waits until the gsc frames read $1
  local deadline=$((SECONDS + 30))
  until [ "$(gsc_frames)" = "$1" ]; do
    [ $SECONDS -lt $deadline ] || fail "gsc frames: '$(gsc_frames)', want '$1'"
    sleep 0.05
  done
}

# The engine's own start-up requests (win.create, sidecar.hello) come first.
deadline=$((SECONDS + 240))
until [ "$(resp_count)" -ge 2 ]; do
  kill -0 $pid 2>/dev/null || fail "the shell ended: $(cat "$WORK/out.log")"
  [ $SECONDS -lt $deadline ] || fail "the engine did not start: $(cat "$WORK/out.log")"
  sleep 0.1
done

# ---- displays
d=$(result "$(call screen.displays)")
DISPLAYS=$d python3 - <<'PY' || fail "screen.displays: $d"
import json, os
d = json.loads(os.environ["DISPLAYS"])
assert len(d) == 1, d
m = d[0]
assert m["__isPrimary"] is True and m["bounds"] == {"x": 0, "y": 0, "width": 800, "height": 600}, m
assert m["size"] == {"width": 800, "height": 600} and m["scaleFactor"] == 1, m
assert m["workArea"] == {"x": 0, "y": 0, "width": 800, "height": 560}, m  # no window manager: the fallback
assert len(m) == 14 and m["id"] == m["label"], m
PY
xdotool mousemove 123 45
expect "screen.cursor" "$(result "$(call screen.cursor)")" '{"x":123.0,"y":45.0}'

# ---- clipboard, read back by xclip and written by it
clip_out() { xclip -selection clipboard -o 2>/dev/null; }
expect "write" "$(result "$(call clip.writeText '{"text":"hé😀"}')")" null
expect "xclip reads" "$(clip_out)" "hé😀"
expect "read back" "$(result "$(call clip.readText)")" '"hé😀"'
printf 'a\0b' | xclip -selection clipboard -i
expect "read at NUL" "$(result "$(call clip.readText)")" '"a"'
NOT_AVAILABLE='{"err":"The clipboard contents were not available in the requested format or the clipboard is empty."}'
printf '\x89PNG\r\n\x1a\n' | xclip -selection clipboard -t image/png -i
expect "image only" "$(result "$(call clip.readText)")" "$NOT_AVAILABLE"
printf 'ok\xff\xfe' | xclip -selection clipboard -t UTF8_STRING -i
expect "not UTF-8" "$(result "$(call clip.readText)")" \
  '{"err":"The image or the text that was about the be transferred to/from the clipboard could not be converted to the appropriate format."}'
expect "clear" "$(result "$(call clip.clear)")" null
expect "after clear" "$(result "$(call clip.readText)")" "$NOT_AVAILABLE"
clip_out && fail "xclip still reads text after clear"
expect "empty write" "$(result "$(call clip.writeText '{"text":7}')")" null
expect "empty read" "$(result "$(call clip.readText)")" '""'

# ---- global shortcuts
expect "register" "$(result "$(call gsc.register '{"accelerator":"Ctrl+Shift+K"}')")" '"ok"'
expect "twice" "$(result "$(call gsc.register '{"accelerator":"Ctrl+Shift+K"}')")" '"ok"'
xdotool key ctrl+shift+k
wait_gsc "triggered:Ctrl+Shift+K released:Ctrl+Shift+K"
xdotool key Num_Lock
xdotool key ctrl+shift+k
xdotool key Num_Lock
wait_gsc "triggered:Ctrl+Shift+K released:Ctrl+Shift+K triggered:Ctrl+Shift+K released:Ctrl+Shift+K"
# Held down with the server's key repeat on: still one press.
xset r on
xdotool keydown ctrl+shift+k
sleep 1.2
xdotool keyup k shift ctrl
xset r off
wait_gsc "triggered:Ctrl+Shift+K released:Ctrl+Shift+K triggered:Ctrl+Shift+K released:Ctrl+Shift+K triggered:Ctrl+Shift+K released:Ctrl+Shift+K"
expect "no key" "$(result "$(call gsc.register '{"accelerator":"Ctrl+"}')")" '"accelerator 无法解析"'
grep -q '^\[gsc\] 无法解析 accelerator: Ctrl+$' "$WORK/out.log" || fail "no parse-failure line"
# Another client holds Ctrl+Alt+J first: the refusal receipt.
python3 "$ROOT/tests/e2e/lib/grab_keys.py" j 0xC >"$WORK/grab.out" &
grabber=$!
wait_line "$WORK/grab.out" '^grabbed$' 30 || fail "the helper did not grab"
r=$(result "$(call gsc.register '{"accelerator":"Ctrl+Alt+J"}')")
case $r in '"native 注册被拒: '*'（多半被其他程序占用）"') ;; *) fail "refusal receipt: $r" ;; esac
kill $grabber
# Unregistered: its key sends nothing (the next frame is another combination's).
call gsc.unregister '{"accelerator":"Ctrl+Shift+K"}' >/dev/null
expect "F7" "$(result "$(call gsc.register '{"accelerator":"F7"}')")" '"ok"'
before=$(gsc_frames)
xdotool key ctrl+shift+k
xdotool key F7
wait_gsc "$before triggered:F7 released:F7"

# ---- dialogs: found by their titles, answered with the keyboard
focus_dialog() {  # the window titled $1, focused
  local id
  id=$(xdotool search --sync --name "^$1\$" | head -1)
  timeout 10 xdotool windowfocus --sync "$id" || xdotool windowfocus "$id"
}
ask dialog.msg '{"title":"Three","message":"m","buttons":["a","b","c"],"cancelId":2}'
focus_dialog Three
xdotool key alt+n
expect "No" "$(result "$(answer)")" '{"checkboxChecked":false,"response":1}'
ask dialog.msg '{"title":"Two","buttons":["a","b"],"cancelId":1}'
focus_dialog Two
xdotool key Escape
expect "Escape" "$(result "$(answer)")" '{"checkboxChecked":false,"response":1}'
mkdir -p "$WORK/files" && echo x >"$WORK/files/pick.txt"
ask dialog.open "{\"title\":\"Open one\",\"defaultPath\":\"$WORK/files\"}"
focus_dialog "Open one"
xdotool type --delay 30 "$WORK/files/pick.txt"
xdotool key Return
expect "open" "$(result "$(answer)")" "{\"canceled\":false,\"filePath\":\"$WORK/files/pick.txt\",\"filePaths\":[\"$WORK/files/pick.txt\"]}"
ask dialog.open '{"title":"Open none"}'
focus_dialog "Open none"
xdotool key Escape
expect "open cancelled" "$(result "$(answer)")" '{"canceled":true,"filePath":"","filePaths":[]}'
ask dialog.save "{\"title\":\"Save it\",\"defaultPath\":\"$WORK/files/out\",\"filters\":[{\"name\":\"PNG\",\"extensions\":[\"png\"]}]}"
focus_dialog "Save it"
xdotool key Return
expect "save" "$(result "$(answer)")" "{\"canceled\":false,\"filePath\":\"$WORK/files/out.png\"}"

# ---- screen capture: a window with a known pattern, compared with ImageMagick's view
convert -size 40x30 xc:'#ff0000' xc:'#0000ff' +append \( -size 40x30 xc:'#00ff00' xc:'#ffffff' +append \) -append \
  "$WORK/pattern.png"
display -geometry +100+80 -borderwidth 0 "$WORK/pattern.png" &
deadline=$((SECONDS + 30))
until [ "$(import -window root -crop 1x1+110+90 -depth 8 txt:- 2>/dev/null | grep -o '#FF0000')" = "#FF0000" ]; do
  [ $SECONDS -lt $deadline ] || fail "the pattern window did not show"
  sleep 0.1
done
call screen.capture >"$WORK/capture.json"
import -window root "$WORK/root.png"
python3 - "$WORK/capture.json" "$WORK/root.png" "$ROOT/tests/e2e/lib" <<'PY' || fail "capture"
import base64, json, subprocess, sys
sys.path.insert(0, sys.argv[3])
from png_rgba import decode, pixel
f = json.load(open(sys.argv[1]))
assert f["ok"], f
shots = f["result"]
assert len(shots) == 1 and sorted(shots[0]) == ["height", "png", "width"], shots
s = shots[0]
png = base64.b64decode(s["png"], validate=True)
w, h, rows = decode(png)
assert (w, h) == (s["width"], s["height"]) == (800, 600), (w, h)
assert all(rows[y][x * 4 + 3] == 255 for y in range(0, h, 37) for x in range(w)), "not opaque"
want = {(110, 90): (255, 0, 0, 255), (150, 90): (0, 0, 255, 255), (110, 120): (0, 255, 0, 255), (150, 120): (255, 255, 255, 255)}
for (x, y), px in want.items():
    assert pixel(rows, x, y) == px, ((x, y), pixel(rows, x, y))
# ImageMagick's own capture shows the same pixels over the pattern and around it.
raw = subprocess.run(["convert", sys.argv[2], "-crop", "100x80+90+70", "-depth", "8", "rgba:-"], check=True,
                     capture_output=True).stdout
for y in range(80):
    for x in range(100):
        assert raw[(y * 100 + x) * 4:(y * 100 + x) * 4 + 3] == bytes(pixel(rows, 90 + x, 70 + y)[:3]), (x, y)
PY
echo "ok: displays, clipboard, shortcuts and capture"
