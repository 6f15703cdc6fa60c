# Shared set-up of the end-to-end scripts: a private home, runtime folder and log.
set -euo pipefail
BUILD=${1:?build folder}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
WORK=$(mktemp -d /tmp/dravik-e2e.XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_DATA_HOME=$WORK/home/.local/share XDG_CONFIG_HOME=$WORK/home/.config
export DRAVIK_SHELL_LOG_FILE=$WORK/shell.log
mkdir -p "$HOME" && mkdir -m 700 -p "$XDG_RUNTIME_DIR"
ARTIFACTS=$BUILD/artifacts
mkdir -p "$ARTIFACTS"
# A web process can outlive the shell by a moment and still write its caches in $WORK:
# one more try after a pause, and the clean-up never decides the test's result.
cleanup() { kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK" 2>/dev/null || { sleep 1; rm -rf "$WORK"; } || true; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$DRAVIK_SHELL_LOG_FILE" ] && cat "$DRAVIK_SHELL_LOG_FILE" >&2; exit 1; }
# Waits until process $1 has ended, at most $2 seconds (a bound for a hung run only).
wait_gone() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
# Waits until file $1 has a line matching the pattern $2 (grep -E), at most $3 seconds
# (a bound for a hung run only).
wait_line() {
  local deadline=$((SECONDS + $3))
  until grep -qE "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
# Runs the command $2... until it succeeds, at most $1 seconds (a bound for a hung run only).
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
# Screenshots of the whole screen, into $SHOT, until the stand-in front-end shows its green
# mark (returns 0) or its red failure mark (returns 2), while process $1 runs; at most $2
# seconds (a bound for a hung run only). The shell's output is in $WORK/out.log.
SHOT=$WORK/shot.png
# The system's python starts in a few milliseconds; a version manager's shim can take most
# of a second, which a screenshot poll pays each time.
MARK_PY=$(command -v /usr/bin/python3 || command -v python3)
screenshot_mark() {
  local found=1 deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$1" 2>/dev/null || fail "the shell ended early: $(cat "$WORK/out.log")"
    if import -window root "$SHOT" 2>/dev/null; then
      set +e; "$MARK_PY" "$ROOT/tests/e2e/lib/find_mark.py" "$SHOT"; found=$?; set -e
      [ $found -eq 1 ] || break
    fi
    sleep 0.2
  done
  return $found
}
# Screenshots until a solid square of colour $1, $2 pixels a side, shows (at most $3
# seconds) while the shell ($pid) runs; prints its centre on the screen.
wait_square() {
  local at deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$pid" 2>/dev/null || fail "the shell ended early: $(cat "$WORK/out.log")"
    if import -window root "$SHOT" 2>/dev/null && at=$("$MARK_PY" "$ROOT/tests/e2e/lib/find_mark.py" "$SHOT" "$1" "$2"); then
      echo "$at"
      return 0
    fi
    sleep 0.2
  done
  return 1
}
# Prints the ids of the visible windows whose title matches $1, waiting until there is one,
# at most $2 seconds. xdotool walks the whole window tree and ends on an X error when a
# window goes away during the walk (a splash, a page's helper window): such a walk is
# simply tried again.
visible_windows() {
  local deadline=$((SECONDS + $2)) ids
  while :; do
    ids=$(xdotool search --onlyvisible --name "$1" 2>/dev/null) || ids=
    [ -z "$ids" ] || { printf '%s\n' "$ids"; return 0; }
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
# Runs the rest of the calling script under its own X server when none is given; with
# E2E_WM=openbox set before, the server gets the openbox window manager (for window states).
ensure_display() {
  if [ -z "${DISPLAY:-}" ]; then
    rm -rf "$WORK"
    local wm=()
    [ "${E2E_WM:-}" != openbox ] || wm=(--openbox)
    exec bash "$ROOT/tests/e2e/lib/under_x.sh" "${wm[@]}" 1600x1000x24 bash "$0" "$@"
  fi
}
# The sample engine's request script and frame log (see examples/engine): $SCRIPT is a FIFO
# the test writes request lines into with `send_req`, $FRAMES the log of every resp, cb and
# wincb frame the engine received. Call before starting the shell.
SCRIPT=$WORK/engine.fifo
FRAMES=$WORK/frames.log
open_engine_script() {
  mkfifo "$SCRIPT"
  : >"$FRAMES"
  export DRAVIK_ENGINE_SCRIPT=$SCRIPT DRAVIK_ENGINE_LOG=$FRAMES
  # Held open for writing (fd 7) for the whole test: every engine that starts reads on.
  exec 7<>"$SCRIPT"
  REQ_N=0
}
# After an engine restart: the frames so far move to $FRAMES.<n> (n counts restarts) and
# the new engine's requests are numbered from 1 again.
ENGINE_GEN=1
new_engine_generation() {
  mv "$FRAMES" "$FRAMES.$ENGINE_GEN"
  : >"$FRAMES"
  ENGINE_GEN=$((ENGINE_GEN + 1))
  REQ_N=0
}
# Sends one request {"method": $1, "params": $2 (JSON, default null)}; its number is then
# in $REQ_N. Requests are numbered per engine: after an engine restart call new_engine_generation.
send_req() {
  REQ_N=$((REQ_N + 1))
  printf '{"method":"%s","params":%s}\n' "$1" "${2:-null}" >&7
}
# Waits until the answer to the request numbered $1 is in $FRAMES, at most $2 seconds
# (default 60; a bound for a hung run only), and prints it.
resp_of() {
  local id=$((1000000 + $1))
  wait_line "$FRAMES" "\"id\":$id,.*\"t\":\"resp\"" "${2:-60}" || return 1
  grep -E "\"id\":$id,.*\"t\":\"resp\"" "$FRAMES" | tail -n 1
}
# Sends a request and waits for its answer, which it leaves in $RESP (see send_req and
# resp_of; call it directly, not in $(...), so the numbering carries on).
req() {
  send_req "$1" "${2:-null}"
  RESP=$(resp_of "$REQ_N" "${3:-60}")
}
# Starts the shell on the build's packs and a private runtime folder, driven by the sample
# engine's request script; its pid is then in $pid and its output in $WORK/out.log. At exit
# the output and the frame log are kept as $ARTIFACTS/$1.log and $ARTIFACTS/$1.frames.
start_rig_shell() {
  export DRAVIK_RUNTIME_PACKS=$BUILD/packs DRAVIK_RUNTIME_DIR=$WORK/runtime
  open_engine_script
  "$BUILD/dravik" >"$WORK/out.log" 2>&1 &
  pid=$!
  RIG_NAME=$1
  trap 'cp "$WORK/out.log" "$ARTIFACTS/$RIG_NAME.log" 2>/dev/null; cp "$FRAMES" "$ARTIFACTS/$RIG_NAME.frames" 2>/dev/null; cleanup' EXIT
}
# The result member of the answer in $RESP (compact JSON), or ERR: with its error.
resp_result() {
  python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(json.dumps(r["result"],separators=(",",":")) if r.get("ok") else "ERR:"+str(r.get("err")))' "$RESP"
}
