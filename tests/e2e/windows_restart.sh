#!/usr/bin/env bash
# An engine restart asked for by the page ("pi:sidecarRestart") with two engine windows
# and two tabs open: each tab is closed and forgotten once ("closed" goes to the old
# engine, which is ended right after, so it may not read it; never twice), both windows go,
# "main" stays and the new engine's first window request adopts it again; the new
# engine's windows are numbered on.
# The engine runs through a launcher script that execs node, as some node installs do:
# the restart's verified kill must take the exec'd engine (same pid and start time, a new
# executable) as the process it launched.
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

mkdir -p "$WORK/bin"
printf '#!/bin/sh\nexec %s "$@"\n' "$(readlink -f "$(command -v node)")" >"$WORK/bin/node"
chmod 755 "$WORK/bin/node"
export DRAVIK_NODE=$WORK/bin/node
start_rig_shell windows-restart

ok() { [[ $RESP == *'"ok":true'* ]] || fail "$1: $RESP"; }
req win.create '{"title":"gen1-a"}' 240 && ok "w1"
req win.create '{"title":"gen1-b"}' && ok "w2"
req webview.create '{"label":"one"}' && ok "tab in main"
req webview.create '{"label":"two","parent":"w1"}' && ok "tab in w1"
visible_windows '^gen1-b$' 60 >/dev/null || fail "w2 never showed"

# The page asks for the restart once its framework global is there.
framework() {
  req win.eval '{"label":"main","code":"typeof window.__MIREL__"}'
  [[ $RESP == *'"result":"object"'* ]]
}
wait_until 60 framework || fail "main's page has no framework global: $RESP"
send_req win.evalAsync '{"label":"main","code":"window.__MIREL__.core.invoke(\"ipc_invoke\", {channel: \"pi:sidecarRestart\", args: []})"}'
adoptions() { [ "$(grep -c '^\[winman\] 收养主窗 main' "$WORK/out.log")" -ge 2 ]; }
failed() { grep -q '用户请求重启引擎失败' "$WORK/out.log"; }
settled() { adoptions || failed; }
wait_until 120 settled || fail "no restart outcome: $(cat "$WORK/out.log")"
failed && fail "the restart was refused: $(grep '用户请求重启引擎失败' "$WORK/out.log")"
new_engine_generation
for tab in one--main two--w1; do
  [ "$(grep -c "^\[webman\] 引擎重启:关闭旧代 tab $tab\$" "$WORK/out.log")" -eq 1 ] || fail "tab $tab not closed once"
  [ "$(grep -c "\"event\":\"closed\",\"label\":\"$tab\"" "$FRAMES.1")" -le 1 ] || fail "closed frames of $tab: $(grep closed "$FRAMES.1")"
done
grep -q '^\[winman\] 引擎重启:关闭旧代辅助窗 w1$' "$WORK/out.log" || fail "w1 not closed"
grep -q '^\[winman\] 引擎重启:关闭旧代辅助窗 w2$' "$WORK/out.log" || fail "w2 not closed"
gone() { ! xdotool search --name '^gen1-' >/dev/null 2>&1; }
wait_until 30 gone || fail "the old generation's windows are still there"

# The new engine builds w3 and can use the old tab label.
req win.create '{"title":"gen2"}' && ok "gen2 window"
[[ $RESP == *'"label":"w3"'* ]] || fail "gen2 window: $RESP"
req webview.create '{"label":"one"}' && ok "gen2 tab"
send_req app.quit
wait_gone $pid 120 || fail "the shell did not end after app.quit"
echo "ok: an engine restart closed the old tabs and windows once each and kept main for the new engine"
