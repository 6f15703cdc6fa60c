#!/usr/bin/env bash
# The real shell in CLI-only mode under Xvfb, with a fake `codex` first on PATH that
# prints 20 MB of agent_message text: the run completes, the shell lives through it
# (its kept output spills past 1 MiB), and the runs view shows the end (its green
# square) shortly after the run's end time in runtime.sqlite.
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

mkdir -p "$WORK/bin" "$WORK/project"
ln -s "$ROOT/tests/fixtures/agents/codex" "$WORK/bin/codex"
export PATH=$WORK/bin:$PATH DRAVIK_CLI_ONLY=1
export FAKE_AGENT_FLOOD=$((20 * 1024 * 1024)) FAKE_AGENT_LOG=$WORK/agent.log
cd "$WORK/project"
"$BUILD/dravik" >"$WORK/out.log" 2>&1 &
pid=$!


screenshot_mark $pid 180 || fail "the main page did not come up: $(cat "$WORK/out.log")"
wait_line "$WORK/out.log" '^\[main\] 窗销毁 splash$' 120 || fail "the splash did not go: $(cat "$WORK/out.log")"
win=$(visible_windows '^Dravik' 60 | head -1) || fail "no visible main window"
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool mousemove --window "$win" 70 10 click 1
prompt=$(wait_square 1f252b 40 180) || fail "the runs view did not come up: $(cat "$WORK/out.log")"
xdotool mousemove --sync $prompt click 1
# Back from the prompt to the tool list (checkbox, folder, tool), pick codex by typing,
# then forward to the prompt again.
xdotool key shift+Tab shift+Tab shift+Tab
xdotool type --delay 60 "codex"
xdotool key Tab Tab Tab
xdotool type --delay 20 "flood"
xdotool key ctrl+Return
# Screenshots one after the other from now on until the end shows: when the screenshot that
# holds it had been taken is the time it was seen (its search not counted).
"$MARK_PY" "$ROOT/tests/e2e/lib/find_mark.py" --watch "$WORK/shot.xwd" $pid 400 >"$WORK/seen" &
watcher=$!

db=$XDG_DATA_HOME/com.norquel.dravik-kelm/runtime.sqlite
# The run's end in the store: poll until its row has an end time (a bound for a hung run only).
deadline=$((SECONDS + 300))
ended=
while [ $SECONDS -lt $deadline ]; do
  kill -0 $pid 2>/dev/null || fail "the shell ended during the run: $(tail -20 "$WORK/out.log")"
  [ -f "$db" ] || db=$(find "$WORK/home" -name runtime.sqlite | head -1)
  ended=$( [ -n "$db" ] && sqlite3 "$db" "SELECT ended_at FROM runs WHERE ended_at IS NOT NULL" 2>/dev/null || true)
  [ -n "$ended" ] && break
  sleep 0.1
done
[ -n "$ended" ] || fail "the run did not end: $(tail -20 "$WORK/out.log"); agent: $(head -c 2000 "$WORK/agent.log")"
grep -q '"tool": "codex"' "$WORK/agent.log" || fail "not a codex run: $(head -c 2000 "$WORK/agent.log")"
[ "$(sqlite3 "$db" "SELECT state FROM runs")" = '"completed"' ] || fail "run row: $(sqlite3 "$db" 'SELECT * FROM runs')"
mark=0
wait $watcher || mark=$?
[ $mark -eq 0 ] || fail "the runs view did not show the end (mark $mark)"
seen=$(cat "$WORK/seen")
lag=$(python3 -c 'import sys, datetime as d
e = d.datetime.strptime(sys.argv[1], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=d.timezone.utc).timestamp()
print("%.2f" % (float(sys.argv[2]) - e))' "$ended" "$seen")
convert "xwd:$WORK/shot.xwd" "$ARTIFACTS/kernel-runs-view-flood.png"
spilled=$(sqlite3 "$db" "SELECT byte_size FROM artifacts WHERE kind = 'spill'")
[ "${spilled:-0}" -ge $((20 * 1024 * 1024)) ] || fail "spill artifact: ${spilled:-none}"
# How soon the end shows is a figure for bench/runs_view.sh, not a pass mark here: the wait
# above is the bound for a view that never shows it.
kill -0 $pid || fail "the shell is gone"
echo "ok: 20 MB codex run completed; the runs view showed its end ${lag}s after the run ended (screenshots one after the other)"
