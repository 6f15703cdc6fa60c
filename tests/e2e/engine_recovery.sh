#!/usr/bin/env bash
# The real shell under Xvfb with the sample engine: SIGKILL of the engine. The main
# window's page, listening through the framework's own event listener, receives the
# recovery sequence on "pi:event" (engine_down, engine_recovering, engine_recovered);
# a new engine says hello after the cooldown and within the start watchdog's budget,
# and the main window stays the same window throughout.
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

export DRAVIK_RUNTIME_PACKS=$BUILD/packs DRAVIK_RUNTIME_DIR=$WORK/runtime
# The sample engine looks into the main page and prints what it has received.
export DRAVIK_ENGINE_MISBEHAVE=page-probe
"$BUILD/dravik" >"$WORK/out.log" 2>&1 &
shell=$!
tracked=()
own_cleanup() { for p in "${tracked[@]}"; do kill -9 "$p" 2>/dev/null || true; done; cleanup; }
trap own_cleanup EXIT

COOLDOWN_S=8       # the recovery's cooldown
WATCHDOG_S=15      # the start watchdog's wait for a connection
connections() { grep -c '\[engine\] connected' "$log" 2>/dev/null || true; }
last_probe() { grep -o 'page-probe=.*' "$log" | tail -1 | cut -d= -f2-; }

# The page listens (the bound only ends a hung run: the first start installs the runtime).
log=
deadline=$((SECONDS + 180))
while [ $SECONDS -lt $deadline ]; do
  kill -0 $shell 2>/dev/null || fail "the shell ended early: $(cat "$WORK/out.log")"
  log=$(find "$WORK/home" -name sidecar.log 2>/dev/null | head -1)
  [ -n "$log" ] && last_probe | grep -q '"ready":true' && break
  sleep 0.1
done
[ -n "$log" ] && last_probe | grep -q '"ready":true' || fail "the page probe never listened: $(cat "$WORK/out.log")"
last_probe | grep -q '"events":\[\]' || fail "status events before any exit: $(last_probe)"
# The splash carries the same title: it has gone before the main window is looked up.
wait_line "$WORK/out.log" '^\[main\] 窗销毁 splash$' 120 || fail "the splash did not go: $(cat "$WORK/out.log")"
win=$(visible_windows '^Dravik' 60 | head -1) || fail "no visible main window"
pidfile=$(dirname "$log")/sidecar.pid
engine=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$pidfile")
tracked=("$engine")
before=$(connections)

# SIGKILL the engine; time its successor's hello (it says hello as soon as it connects).
start=$(date +%s%N)
kill -9 "$engine"
limit=$((SECONDS + 120))
while [ "$(connections)" -le "$before" ] && [ $SECONDS -lt $limit ]; do
  kill -0 $shell 2>/dev/null || fail "the shell ended after the engine was killed"
  sleep 0.05
done
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$(connections)" -gt "$before" ] || fail "no new engine connected within 120 s: $(cat "$WORK/out.log")"
echo "a new engine said hello ${elapsed} ms after SIGKILL of the engine"
[ $elapsed -ge $(( COOLDOWN_S * 1000 - 500 )) ] || fail "relaunched after ${elapsed} ms, before the ${COOLDOWN_S} s cooldown"
[ $elapsed -le $(( (COOLDOWN_S + WATCHDOG_S) * 1000 )) ] || fail "hello after ${elapsed} ms, beyond the cooldown and start watchdog"

# The page received the whole sequence, in order, with the fields the UI reads.
check_events() {
  python3 - "$1" <<'PY'
import json, sys
events = json.loads(sys.argv[1])["events"]
want = [
    {"type": "engine_down", "exitCode": 137, "autoRecovery": True, "attempt": 1, "maxAttempts": 3,
     "reason": "本机引擎进程意外退出"},
    {"type": "engine_recovering", "attempt": 1, "cooldownSecs": 8},
    {"type": "engine_recovered", "respawnsUsed": 1},
]
if len(events) < len(want):
    sys.exit(1)
for got, w in zip(events, want):
    for k, v in w.items():
        if got.get(k) != v or type(got.get(k)) != type(v):
            print(f"event {got} differs in {k}: want {v!r}", file=sys.stderr)
            sys.exit(2)
if not isinstance(events[0].get("uptimeSecs"), int) or len(events) != 3:
    print(f"events: {events}", file=sys.stderr)
    sys.exit(2)
PY
}
rc=1
limit=$((SECONDS + 60))
while [ $SECONDS -lt $limit ]; do
  set +e; check_events "$(last_probe)"; rc=$?; set -e
  [ $rc -eq 1 ] || break
  sleep 0.1
done
[ $rc -eq 0 ] || fail "the page's status events: $(last_probe)"

# The old engine is gone, the new one is recorded, and the main window is the same one.
[ ! -e "/proc/$engine" ] || [ "$(awk '{print $3}' "/proc/$engine/stat" 2>/dev/null)" = Z ] || fail "the killed engine $engine still runs"
engine2=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$pidfile")
tracked+=("$engine2")
[ "$engine2" != "$engine" ] && kill -0 "$engine2" || fail "no new engine recorded in sidecar.pid"
kill -0 $shell || fail "the shell ended"
visible_windows '^Dravik' 30 | grep -x "$win" >/dev/null || fail "the main window $win did not stay"
grep -q '^\[sidecar\] 进程退出 code=137 uptime=[0-9]*s connected_before=true' "$WORK/out.log" || fail "no exit line"
grep -q '^\[sidecar\] 引擎业务就绪,广播 engine_recovered' "$WORK/out.log" || fail "no recovered line"
import -window root "$ARTIFACTS/engine-recovered.png" 2>/dev/null || true

# A graceful quit ends the new engine with the shell.
timeout 120 "$BUILD/dravik" --quit || fail "--quit did not end with 0"
wait_gone $shell 120 || fail "--quit did not end the shell"
echo "ok: the page saw engine_down, engine_recovering, engine_recovered; hello ${elapsed} ms after the kill"
