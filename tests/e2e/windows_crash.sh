#!/usr/bin/env bash
# Renderer crash recovery of the main window with the real shell: SIGKILL of main's web
# process → the engine hears "crashed" true, the page is reloaded, then "crashed" false;
# four kills in a row (each after the cooldown) → three reloads and Stop on the fourth; a
# manual reload brings the page back. (A kill during the exit chain races the chain's
# closing of the window; the unit tests cover it.)
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

start_rig_shell windows-crash

evaluate() {
  req win.eval "$(python3 -c 'import json,sys; print(json.dumps({"label":"main","code":sys.argv[1]}))' "$1")" || fail "no answer"
  EVAL=$(resp_result)
}
# The shell's web processes: only the main window has a page (the splash is gone once
# the engine adopted main, and no other window or tab is made here).
web_processes() { pgrep -P "$pid" -f WebKitWebProcess || true; }
kill_renderer() {
  local pids
  pids=$(web_processes)
  [ -n "$pids" ] || fail "no web process to kill"
  kill -9 $pids
}
count() { grep -c "$1" "$2" || true; }
decisions_at_least() { [ "$(count '自愈决策' "$WORK/out.log")" -ge "$1" ]; }
healed_at_least() { [ "$(count '"crashed":false' "$FRAMES")" -ge "$1" ]; }
page_alive() {
  evaluate "document.readyState"
  [ "$EVAL" = '"complete"' ]
}

req win.method '{"label":"main","method":"isVisible"}' 240 || fail "no answer: $(cat "$WORK/out.log")"
wait_until 60 page_alive || fail "main's page never loaded"
evaluate "window.__crashprobe = 1"

# One kill: crashed, reloaded, healed.
kill_renderer

wait_line "$FRAMES" '"crashed":true,"exitCode":0,"kind":"render-process-exited","reason":"crashed"}\],"event":"crashed","label":"main"' 30 ||
  fail "no crashed frame: $(cat "$FRAMES")"
wait_line "$FRAMES" '"args":\[\{"crashed":false\}\],"event":"crashed","label":"main"' 60 || fail "no healed frame"
grep -q '^\[crashwatch\] main 自愈决策 Reload$' "$WORK/out.log" || fail "no Reload decision"
evaluate "window.__crashprobe || 0"
[ "$EVAL" = 0 ] || fail "the page was not reloaded: $EVAL"

# Three more, each after the 5 s cooldown: Reload, Reload, then Stop.
# Each kill comes 5.2 s after the previous one (the budget's own cooldown) and right after
# the page is back, well within the 30 s that would start a new row.
last_kill=$SECONDS
for n in 2 3 4; do
  while [ $((SECONDS - last_kill)) -lt 6 ]; do sleep 0.2; done
  last_kill=$SECONDS
  kill_renderer
  wait_until 30 decisions_at_least $n || fail "no decision for kill $n"
  [ $n -eq 4 ] || wait_until 60 healed_at_least $n || fail "kill $n not healed"
done
decisions=$(sed -n 's/^\[crashwatch\] main 自愈决策 //p' "$WORK/out.log" | tr '\n' ' ')
[ "$decisions" = "Reload Reload Reload Stop " ] || fail "decisions: $decisions"
grep -q '^\[crashwatch\] main 已达连续上限,停手等用户手动重载$' "$WORK/out.log" || fail "no stop line"
grep -q 'crashwatch: main 自愈决策 Stop$' "$DRAVIK_SHELL_LOG_FILE" || fail "shell.log lacks the crash lines"
[ "$(count '"crashed":true' "$FRAMES")" -eq 4 ] || fail "crashed frames: $(count '"crashed":true' "$FRAMES")"

# The user's (here the engine's) reload brings it back and clears the mark.
req win.reload '{"label":"main"}'
wait_until 60 healed_at_least 4 || fail "the manual reload did not heal"
grep -q '^\[crashwatch\] main Reload() 已发起(crashed=true)$' "$WORK/out.log" || fail "no manual reload line"
wait_until 60 page_alive || fail "the page did not come back"

send_req app.quit
wait_gone $pid 120 || fail "the shell did not end after app.quit"
echo "ok: a killed renderer recovers within its budget and stops after it"
