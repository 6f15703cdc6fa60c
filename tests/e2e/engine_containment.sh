#!/usr/bin/env bash
# The real shell under Xvfb starts the sample engine contained; the engine starts a
# child and a grandchild that escapes into a session of its own. SIGKILL of the shell
# must take the engine, the child, the grandchild and the job keeper down with it, at
# once: the keeper sees the shell's end of its socket close and ends the whole tree.
# Both forms of the keeper: the build's `dravik-job-keeper` beside the shell, and the
# shell alone in a folder of its own (the keeper is then the shell's executable re-run).
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

export DRAVIK_RUNTIME_PACKS=$BUILD/packs
export DRAVIK_ENGINE_MISBEHAVE=children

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

# One run of the real shell: $1 the executable to start, $2 the executable its job keeper
# must be, $3 a name for the logs, $4 what is killed: the shell (default) or the keeper.
# Each run has its own home, runtime and log.
contain_and_kill() {
  local exe=$1 keeper_exe=$2 form=$3 victim=${4:-shell}
  export HOME=$WORK/$form/home XDG_RUNTIME_DIR=$WORK/$form/run DRAVIK_RUNTIME_DIR=$WORK/$form/runtime
  export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config DRAVIK_SHELL_LOG_FILE=$WORK/$form/shell.log
  mkdir -p "$HOME" && mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  local out=$WORK/$form/out.log
  "$exe" >"$out" 2>&1 &
  local shell=$!
  tracked=("$shell")

  # The engine has connected and reported its child and grandchild (the bound only ends a
  # hung run: the first start installs the runtime from the sample packs).
  local log= pidfile engine child grandchild keeper id p ids elapsed rc
  local deadline=$((SECONDS + 180))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 $shell 2>/dev/null || fail "$form: the shell ended early: $(cat "$out")"
    log=$(find "$HOME" -name sidecar.log 2>/dev/null | head -1)
    if [ -n "$log" ] && grep -q '\[engine\] connected' "$log" && grep -q 'grandchild-pid=' "$log"; then break; fi
    sleep 0.1
  done
  [ -n "$log" ] && grep -q 'grandchild-pid=' "$log" || fail "$form: the engine did not start its children: $(cat "$out")"
  pidfile=$(dirname "$log")/sidecar.pid
  engine=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$pidfile")
  child=$(sed -n 's/.*[^d]child-pid=\([0-9]*\).*/\1/p' "$log" | head -1)
  grandchild=$(sed -n 's/.*grandchild-pid=\([0-9]*\).*/\1/p' "$log" | head -1)
  keeper=$(field "$engine" 2)
  tracked=("$shell" "$engine" "$child" "$grandchild" "$keeper")
  grep -q "sidecar job: IsProcessInJob=1" "$DRAVIK_SHELL_LOG_FILE" || fail "$form: no containment line"
  [ "$(field "$keeper" 2)" = "$shell" ] || fail "$form: the engine's parent $keeper is not the shell's job keeper"
  [ "$(field "$grandchild" 4)" != "$(field "$engine" 4)" ] || fail "$form: the grandchild did not leave the engine's session"
  [ "$(readlink "/proc/$keeper/exe")" = "$keeper_exe" ] ||
    fail "$form: the job keeper $keeper runs $(readlink "/proc/$keeper/exe"), not $keeper_exe"
  if [ "$form" = sibling ] && grep -q 'libgtk-3\|libwebkit2gtk' "/proc/$keeper/maps"; then
    fail "$form: the job keeper $keeper has GTK or WebKit loaded"
  fi
  ids=()
  for p in "$engine" "$child" "$grandchild" "$keeper"; do
    id=$(identity "$p")
    [ -n "$id" ] || fail "$form: process $p is not running before the kill"
    ids+=("$id")
  done

  # SIGKILL the shell (or the keeper): nothing it ran may outlive it by more than about a
  # second. One process kills and watches, reading /proc without starting anything per look.
  local target=$shell
  [ "$victim" = keeper ] && target=$keeper
  set +e
  elapsed=$(python3 - "$target" "${ids[@]}" <<'PY'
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
  if [ "$victim" = keeper ]; then
    [ $rc -eq 0 ] || fail "$form: the engine's tree outlived its killed keeper"
    echo "$form: engine $engine, child $child and grandchild $grandchild gone ${elapsed} ms after SIGKILL of the keeper $keeper"
    [ "$elapsed" -le 2000 ] || fail "$form: the engine's tree took ${elapsed} ms to end (more than 2 s)"
    # The engine is relaunched as after a crash: a new engine in sidecar.pid, connected.
    local again=
    deadline=$((SECONDS + 120))
    while [ $SECONDS -lt $deadline ]; do
      again=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$pidfile" 2>/dev/null || true)
      if [ -n "$again" ] && [ "$again" != "$engine" ] && kill -0 "$again" 2>/dev/null &&
        [ "$(grep -c '\[engine\] connected' "$log")" -ge 2 ]; then break; fi
      sleep 0.1
    done
    [ -n "$again" ] && [ "$again" != "$engine" ] && kill -0 "$again" 2>/dev/null ||
      fail "$form: no engine relaunched after the keeper was killed: $(tail -5 "$out")"
    tracked+=("$again")
    kill -9 "$shell" 2>/dev/null || true
    wait $shell 2>/dev/null || true
    echo "ok ($form): SIGKILL of the keeper ended the engine tree in ${elapsed} ms; engine $again relaunched"
    return 0
  fi
  wait $shell 2>/dev/null || true
  [ $rc -eq 0 ] || fail "$form: the engine's tree outlived the shell"
  echo "$form: engine $engine, child $child, grandchild $grandchild and keeper $keeper ($keeper_exe) gone ${elapsed} ms after SIGKILL of the shell"
  [ "$elapsed" -le 3000 ] || fail "$form: the engine's tree took ${elapsed} ms to end (more than 3 s)"
  echo "ok ($form): SIGKILL of the shell ended the contained engine tree in ${elapsed} ms"
}

# The keeper's own executable: anything but the keeper's command line is refused.
keeper_exe=$(readlink -f "$BUILD/dravik-job-keeper")
[ -x "$keeper_exe" ] || fail "$BUILD/dravik-job-keeper is missing"
set +e
"$keeper_exe" --version >"$WORK/usage.log" 2>&1
rc=$?
set -e
[ $rc -eq 2 ] && grep -q "^usage: .*--dravik-job-keeper" "$WORK/usage.log" ||
  fail "dravik-job-keeper --version: exit $rc, $(cat "$WORK/usage.log")"

# The shell beside its keeper, as built.
contain_and_kill "$BUILD/dravik" "$keeper_exe" sibling

# The shell alone in a folder of its own: its keeper is its own executable re-run.
mkdir -p "$WORK/alone/bin"
ln "$BUILD/dravik" "$WORK/alone/bin/dravik" 2>/dev/null || cp "$BUILD/dravik" "$WORK/alone/bin/dravik"
alone=$(readlink -f "$WORK/alone/bin")/dravik
contain_and_kill "$alone" "$alone" alone

# The keeper killed on its own: the shell ends what it left and relaunches the engine.
contain_and_kill "$BUILD/dravik" "$keeper_exe" keeper-killed keeper

