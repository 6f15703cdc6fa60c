#!/usr/bin/env bash
# The real shell under Xvfb with the sample engine driving it: the engine's first
# window request adopts the main window, the next builds w1; it evaluates a promise in
# w1's page, opens a tab in w1 and quits. The shell runs its exit chain once (the
# engine hears before-quit and will-quit), ends with 0, and leaves no process behind:
# not the engine, not the child and grandchild the engine started.
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

export DRAVIK_RUNTIME_PACKS=$BUILD/packs DRAVIK_RUNTIME_DIR=$WORK/runtime
export DRAVIK_ENGINE_TOUR=1 DRAVIK_ENGINE_MISBEHAVE=children
"$BUILD/dravik" >"$WORK/out.log" 2>&1 &
pid=$!
# The tour ends with app.quit: the shell ends by itself (the bound only ends a hung run).
wait_gone $pid 240 || fail "the shell did not end after the engine's app.quit: $(cat "$WORK/out.log")"
set +e; wait $pid; code=$?; set -e
cp "$WORK/out.log" "$ARTIFACTS/handlers-shell.log"
[ $code -eq 0 ] || fail "exit code $code: $(cat "$WORK/out.log")"

tour=$(sed -n 's/^\[sidecar:err\] \[engine\] tour: //p' "$WORK/out.log")
[ -n "$tour" ] || fail "no tour line: $(cat "$WORK/out.log")"
TOUR=$tour python3 - <<'EOF' || fail "tour: $tour"
import json, os, sys
t = json.loads(os.environ["TOUR"])
assert t["ok"] is True, t
w = t["window"]
assert w["adopted"] is False and w["label"] == "w1" and isinstance(w["hwnd"], int) and "url" not in w, w
assert t["eval"] == {"answer": 42, "preload": "number"}, t["eval"]
tab = t["tab"]
assert tab["label"] == "docs--w1" and tab["baseLabel"] == "docs", tab
assert 0 < tab["cdpPort"] < 65536 and t["tabPort"] == tab["cdpPort"], t
EOF

grep -q '^\[winman\] 收养主窗 main(title=dravik)$' "$WORK/out.log" || fail "no adoption line"
grep -q '^\[winman\] 新建窗 w1(title=tour)$' "$WORK/out.log" || fail "no new-window line"
grep -q "^\[webman\] 新建 tab docs--w1(cdp=[0-9]* dataDir=None)$" "$WORK/out.log" || fail "no tab line"
[ "$(grep -c '^\[handlers\] 优雅退出链启动$' "$WORK/out.log")" -eq 1 ] || fail "the exit chain did not run exactly once"
grep -q '^\[handlers\] 退出链完成,exit(0)$' "$WORK/out.log" || fail "no end-of-chain line"
# The engine heard both notices once each, and between them its windows went (the
# last one's end is "window-all-closed").
notices=$(sed -n 's/^\[sidecar:err\] \[engine\] app-cb: //p' "$WORK/out.log" | tr '\n' ' ')
[ "$notices" = "before-quit window-all-closed will-quit " ] || fail "notices: '$notices'"

# Nothing the engine started survives the shell.
engine_pid=$(TOUR=$tour python3 -c 'import json,os; print(json.loads(os.environ["TOUR"])["pid"])')
child=$(sed -n 's/^\[sidecar\] child-pid=//p' "$WORK/out.log")
grandchild=$(sed -n 's/^\[sidecar\] grandchild-pid=//p' "$WORK/out.log")
[ -n "$child" ] && [ -n "$grandchild" ] || fail "the engine did not report its children"
for p in "$engine_pid" "$child" "$grandchild"; do
  wait_gone "$p" 30 || fail "process $p outlived the shell"
done
echo "ok: the sample engine drove a window, an evaluation, a tab and the quit"
