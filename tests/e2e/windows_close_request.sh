#!/usr/bin/env bash
# The shared rig end to end: the sample engine driven by a request script (a FIFO), its
# frame log, openbox as the window manager and wm_delete as a user's click on a window's
# close button. A window the engine built closes on WM_DELETE_WINDOW and the engine hears
# "closed" once for it (and nothing for "main"); the shell then quits on app.quit.
E2E_WM=openbox
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

start_rig_shell windows-close-request

req win.create '{"title":"rig-w1","width":400,"height":300}' 240 || fail "no answer to win.create: $(cat "$WORK/out.log")"
[[ $RESP == *'"label":"w1"'* && $RESP == *'"ok":true'* ]] || fail "win.create: $RESP"
wid=$(visible_windows '^rig-w1$' 60 | head -n 1) || fail "w1 never showed"
# Managed by openbox: the manager has put its frame around the window.
frame_extents() { xprop -id "$wid" _NET_FRAME_EXTENTS | grep -q ' = '; }
wait_until 30 frame_extents || fail "openbox does not manage w1"

"$ROOT/tests/e2e/lib/wm_delete" "$wid" || fail "wm_delete failed"
wait_line "$FRAMES" '"event":"closed","label":"w1"' 60 || fail "no closed frame for w1: $(cat "$FRAMES")"
window_gone() { ! xprop -id "$wid" WM_NAME; }
wait_until 30 window_gone || fail "w1's X window outlived its close"
n=$(grep -c '"event":"closed","label":"w1"' "$FRAMES")
! grep -q '"event":"closed","label":"main"' "$FRAMES" || fail "main reported closed"
[ "$n" -eq 1 ] || fail "$n closed frames: $(grep closed "$FRAMES" | tr '\n' ' ')"

send_req app.quit
wait_gone $pid 120 || fail "the shell did not end after app.quit"
set +e; wait $pid; code=$?; set -e
[ $code -eq 0 ] || fail "exit code $code: $(cat "$WORK/out.log")"
echo "ok: a close request from the window manager closed w1 and the engine heard it once"
