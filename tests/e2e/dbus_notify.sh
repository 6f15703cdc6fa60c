#!/usr/bin/env bash
# Notifications end to end on a session bus of their own. With python3-dbusmock's
# notification server: the Notify call carries the app name, the escaped body (the server
# reads markup) and the suppress-sound hint; "close" reaches the engine after 12 s, and
# never for "never". Without a server: the shell's own card in the bottom-right corner of
# the work area; a click on it answers "click", its × "close"; an id with "_" is refused.
[ -n "${DRAVIK_E2E_BUS:-}" ] || exec env DRAVIK_E2E_BUS=1 dbus-run-session -- bash "$0" "$@"
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"
# No accessibility bus is started on the private session bus.
export NO_AT_BRIDGE=1

/usr/bin/python3 -m dbusmock --session -t notification_daemon -l "$WORK/notify.log" >"$WORK/mock.out" 2>&1 &
mock=$!
on_bus() { gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
  --method org.freedesktop.Notifications.GetServerInformation; }
wait_until 60 on_bus || fail "the notification server did not start: $(cat "$WORK/mock.out")"

start_rig_shell dbus-notify

req notify.show '{"id":"n1","title":"T1","body":"a<b & c","silent":true}' 240 || fail "no answer: $(cat "$WORK/out.log")"
[[ $RESP == *'"ok":true,"result":null'* ]] || fail "notify.show: $RESP"
req notify.show '{"id":"n2","title":"T2","timeoutType":"never"}' || fail "no answer"
grep -q '^\[notify\] 已创建 n1（native toast）$' "$WORK/out.log" || fail "no toast line"
grep -q 'Notify "dravik" 0 "" "T1" "a&lt;b &amp; c" \[\] {.suppress-sound.: True} -1' "$WORK/notify.log" ||
  fail "Notify n1: $(cat "$WORK/notify.log")"
grep -q 'Notify "dravik" 0 "" "T2" "" \[\] {} 0' "$WORK/notify.log" || fail "Notify n2: $(cat "$WORK/notify.log")"
wait_line "$FRAMES" '"event":"close","id":"n1"' 60 || fail "no close for n1: $(cat "$FRAMES")"
# n2 was shown at about the same time: its timer would have fired by now.
sleep 2
! grep -q '"id":"n2"' "$FRAMES" || fail "a close for a notification that never expires"

# ---- no server: the card
kill $mock
wait_gone $mock 30 || fail "the mock did not end"
req notify.show '{"id":"a_b"}' || fail "no answer"
[[ $RESP == *'"err":"通知 ID 无效"'* ]] || fail "a_b: $RESP"
grep -q '^\[notify\] native toast 失败，回退 WebView 通知窗$' "$WORK/out.log" || fail "no fallback line"

card_click() { # $1: id, $2/$3: the click's place inside the card; then waits for $4
  req notify.show "{\"id\":\"$1\",\"title\":\"Card $1\",\"body\":\"hello\",\"timeoutType\":\"never\"}" || fail "no answer"
  [[ $RESP == *'"ok":true,"result":null'* ]] || fail "card $1: $RESP"
  local wid x y
  wid=$(visible_windows '^dravik 通知$' 60 | head -n 1) || fail "card $1 never showed"
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  [ "$X" -eq $((1600 - 396)) ] && [ "$Y" -eq $((1000 - 152)) ] && [ "$WIDTH" -eq 380 ] && [ "$HEIGHT" -eq 132 ] ||
    fail "card $1 at $X,$Y ${WIDTH}x$HEIGHT"
  # The page may still be loading: click until the engine hears of it.
  local deadline=$((SECONDS + 60))
  until grep -q "\"event\":\"$4\",\"id\":\"$1\"" "$FRAMES"; do
    [ $SECONDS -lt $deadline ] || fail "no $4 for card $1: $(cat "$FRAMES")"
    xdotool mousemove $((X + $2)) $((Y + $3)) click 1
    sleep 0.5
  done
  wait_until 30 bash -c "! xwininfo -id $wid >/dev/null 2>&1" || fail "card $1 stayed"
}
card_click c1 100 80 click
card_click c2 $((380 - 9 - 13)) $((8 + 13)) close
[ "$(grep -c '"id":"c1"' "$FRAMES")" -eq 1 ] && [ "$(grep -c '"id":"c2"' "$FRAMES")" -eq 1 ] ||
  fail "card frames: $(cat "$FRAMES")"

send_req app.quit
wait_gone $pid 120 || fail "the shell did not end after app.quit"
echo "ok: notifications through the server and as the shell's own card"
