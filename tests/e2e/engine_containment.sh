#!/usr/bin/env bash
# The real shell under Xvfb starts the sample engine contained; the engine starts a
# child and a grandchild that escapes into a session of its own. SIGKILL of the shell
# must take the engine, the child, the grandchild and the job keeper down with it, at
# once: the keeper sees the shell's end of its socket close and ends the whole tree.
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

export DRAVIK_RUNTIME_PACKS=$BUILD/packs DRAVIK_RUNTIME_DIR=$WORK/runtime
export DRAVIK_ENGINE_MISBEHAVE=children
"$BUILD/dravik" >"$WORK/out.log" 2>&1 &
shell=$!

# Every process this script learns of is ended on the way out, whatever happened.
tracked=()
own_cleanup() { for p in "${tracked[@]}"; do kill -9 "$p" 2>/dev/null || true; done; cleanup; }
trap own_cleanup EXIT

# "pid:starttime" of a live (not zombie) process, empty when it is gone.
identity() {
  local stat rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  rest=${stat##*) }
  set -- $rest
  [ "$1" != Z ] || return 0
  echo "${stat%% *}:${20}"
}
# Field $2 of /proc/$1/stat, counted from the state (1); 2 is the parent, 4 the session.
field() {
  local stat n=$2
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  echo "${!n}"
}

# The engine has connected and reported its child and grandchild (the bound only ends a
# hung run: the first start installs the runtime from the sample packs).
log= pidfile=
deadline=$((SECONDS + 180))
while [ $SECONDS -lt $deadline ]; do
  kill -0 $shell 2>/dev/null || fail "the shell ended early: $(cat "$WORK/out.log")"
  log=$(find "$WORK/home" -name sidecar.log 2>/dev/null | head -1)
  if [ -n "$log" ] && grep -q '\[engine\] connected' "$log" && grep -q 'grandchild-pid=' "$log"; then break; fi
  sleep 0.1
done
[ -n "$log" ] && grep -q 'grandchild-pid=' "$log" || fail "the engine did not start its children: $(cat "$WORK/out.log")"
pidfile=$(dirname "$log")/sidecar.pid
engine=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$pidfile")
child=$(sed -n 's/.*[^d]child-pid=\([0-9]*\).*/\1/p' "$log" | head -1)
grandchild=$(sed -n 's/.*grandchild-pid=\([0-9]*\).*/\1/p' "$log" | head -1)
keeper=$(field "$engine" 2)
tracked=("$engine" "$child" "$grandchild" "$keeper")
grep -q "sidecar job: IsProcessInJob=1" "$DRAVIK_SHELL_LOG_FILE" || fail "no containment line"
[ "$(field "$keeper" 2)" = "$shell" ] || fail "the engine's parent $keeper is not the shell's job keeper"
[ "$(field "$grandchild" 4)" != "$(field "$engine" 4)" ] || fail "the grandchild did not leave the engine's session"
ids=()
for p in "${tracked[@]}"; do
  id=$(identity "$p")
  [ -n "$id" ] || fail "process $p is not running before the kill"
  ids+=("$id")
done

# SIGKILL the shell: nothing it ran may outlive it by more than about a second. One
# process kills and watches, reading /proc without starting anything per look.
set +e
elapsed=$(python3 - "$shell" "${ids[@]}" <<'PY'
import os, signal, sys, time

def identity(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    rest = stat[stat.rindex(")") + 2:].split()
    return None if rest[0] == "Z" else f"{pid}:{rest[19]}"

shell, ids = int(sys.argv[1]), sys.argv[2:]
start = time.monotonic()
os.kill(shell, signal.SIGKILL)
left = set(ids)
while left and time.monotonic() - start < 60:
    left = {i for i in left if identity(int(i.split(":")[0])) == i}
    if left:
        time.sleep(0.005)
print(int((time.monotonic() - start) * 1000))
if left:
    print("still running 60 s after the shell was killed: " + " ".join(sorted(left)), file=sys.stderr)
    for i in sorted(left):
        try:
            print(open(f"/proc/{i.split(':')[0]}/stat").read().strip(), file=sys.stderr)
        except OSError:
            pass
    sys.exit(1)
PY
)
rc=$?
set -e
wait $shell 2>/dev/null || true
[ $rc -eq 0 ] || fail "the engine's tree outlived the shell"
echo "engine $engine, child $child, grandchild $grandchild and keeper $keeper gone ${elapsed} ms after SIGKILL of the shell"
[ "$elapsed" -le 3000 ] || fail "the engine's tree took ${elapsed} ms to end (more than 3 s)"
echo "ok: SIGKILL of the shell ended the contained engine tree in ${elapsed} ms"
