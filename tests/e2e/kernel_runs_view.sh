#!/usr/bin/env bash
# The real shell in CLI-only mode under Xvfb, with a fake `claude` first on PATH: the
# runs view dispatches a run, shows its approval request, sends the answer over the
# tool's stdin and shows the completed run (a green square); the run is in
# runtime.sqlite. Then a second run waits on its approval and the shell is killed with
# SIGKILL: no agent process is left.
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

mkdir -p "$WORK/bin" "$WORK/project"
ln -s "$ROOT/tests/fixtures/agents/claude" "$WORK/bin/claude"
export PATH=$WORK/bin:$PATH DRAVIK_CLI_ONLY=1
export FAKE_AGENT_STREAM=claude_e2e_approval.jsonl FAKE_AGENT_LOG=$WORK/agent.log
cd "$WORK/project"
"$BUILD/dravik" >"$WORK/out.log" 2>&1 &
pid=$!

# Every wait below is for a condition; its bound only ends a hung run.
log_count() { local n; n=$(grep -c "\"event\": \"$1\"" "$WORK/agent.log" 2>/dev/null); echo "${n:-0}"; }
# Waits until the fake agent has logged event $1 at least $2 times (at most $3 seconds).
wait_logged() {
  local deadline=$((SECONDS + $3))
  until [ "$(log_count "$1")" -ge "$2" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    kill -0 $pid 2>/dev/null || fail "the shell ended early: $(cat "$WORK/out.log")"
    sleep 0.2
  done
}

# The main page is up (its own green square), then the link opens the runs view.
screenshot_mark $pid 180 || fail "the main page did not come up: $(cat "$WORK/out.log")"
grep -q "CLI-only：内核就绪" "$WORK/out.log" || fail "no kernel-ready line"
# The splash carries the same title: it has gone before the main window is looked up.
wait_line "$WORK/out.log" '^\[main\] 窗销毁 splash$' 120 || fail "the splash did not go: $(cat "$WORK/out.log")"
win=$(visible_windows '^Dravik' 60 | head -1) || fail "no visible main window"
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool mousemove --window "$win" 70 10 click 1
# The runs view shows its prompt box (the only large area of its colour); a click in
# it gives it the focus, whether or not the page's autofocus has happened yet.
prompt=$(wait_square 1f252b 40 180) || fail "the runs view did not come up: $(cat "$WORK/out.log")"
xdotool mousemove --sync $prompt click 1
# Type, send with Ctrl+Enter.
xdotool type --delay 20 "hello e2e"
xdotool key ctrl+Return
wait_logged stdin 1 180 || fail "the run did not start: $(cat "$WORK/out.log")"
import -window root "$ARTIFACTS/kernel-runs-view-start.png" 2>/dev/null || true
# The approval request shows its box and, in the same step, focuses its "allow" button.
wait_square 3a2f10 16 180 >/dev/null || fail "no approval request shown: $(cat "$WORK/out.log")"
xdotool key Return
screenshot_mark $pid 180 || fail "the run did not complete (mark $?)"
cp "$SHOT" "$ARTIFACTS/kernel-runs-view.png"

db=$XDG_DATA_HOME/com.norquel.dravik-kelm/runtime.sqlite
[ -f "$db" ] || db=$(find "$WORK/home" -name runtime.sqlite | head -1)
[ "$(sqlite3 "$db" "SELECT state FROM runs")" = '"completed"' ] || fail "run row: $(sqlite3 "$db" 'SELECT * FROM runs')"
grep -q '"line": "{\\"behavior\\":\\"allow\\"' "$WORK/agent.log" || grep -q 'control_response' "$WORK/agent.log" ||
  fail "no approval answer on the tool's stdin: $(cat "$WORK/agent.log")"
types=$(sqlite3 "$db" "SELECT type FROM events ORDER BY seq" | tr '\n' ' ')
case "$types" in
  "run.state_changed run.state_changed run.state_changed approval.requested output.delta run.state_changed diagnostic "*) ;;
  *) fail "events: $types" ;;
esac

# A second run waits on its approval; SIGKILL the shell: its agent ends with it. The
# completed run gave the prompt the focus back (with the green square).
xdotool type --delay 20 "second"
xdotool key ctrl+Return
wait_logged start 2 180 || fail "the second run did not start"
agent=$(grep '"event": "start"' "$WORK/agent.log" | tail -1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["pid"])')
kill -0 "$agent" || fail "the second agent is not running"
kill -9 $pid
wait $pid 2>/dev/null || true
wait_gone "$agent" 60 || fail "agent $agent outlived the shell"
echo "ok: runs view dispatched, approved and completed a run; screenshot in $ARTIFACTS/kernel-runs-view.png"
