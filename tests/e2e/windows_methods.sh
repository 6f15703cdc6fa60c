#!/usr/bin/env bash
# The engine's window and tab methods against the real shell (bare Xvfb, so the window's
# outer geometry is its X geometry): bounds round trip agreeing with xdotool, title,
# hide/show frames, the frame strip, bounds reports; tabs (eval, evalAsync, URL, bounds,
# closing twice); the navigation policy of the main window (outside https to the desktop's
# handler, file: refused, the runs view loads); permissions granted to main and the
# engine's windows only; F5 does not reload.
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

# The desktop's URL handler: a stand-in that records what it was asked to open.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$WORK/opened.txt"
EOF
chmod +x "$WORK/bin/xdg-open"
export PATH=$WORK/bin:$PATH
start_rig_shell windows-methods

expect() { # method params expected-result
  req "$1" "$2" || fail "no answer to $1 $2"
  local got
  got=$(resp_result)
  [ "$got" = "$3" ] || fail "$1 $2: got $got, want $3"
}
# win.evalAsync of code ($2) in window $1; the result in $EVAL. Not in $(...): the
# requests are numbered in this shell.
evaluate() {
  req win.evalAsync "$(python3 -c 'import json,sys; print(json.dumps({"label":sys.argv[1],"code":sys.argv[2],"timeoutMs":10000}))' "$1" "$2")"
  EVAL=$(resp_result)
}

req win.create '{"title":"e2e-w1","width":400,"height":300,"x":50,"y":60}' 240 || fail "no answer: $(cat "$WORK/out.log")"
[[ $RESP == *'"label":"w1"'* ]] || fail "win.create: $RESP"
wid=$(visible_windows '^e2e-w1$' 60 | head -n 1) || fail "w1 never showed"

# Bounds round trip: the engine's numbers, the X server's and the shell's reading agree.
expect win.method '{"label":"w1","method":"setBounds","bounds":{"x":100,"y":120,"width":500,"height":350}}' null
geometry_is() { xdotool getwindowgeometry "$wid" | tr '\n' ' ' | grep -q "Position: 100,120 .*Geometry: 500x350"; }
wait_until 30 geometry_is || fail "X geometry: $(xdotool getwindowgeometry "$wid")"
expect win.method '{"label":"w1","method":"getBounds"}' '{"height":350.0,"width":500.0,"x":100.0,"y":120.0}'
expect win.method '{"label":"w1","method":"getSize"}' '[500.0,350.0]'
wait_line "$FRAMES" '"event":"bounds","label":"w1"' 30 || fail "no bounds report"
grep '"event":"bounds","label":"w1"' "$FRAMES" | tail -n 1 | grep -q '"bounds":{"height":350.0,"width":500.0,"x":100.0,"y":120.0}' ||
  fail "last bounds report: $(grep '"bounds"' "$FRAMES" | tail -n 1)"
# A huge size from the engine is clamped (the sample engine cannot send a non-finite one).
expect win.method '{"label":"w1","method":"setSize","width":1e9,"height":200}' null
expect win.method '{"label":"w1","method":"setSize","width":500,"height":350}' null

# Title.
expect win.method '{"label":"w1","method":"setTitle","title":"renamed w1"}' null
wait_until 10 bash -c "[ \"\$(xdotool getwindowname $wid)\" = 'renamed w1' ]" || fail "title: $(xdotool getwindowname "$wid")"
expect win.method '{"label":"w1","method":"getTitle"}' '"renamed w1"'

# Hide and show, each with its frame.
expect win.method '{"label":"w1","method":"hide"}' null
wait_line "$FRAMES" '"event":"hidden","label":"w1"' 10 || fail "no hidden frame"
expect win.method '{"label":"w1","method":"isVisible"}' false
expect win.method '{"label":"w1","method":"show"}' null
wait_line "$FRAMES" '"event":"shown","label":"w1"' 10 || fail "no shown frame"
expect win.method '{"label":"w1","method":"isVisible"}' true
expect win.method '{"label":"nowhere","method":"show"}' 'ERR:window_not_found'
expect win.method '{"label":"w1","method":"setMovable"}' 'ERR:setMovable is unavailable on this shell'

# The frame strip: no decorations for the window manager, one log line for two requests.
expect win.method '{"label":"w1","method":"suppressNcChrome"}' null
expect win.method '{"label":"w1","method":"suppressNcChrome"}' null
expect win.method '{"label":"w1","method":"setBounds","bounds":{"x":100,"y":120}}' null
motif() { xprop -id "$wid" _MOTIF_WM_HINTS | grep -q '= 0x2, 0x[0-9a-f]*, 0x0'; }
wait_until 10 motif || fail "_MOTIF_WM_HINTS: $(xprop -id "$wid" _MOTIF_WM_HINTS)"
[ "$(grep -c '^\[ncstrip\] 子类化 w1 hwnd=0x' "$WORK/out.log")" -eq 1 ] || fail "ncstrip lines: $(grep ncstrip "$WORK/out.log")"

# Tabs.
req webview.create '{"parent":"w1","label":"docs","bounds":{"x":10,"y":20,"width":200,"height":100}}'
[[ $RESP == *'"label":"docs--w1"'* ]] || fail "webview.create: $RESP"
expect webview.method '{"label":"docs","method":"eval","code":"1 + 2"}' 3
expect webview.method '{"label":"docs--w1","method":"evalAsync","code":"new Promise((r) => setTimeout(() => r({seven: 7}), 10))"}' '{"seven":7}'
expect webview.method '{"label":"docs","method":"getUrl"}' '"about:blank"'
expect webview.method '{"label":"docs","method":"setBounds","bounds":{"x":5,"y":6,"width":120,"height":80}}' null
expect webview.method '{"label":"docs","method":"getBounds"}' '{"height":80.0,"width":120.0,"x":5.0,"y":6.0}'
expect webview.method '{"label":"docs","method":"focusView"}' null
expect webview.method '{"label":"docs","method":"close"}' null
expect webview.method '{"label":"docs","method":"close"}' 'ERR:webview_not_found'
[ "$(grep -c '"event":"closed","label":"docs--w1"' "$FRAMES")" -eq 1 ] || fail "closed frames: $(grep closed "$FRAMES")"

# Navigation of the main window.
evaluate main 'location.protocol'
[ "$EVAL" = '"mirel:"' ] || fail "main is not on the app scheme: $EVAL"
evaluate main "location.href = 'https://example.com/outside'; 1"
wait_until 30 grep -qx 'https://example.com/outside' "$WORK/opened.txt" || fail "the outside address did not reach the handler"
evaluate main "location.href = 'file:///etc/hostname'; 1"
evaluate main "location.href = 'mirel://localhost/runs.html'; 1"
runs_view() {
  evaluate main 'location.pathname + document.readyState'
  [ "$EVAL" = '"/runs.htmlcomplete"' ]
}
wait_until 60 runs_view || fail "the runs view did not load: $EVAL"
[ "$(grep -c . "$WORK/opened.txt")" -eq 1 ] || fail "opened: $(cat "$WORK/opened.txt")"

# Permissions: main and the engine's window are granted, a tab is not.
evaluate main 'Notification.requestPermission()'
[ "$EVAL" = '"granted"' ] || fail "main: $RESP"
evaluate w1 'Notification.requestPermission()'
[ "$EVAL" = '"granted"' ] || fail "w1: $RESP"
req webview.create '{"parent":"w1","label":"perm"}'
perm=$(python3 -c 'import json; print(json.dumps({"label":"perm","method":"evalAsync","code":"typeof Notification === \"undefined\" ? \"denied\" : Notification.requestPermission()","timeoutMs":10000}))')
req webview.method "$perm"
[ "$(resp_result)" = '"denied"' ] || fail "a tab was granted: $RESP"

# F5 in the main window does not reload its page.
evaluate main "window.__f5probe = 1"
expect win.method '{"label":"main","method":"show"}' null
mwid=$(visible_windows '^dravik$' 30 | head -n 1) || fail "main not visible"
xdotool windowactivate --sync "$mwid" 2>/dev/null || xdotool windowfocus --sync "$mwid"
xdotool key --window "$mwid" F5
evaluate main "1"  # an evaluation after the key: a reload would have run by now
evaluate main 'window.__f5probe || 0'
[ "$EVAL" = 1 ] || fail "F5 reloaded the main page"

send_req app.quit
wait_gone $pid 120 || fail "the shell did not end after app.quit"
echo "ok: window and tab methods, navigation, permissions and F5 as the engine and the user see them"
