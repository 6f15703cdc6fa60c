#!/usr/bin/env bash
# app.relaunch on the real shell under Xvfb: the sample engine asks for a relaunch once;
# the shell ends with 0 and the same executable starts again with the same arguments
# (the engine's arguments are not passed on), takes the single-instance role, runs a
# new engine, and that engine's app.quit ends it. The first engine does not outlive
# its shell, and nothing of this run is left at the end.
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

# Processes of this run: their environment names this run's shell log.
ours() {
  local p out=""
  for p in $(pgrep -x dravik || true); do
    tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qx "DRAVIK_SHELL_LOG_FILE=$DRAVIK_SHELL_LOG_FILE" && out="$out $p"
  done
  echo $out
}
# A failed run leaves no relaunched shell behind.
trap 'for p in $(ours); do kill "$p" 2>/dev/null || true; done; cleanup' EXIT

export DRAVIK_RUNTIME_PACKS=$BUILD/packs DRAVIK_RUNTIME_DIR=$WORK/runtime
export DRAVIK_ENGINE_TOUR=relaunch DRAVIK_ENGINE_TOUR_MARK=$WORK/relaunched
"$BUILD/dravik" --e2e-marker >"$WORK/out.log" 2>&1 &
pid=$!
wait_gone $pid 240 || fail "the first shell did not end after app.relaunch: $(cat "$WORK/out.log")"
set +e; wait $pid; code=$?; set -e
[ $code -eq 0 ] || fail "first shell exit code $code: $(cat "$WORK/out.log")"


# The relaunched shell (it writes to the same output) runs its engine, which quits it.
deadline=$((SECONDS + 240))
until grep -q '^\[sidecar:err\] \[engine\] tour: relaunched pid=' "$WORK/out.log"; do
  [ $SECONDS -lt $deadline ] || fail "no relaunched engine: $(cat "$WORK/out.log")"
  sleep 0.2
done
first_engine=$(sed -n 's/^\[sidecar:err\] \[engine\] tour: relaunch pid=\([0-9]*\) .*/\1/p' "$WORK/out.log")
# Both shells had the same arguments, and handed them to their engines.
args1=$(sed -n 's/^\[sidecar:err\] \[engine\] tour: relaunch pid=[0-9]* args=//p' "$WORK/out.log")
args2=$(sed -n 's/^\[sidecar:err\] \[engine\] tour: relaunched pid=[0-9]* args=//p' "$WORK/out.log")
[ "$args1" = "$args2" ] && [[ "$args1" == *'"--e2e-marker"'* ]] || fail "arguments: '$args1' then '$args2'"
[ -n "$first_engine" ] || fail "no first engine line"
wait_gone "$first_engine" 30 || fail "the first engine outlived its shell"
deadline=$((SECONDS + 240))
while [ -n "$(ours)" ]; do
  [ $SECONDS -lt $deadline ] || fail "the relaunched shell did not end: $(cat "$WORK/out.log")"
  sleep 0.2
done
cp "$WORK/out.log" "$ARTIFACTS/handlers-relaunch.log"

grep -q '^\[handlers\] app.relaunch 附带 args（\["--not-passed-on"\]）在 Mirel 重启语义下忽略$' "$WORK/out.log" ||
  fail "no relaunch line"
[ "$(grep -c '^\[main\] WS 127.0.0.1:[0-9]' "$WORK/out.log")" -eq 2 ] || fail "not two shells"
# The relaunch is no quit: only the second shell ran the exit chain.
[ "$(grep -c '^\[handlers\] 优雅退出链启动$' "$WORK/out.log")" -eq 1 ] || fail "exit chain count"
grep -q '^\[handlers\] 退出链完成,exit(0)$' "$WORK/out.log" || fail "the second shell did not end through the chain"
echo "ok: app.relaunch started the shell again and the new engine quit it"
