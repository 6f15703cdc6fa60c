#!/usr/bin/env bash
# The real shell with no display at all: a plain line on standard error and status 1,
# no crash (no abort, no core), and the single-instance socket it bound is gone.
source "$(dirname "$0")/lib/env.sh"
unset DISPLAY WAYLAND_DISPLAY
ulimit -c 0
export DRAVIK_RUNTIME_DIR=$WORK/runtime
set +e
timeout 60 "$BUILD/dravik" >"$WORK/out.log" 2>"$WORK/err.log"
code=$?
set -e
[ $code -eq 1 ] || fail "exit status $code, expected 1: $(cat "$WORK/err.log")"
grep -q "^\[main\] dravik 壳启动失败: no display$" "$WORK/err.log" || fail "no plain line: $(cat "$WORK/err.log")"
grep -q "PANIC" "$WORK/err.log" "$DRAVIK_SHELL_LOG_FILE" 2>/dev/null && fail "a PANIC line was written"
ls "$XDG_RUNTIME_DIR"/*.sock >/dev/null 2>&1 && fail "the single-instance socket was left behind: $(ls "$XDG_RUNTIME_DIR")"
echo "ok: no display ends with 1 and a plain line"
