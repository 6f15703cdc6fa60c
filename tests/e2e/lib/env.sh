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
cleanup() { kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"; }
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
# Screenshots of the whole screen, into $SHOT, until the stand-in front-end shows its green
# mark (returns 0) or its red failure mark (returns 2), while process $1 runs; at most $2
# seconds (a bound for a hung run only). The shell's output is in $WORK/out.log.
SHOT=$WORK/shot.png
screenshot_mark() {
  local found=1 deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$1" 2>/dev/null || fail "the shell ended early: $(cat "$WORK/out.log")"
    if import -window root "$SHOT" 2>/dev/null; then
      set +e; python3 "$ROOT/tests/e2e/lib/find_mark.py" "$SHOT"; found=$?; set -e
      [ $found -eq 1 ] || break
    fi
    sleep 0.2
  done
  return $found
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
# Runs the rest of the calling script under its own X server when none is given.
ensure_display() {
  if [ -z "${DISPLAY:-}" ]; then
    rm -rf "$WORK"
    exec bash "$ROOT/tests/e2e/lib/under_x.sh" 1600x1000x24 bash "$0" "$@"
  fi
}
