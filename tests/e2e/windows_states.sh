#!/usr/bin/env bash
# Window states under a real window manager (openbox; bare Xvfb ignores them): maximise,
# minimise and restore, full screen and always-on-top, as the engine asks for them, as
# the window manager records them (_NET_WM_STATE) and as the shell reads them back.
E2E_WM=openbox
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

start_rig_shell windows-states

method() { req win.method "{\"label\":\"w1\",\"method\":\"$1\"${2:+,$2}}" || fail "no answer to $1"; }
expect() { # method [extra members] expected
  method "$1" "$2"
  local got
  got=$(resp_result)
  [ "$got" = "$3" ] || fail "$1: got $got, want $3"
}
net_state() { xprop -id "$wid" _NET_WM_STATE; }
has_state() { net_state | grep -q "$1"; }
lacks_state() { ! net_state | grep -q "$1"; }
reads() { # method expected: polls the shell's reading (state events arrive asynchronously)
  method "$1"
  [ "$(resp_result)" = "$2" ]
}

req win.create '{"title":"e2e-states","width":400,"height":300}' 240 || fail "no answer: $(cat "$WORK/out.log")"
[[ $RESP == *'"label":"w1"'* ]] || fail "win.create: $RESP"
wid=$(visible_windows '^e2e-states$' 60 | head -n 1) || fail "w1 never showed"

expect maximize '' null
wait_until 30 has_state _NET_WM_STATE_MAXIMIZED_VERT || fail "not maximised: $(net_state)"
wait_until 30 reads isMaximized true || fail "isMaximized: $RESP"
wait_line "$FRAMES" '"maximized":true.*"event":"bounds","label":"w1"' 30 || fail "no bounds report of the maximised window"
expect unmaximize '' null
wait_until 30 lacks_state _NET_WM_STATE_MAXIMIZED_VERT || fail "still maximised: $(net_state)"
wait_until 30 reads isMaximized false || fail "isMaximized after unmaximize: $RESP"

expect minimize '' null
wait_until 30 has_state _NET_WM_STATE_HIDDEN || fail "not minimised: $(net_state)"
wait_until 30 reads isMinimized true || fail "isMinimized: $RESP"
expect restore '' null
wait_until 30 lacks_state _NET_WM_STATE_HIDDEN || fail "still minimised: $(net_state)"
wait_until 30 reads isMinimized false || fail "isMinimized after restore: $RESP"

expect setFullScreen '"flag":true' null
wait_until 30 has_state _NET_WM_STATE_FULLSCREEN || fail "not full screen: $(net_state)"
wait_until 30 reads isFullScreen true || fail "isFullScreen: $RESP"
expect setFullScreen '"flag":1' null  # not the boolean true: leaves full screen
wait_until 30 lacks_state _NET_WM_STATE_FULLSCREEN || fail "still full screen: $(net_state)"

expect setAlwaysOnTop '"flag":true' null
wait_until 30 has_state _NET_WM_STATE_ABOVE || fail "not above: $(net_state)"
expect setAlwaysOnTop '"flag":false' null
wait_until 30 lacks_state _NET_WM_STATE_ABOVE || fail "still above: $(net_state)"

expect setSkipTaskbar '"skip":true' null
wait_until 30 has_state _NET_WM_STATE_SKIP_TASKBAR || fail "taskbar: $(net_state)"

send_req app.quit
wait_gone $pid 120 || fail "the shell did not end after app.quit"
echo "ok: maximise, minimise, restore, full screen, always-on-top and skip-taskbar under openbox"
