#!/usr/bin/env bash
# The tray end to end, on a session bus of its own with a small StatusNotifierWatcher that
# plays the host (tests/peers/sni_host.py) and openbox as the window manager; the sample
# engine drives the shell through its request script. Checked: the tray menu waits for
# the icon; tray.create registers an item whose IconPixmap is the PNG's size and whose
# left click is no menu; setToolTip signals; the menu's layout and a click on its
# submenu's child; Activate → "click", two at once → "double-click". Then close to the
# tray: with a host the main window hides and comes back; without one it is minimised; a
# new watcher gets the icon again; with closeBehavior "quit" it closes and the engine's
# app.quit ends the shell. A context menu is chosen with the keyboard.
[ -n "${DRAVIK_E2E_BUS:-}" ] || exec env DRAVIK_E2E_BUS=1 dbus-run-session -- bash "$0" "$@"
E2E_WM=openbox
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"
# No accessibility bus is started on the private session bus.
export NO_AT_BRIDGE=1

mkfifo "$WORK/sni.in"
exec 8<>"$WORK/sni.in"
/usr/bin/python3 "$ROOT/tests/peers/sni_host.py" <"$WORK/sni.in" >"$WORK/sni.log" 2>&1 &
sni_pid=$!
wait_line "$WORK/sni.log" '"ready"' 60 || fail "the watcher did not start: $(cat "$WORK/sni.log")"
sni() { echo "$1" >&8; }
# Waits for the watcher's answer matching $1 and prints its last such line.
sni_line() {
  wait_line "$WORK/sni.log" "$1" 60 || fail "watcher: no '$1': $(cat "$WORK/sni.log")"
  grep -E "$1" "$WORK/sni.log" | tail -n 1
}

python3 - "$WORK/icon.png" <<'PY'
import struct, sys, zlib
w, h = 20, 12
raw = b"".join(b"\0" + bytes([200, 40, 40, 255]) * w for _ in range(h))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY

start_rig_shell dbus-tray

tmpl='[{"idx":1,"label":"Open_it"},{"type":"separator"},{"idx":2,"type":"submenu","label":"More","submenu":[{"idx":5,"label":"Child"}]}]'
req menu.sync "{\"menuId\":4,\"kind\":\"tray\",\"template\":$tmpl}" 240 || fail "no answer to menu.sync: $(cat "$WORK/out.log")"
[[ $RESP == *'"err":"托盘尚未创建,菜单未应用"'* ]] || fail "menu.sync before tray.create: $RESP"

req tray.create "{\"icon\":\"$WORK/icon.png\"}" || fail "no answer to tray.create"
[[ $RESP == *'"result":{"ok":true}'* ]] || fail "tray.create: $RESP"
sni_line '"registered": ":[0-9.]+/org/dravik/StatusNotifierItem/1"' >/dev/null
sni pixmap
[ "$(sni_line '"pixmap"')" = '{"pixmap": [[20, 12, 960]]}' ] || fail "pixmap: $(sni_line '"pixmap"')"
sni props
props=$(sni_line '"props"')
[[ $props == *'"ItemIsMenu": false'* && $props == *'"Id": "dravik-tray"'* && $props == *'"Title": "dravik"'* ]] ||
  fail "props: $props"

req tray.setToolTip '{"tip":"忙碌"}' || fail "no answer to setToolTip"
sni_line '"signal": "NewToolTip"' >/dev/null
sni tooltip
[ "$(sni_line '"tooltip"')" = '{"tooltip": ["", "\u5fd9\u788c", ""]}' ] || fail "tooltip: $(sni_line '"tooltip"')"

req menu.sync "{\"menuId\":4,\"kind\":\"tray\",\"template\":$tmpl}" || fail "no answer to menu.sync"
[[ $RESP == *'"result":{"ok":true}'* ]] || fail "menu.sync: $RESP"
grep -q '^\[menu\] 托盘菜单已挂载(3 项)$' "$WORK/out.log" || fail "no mount line"
sni layout
LAYOUT=$(sni_line '"layout"') python3 - <<'PY' || fail "layout: $(sni_line '"layout"')"
import json, os
items = json.loads(os.environ["LAYOUT"])["layout"]
assert [i["label"] for i in items] == ["Open__it", "", "More"], items
assert items[1]["type"] == "separator", items
assert items[2]["submenu"] and [c["label"] for c in items[2]["children"]] == ["Child"], items
PY
sni "click Child"
wait_line "$FRAMES" '^\{"args":\[2,5\],"event":"click","id":"menu:4","t":"cb"\}$' 60 || fail "no menu click frame: $(cat "$FRAMES")"

sni activate
wait_line "$FRAMES" '"event":"click","id":"tray"' 60 || fail "no tray click: $(cat "$FRAMES")"
sni activate2
wait_line "$FRAMES" '"event":"double-click","id":"tray"' 60 || fail "no double click: $(cat "$FRAMES")"
[ "$(grep -c '"event":"click","id":"tray"' "$FRAMES")" -eq 3 ] || fail "clicks: $(cat "$FRAMES")"
[ "$(grep -c '"event":"double-click","id":"tray"' "$FRAMES")" -eq 1 ] || fail "double clicks: $(cat "$FRAMES")"

# ---- close to the tray
main=$(visible_windows '^dravik$' 120 | head -n 1) || fail "the main window never showed"
managed() { xprop -id "$main" _NET_FRAME_EXTENTS | grep -q ' = '; }
wait_until 60 managed || fail "openbox does not manage the main window"
# A context menu over the main window at the pointer, chosen with the keyboard.
eval "$(xdotool getwindowgeometry --shell "$main")"
xdotool mousemove $((X + 200)) $((Y + 150))
req menu.popup '{"menuId":9,"label":"main","template":[{"idx":3,"label":"A"},{"idx":4,"label":"B"}]}' ||
  fail "no answer to menu.popup"
[[ $RESP == *'"result":{"ok":true}'* ]] || fail "menu.popup: $RESP"
xdotool key Down Down Return
wait_line "$FRAMES" '^\{"args":\[4\],"event":"click","id":"menu:9","t":"cb"\}$' 60 || fail "no popup click: $(cat "$FRAMES")"
hidden_state() { xprop -id "$main" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
viewable() { xwininfo -id "$main" | grep -q 'IsViewable'; }

"$ROOT/tests/e2e/lib/wm_delete" "$main" || fail "wm_delete failed"
wait_line "$WORK/out.log" '^\[main\] 主窗关闭请求 → 隐藏到托盘$' 60 || fail "not hidden to the tray: $(cat "$WORK/out.log")"
wait_until 30 bash -c "! xwininfo -id $main | grep -q IsViewable" || fail "the main window is still on screen"
kill -0 $pid || fail "the shell ended"
sni activate
wait_until 60 test "$(grep -c '"event":"click","id":"tray"' "$FRAMES")" -eq 4 || fail "no click after hiding"
# The engine answers the click by showing its window again.
req win.method '{"label":"main","method":"show"}' || fail "no answer to show"
wait_until 30 viewable || fail "the main window did not come back"

sni "host off"
sni_line '"host": false' >/dev/null
# The shell asks the watcher again on its signal; a close request then only minimises.
closes=0
until grep -q '^\[main\] 主窗关闭请求 → 无托盘图标,最小化$' "$WORK/out.log"; do
  [ $closes -lt 100 ] || fail "never minimised without a host: $(cat "$WORK/out.log")"
  closes=$((closes + 1))
  "$ROOT/tests/e2e/lib/wm_delete" "$main" || fail "wm_delete failed"
  sleep 0.3
  if ! viewable; then req win.method '{"label":"main","method":"show"}' || fail "no answer to show"; fi
done
wait_until 30 hidden_state || fail "the main window is not minimised"

# The watcher goes and a new one comes (a panel restart): the icon registers again and,
# with a host, the main window hides to the tray once more.
kill $sni_pid
wait $sni_pid 2>/dev/null || true
/usr/bin/python3 "$ROOT/tests/peers/sni_host.py" <"$WORK/sni.in" >"$WORK/sni2.log" 2>&1 &
wait_line "$WORK/sni2.log" '"registered": ":[0-9.]+/org/dravik/StatusNotifierItem/1"' 60 ||
  fail "no registration with the new watcher: $(cat "$WORK/sni2.log")"
hides=1
until [ "$(grep -c '^\[main\] 主窗关闭请求 → 隐藏到托盘$' "$WORK/out.log")" -gt 1 ]; do
  [ $hides -lt 100 ] || fail "not hidden to the tray with the new watcher: $(cat "$WORK/out.log")"
  hides=$((hides + 1))
  "$ROOT/tests/e2e/lib/wm_delete" "$main" || fail "wm_delete failed"
  sleep 0.3
done
# Hidden while minimised: shown and raised (which also restores it).
req win.method '{"label":"main","method":"show"}' || fail "no answer to show"
req win.method '{"label":"main","method":"focus"}' || fail "no answer to focus"
wait_until 30 viewable || fail "the main window did not come back"

# closeBehavior "quit": the close goes through; the engine hears the last window go.
mkdir -p "$XDG_CONFIG_HOME/dravik"
echo '{"closeBehavior":"quit"}' >"$XDG_CONFIG_HOME/dravik/window-preferences.json"
"$ROOT/tests/e2e/lib/wm_delete" "$main" || fail "wm_delete failed"
wait_line "$FRAMES" '"event":"closed","label":"main"' 60 || fail "main did not close: $(cat "$FRAMES")"
req menu.popup '{"menuId":9,"template":[{"idx":3,"label":"A"}]}' || fail "no answer to menu.popup"
[[ $RESP == *'"err":"菜单弹出失败:无可用窗口"'* ]] || fail "menu.popup without windows: $RESP"
send_req app.quit
wait_gone $pid 120 || fail "the shell did not end after app.quit"
set +e; wait $pid; code=$?; set -e
[ $code -eq 0 ] || fail "exit code $code: $(cat "$WORK/out.log")"
echo "ok: tray icon, menu, clicks and close to tray over D-Bus"
